// Mixin giving a class a logger named after it.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

PYBIND11_MODULE(mixins, m) {
    m.doc() = "Class mixins.";
    py::object object = plexa::import_attr("builtins", "object");
    py::object cls = plexa::make_class(m, "LoggingMixin", py::make_tuple(object),
                                       "Gives instances a `logger` named after their class.");
    py::handle self_cls = cls;
    // Passes every construction argument on along the method resolution order.
    plexa::def_method(cls, "__init__", [self_cls](py::object self, py::args args, py::kwargs kwargs) {
        plexa::super_attr(self_cls, self, "__init__")(*args, **kwargs);
    });
    plexa::def_property(cls, "logger", [](py::object self) {
        py::handle type = self.get_type();
        py::str name = py::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
        return plexa::import_attr("logging", "getLogger")(name);
    });
    m.attr("LoggingMixin") = cls;
}
