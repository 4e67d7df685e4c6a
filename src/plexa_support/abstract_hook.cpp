/*
 * Builds the Python object that marks a method as abstract: it binds to an instance on lookup and
 * raises NotImplementedError when called.
 */
#include "plexa/abstract_hook.hpp"

#include <string>

#include "plexa/class_layer.hpp"

namespace plexa {

py::object abstract_hook(const py::module_ &m, const char *name, const char *doc) {
    py::dict ns;
    // ABCMeta reads this attribute from the values in a class body to find what subclasses must
    // override.
    ns["__isabstractmethod__"] = py::bool_(true);
    py::object hook_cls =
        make_class(m, "_AbstractHook", py::make_tuple(import_attr("builtins", "object")),
                   "An abstract method: subclasses must override it.", ns);
    // The lambda outlives this call, so it captures its own copy of the characters behind `name`.
    std::string hook_name(name);
    def_method(hook_cls, "__call__", [hook_name](py::object, py::args, py::kwargs) -> py::object {
        raise(PyExc_NotImplementedError, hook_name + " is abstract and has no body");
    });
    // Bound like a function: looked up on an instance, it takes the instance along.
    def_method(
        hook_cls, "__get__",
        [](py::object hook, py::object instance, py::object) {
            if (instance.is_none()) return hook;
            return import_attr("functools", "partial")(hook, instance);
        },
        py::arg("instance"), py::arg("owner") = py::none());
    py::object hook = hook_cls();
    hook.attr("__name__") = py::str(name);
    // Set even when `doc` is null, or lookup would fall back to the class's docstring.
    hook.attr("__doc__") = doc ? py::str(doc) : py::str("");
    return hook;
}

}  // namespace plexa
