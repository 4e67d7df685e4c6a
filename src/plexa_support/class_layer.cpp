/*
 * Helpers for building and using Python classes from C++: attribute import, class creation, super
 * lookup, and translation between Python exceptions and text. Failures in the Python calls surface
 * as py::error_already_set.
 */
#include "plexa/class_layer.hpp"

#include <cstring>

namespace plexa {

// A dotted name is walked one attribute at a time: "Outer.Inner" fetches Outer from the module,
// then Inner from Outer.
py::object import_attr(const char *module, const char *name) {
    py::object obj = py::module_::import(module);
    std::string path(name);
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        obj = obj.attr(py::str(path.substr(start, dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return obj;
}

py::object make_class(const py::module_ &m, const char *name, const py::tuple &bases,
                      const char *doc, py::dict ns, py::object metaclass) {
    py::object types = py::module_::import("types");
    py::object meta = metaclass;
    if (meta.is_none()) {
        // Same resolution as a class statement: the most derived metaclass of the bases.
        py::tuple prepared = types.attr("prepare_class")(name, bases);
        // prepare_class returns the metaclass, a namespace and keywords; only the metaclass is
        // taken, and the class body comes from ns.
        meta = prepared[0];
    }
    // These entries go into the caller's own dict, replacing values already under those keys.
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc) ns["__doc__"] = py::str(doc);
    return meta(py::str(name), bases, ns);
}

py::object super_attr(py::handle cls, py::handle self, const char *name) {
    py::object sup = import_attr("builtins", "super")(cls, self);
    return sup.attr(name);
}

void raise(PyObject *kind, const std::string &message) {
    PyErr_SetString(kind, message.c_str());
    throw py::error_already_set();
}

void raise(py::handle kind, const std::string &message) {
    PyErr_SetString(kind.ptr(), message.c_str());
    throw py::error_already_set();
}

py::str text_of(const char *text) {
    // A byte that is not valid UTF-8 becomes a lone surrogate (0xff gives U+DCFF) instead of
    // failing the decode.
    PyObject *decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                             "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

std::optional<py::str> exception_text_of(const std::function<void()> &call) {
    try {
        call();
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of becoming text.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(e.value());
    } catch (std::exception &e) {
        return text_of(e.what());
    }
    return std::nullopt;
}

}  // namespace plexa
