/*
 * Builds pydantic model classes at run time from lists of C++ field records, and offers the typing
 * objects those records use as annotations. make_model turns each field into an annotation plus,
 * where it has a default, a namespace entry, then passes both to make_class with BaseModel as the
 * base.
 */
#include "plexa/models.hpp"

#include "plexa/class_layer.hpp"

namespace plexa {

py::object optional_of(py::handle t) { return import_attr("typing", "Optional")[t]; }
py::object list_of(py::handle t) { return import_attr("typing", "List")[t]; }
py::object dict_of(py::handle k, py::handle v) {
    return import_attr("typing", "Dict")[py::make_tuple(k, v)];
}
py::object any_type() { return import_attr("typing", "Any"); }
py::object str_type() { return import_attr("builtins", "str"); }
py::object int_type() { return import_attr("builtins", "int"); }
py::object bool_type() { return import_attr("builtins", "bool"); }

py::object make_model(const py::module_ &m, const char *name, const std::vector<ModelField> &fields,
                      const char *doc) {
    py::object Field = import_attr("pydantic", "Field");
    py::dict annotations;
    py::dict ns;
    for (const ModelField &f : fields) {
        annotations[f.name] = f.annotation;
        switch (f.kind) {
            // An annotation with no class value beside it is what makes pydantic demand the field.
            case ModelField::Required:
                break;
            case ModelField::Default:
                ns[f.name] = f.value;
                break;
            case ModelField::Factory:
                // Pydantic calls the factory for each instance that lacks the field.
                ns[f.name] = Field(py::arg("default_factory") = f.value);
                break;
        }
    }
    ns["__annotations__"] = annotations;
    return make_class(m, name, py::make_tuple(import_attr("pydantic", "BaseModel")), doc, ns);
}

}  // namespace plexa
