// Metaclass for classes that exist once per process.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {
constexpr const char *CALL_DOC =
    "Return the one instance of `cls`, constructing it on the first call.\n\n"
    "The first call creates the object and runs `cls.__init__` with exactly the arguments "
    "given. Later calls neither pass on nor compare their arguments: a change in the "
    "arguments meant for `__init__` does not affect the instance returned.";
}

PYBIND11_MODULE(singleton, m) {
    m.doc() = "Singleton metaclass.";
    py::object type = plexa::import_attr("builtins", "type");
    py::dict ns;
    py::object any = plexa::import_attr("typing", "Any");
    py::dict annotations;
    annotations["_instances"] = plexa::import_attr("typing", "Dict")[py::make_tuple(any, any)];
    ns["__annotations__"] = annotations;
    // One dict in the metaclass's namespace serves the classes built on it, keyed by class, so a
    // subclass gets an instance apart from its parent's.
    ns["_instances"] = py::dict();
    py::object meta = plexa::make_class(m, "SingletonInstance", py::make_tuple(type),
                                        "Singleton base class.", ns, type);
    // Borrowed on purpose: an owning capture would make the metaclass and its own method keep each
    // other alive.
    py::handle meta_handle = meta;
    plexa::def_method(
        meta, "__call__",
        [meta_handle](py::object cls, py::args args, py::kwargs kwargs) -> py::object {
            py::object instances = cls.attr("_instances");
            // The entry is written only after construction succeeds: if `__init__` raises, nothing
            // is stored and the next call constructs again with its own arguments.
            if (!instances.contains(cls)) {
                // Goes past this override to type's `__call__`, which runs `__new__` and
                // `__init__`; calling `cls` here would recurse.
                py::object instance =
                    plexa::super_attr(meta_handle, cls, "__call__")(*args, **kwargs);
                instances[cls] = instance;
            }
            return instances[cls];
        },
        py::doc(CALL_DOC));
    m.attr("SingletonInstance") = meta;
}
