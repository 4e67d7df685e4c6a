// pydantic models declared from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace plexa {
namespace py = pybind11;

struct ModelField {
    const char *name;
    py::object annotation;
    enum Kind { Required, Default, Factory } kind;
    py::object value;  // the default, or a callable making it
};

inline ModelField required(const char *name, py::object annotation) {
    return {name, std::move(annotation), ModelField::Required, py::none()};
}
inline ModelField with_default(const char *name, py::object annotation, py::object value) {
    return {name, std::move(annotation), ModelField::Default, std::move(value)};
}
// Each instance built without the field gets a fresh `factory()`.
inline ModelField with_factory(const char *name, py::object annotation, py::object factory) {
    return {name, std::move(annotation), ModelField::Factory, std::move(factory)};
}

// typing helpers: Optional[T], List[T], Dict[K, V], Any, str, int, bool
py::object optional_of(py::handle t);
py::object list_of(py::handle t);
py::object dict_of(py::handle k, py::handle v);
py::object any_type();
py::object str_type();
py::object int_type();
py::object bool_type();

// A pydantic BaseModel subclass with the fields in this order.
py::object make_model(const py::module_ &m, const char *name, const std::vector<ModelField> &fields,
                      const char *doc = nullptr);

}  // namespace plexa
