// Building real Python classes (with Python bases such as Jupyter Server's
// APIHandler) whose methods are C++ functions.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace plexa {
namespace py = pybind11;

// Import `module` and return its attribute `name` (dotted names allowed).
py::object import_attr(const char *module, const char *name);

// Create a Python class `name` with the given bases in module `m`.
// The metaclass is derived from the bases (as a `class` statement does),
// unless `metaclass` is given. `ns` may carry further namespace entries
// (annotations, defaults, ...). `__module__`, `__qualname__` and `__doc__`
// are set here.
py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      const char *doc = nullptr, py::dict ns = py::dict(),
                      py::object metaclass = py::none());

// Store `value` as attribute `name` of `cls` (or of a module).
inline void set_attr(py::handle cls, const char *name, py::handle value) {
    py::setattr(cls, name, value);
}

// A C++ function bound as an ordinary method of `cls` (`self` comes first).
// pybind11 treats functions called `__init__` / `__setstate__` as its own
// constructors, so those names are bound under a private alias.
template <typename Func, typename... Extra>
py::cpp_function method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    std::string n(name);
    if (n == "__init__" || n == "__setstate__") n = "_" + n.substr(2, n.size() - 4);
    return py::cpp_function(std::forward<Func>(f), py::name(n.c_str()), py::is_method(cls),
                            extra...);
}

template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    set_attr(cls, name, method(cls, name, std::forward<Func>(f), extra...));
}

// A method wrapped by a Python decorator, e.g. tornado.web.authenticated.
template <typename Func, typename... Extra>
void def_decorated(py::handle cls, const char *name, py::handle decorator, Func &&f,
                   const Extra &...extra) {
    set_attr(cls, name, decorator(method(cls, name, std::forward<Func>(f), extra...)));
}

// A method that requires the host's login (tornado.web.authenticated).
template <typename Func, typename... Extra>
void def_authenticated(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    def_decorated(cls, name, import_attr("tornado.web", "authenticated"), std::forward<Func>(f),
                  extra...);
}

template <typename Func, typename... Extra>
void def_static(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    set_attr(cls, name,
             py::staticmethod(py::cpp_function(std::forward<Func>(f), py::name(name), extra...)));
}

template <typename Func, typename... Extra>
void def_classmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
    set_attr(cls, name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
}

// A read-only property; `getter` takes the instance.
template <typename Func>
void def_property(py::handle cls, const char *name, Func &&getter, const char *doc = nullptr) {
    py::cpp_function fget(std::forward<Func>(getter), py::name(name));
    py::object prop = import_attr("builtins", "property")(fget, py::none(), py::none(),
                                                          doc ? py::str(doc) : py::object(py::none()));
    set_attr(cls, name, prop);
}

// super(cls, self).<name>
py::object super_attr(py::handle cls, py::handle self, const char *name);

// Raise a Python error of the given kind from C++.
[[noreturn]] void raise(PyObject *kind, const std::string &message);
[[noreturn]] void raise(py::handle kind, const std::string &message);

// C++ text (an error's what(), a file name) as Python text: bytes that are not
// UTF-8 are kept as surrogate escapes instead of failing the conversion.
py::str text_of(const char *text);

// Runs `call`. When it raises an Exception (a Python one, or a C++ error thrown
// inside it), returns the exception's text; otherwise nothing. BaseExceptions
// that are not Exceptions (KeyboardInterrupt, SystemExit) pass through.
std::optional<py::str> exception_text_of(const std::function<void()> &call);

}  // namespace plexa
