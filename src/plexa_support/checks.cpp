/*
 * Checks Python values handed to native code, giving back an owned object or throwing a Python
 * TypeError that names the type received. The two integer checks share one acceptance test and one
 * conversion. Text and dict checks return the same object, not a copy.
 */
#include "plexa/checks.hpp"

#include "plexa/class_layer.hpp"

namespace plexa {

std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

void raise_expected(const std::string &expected, py::handle value) {
    throw py::type_error("Expected " + expected + ", got " + type_name(value));
}

void raise_argument_type(const std::string &parameter, const std::string &expected,
                         py::handle value) {
    throw py::type_error("Argument '" + parameter + "' has incorrect type (expected " + expected +
                         ", got " + type_name(value) + ")");
}

py::str str_argument(const char *parameter, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) raise_argument_type(parameter, "str", value);
    return py::reinterpret_borrow<py::str>(value);
}

namespace {

bool is_real_number(py::handle value) {
    // A bool passes here too, being a subclass of int; int and float return before the numbers
    // module is needed.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    // Fractions, decimals and the like: numbers.Real, which int() truncates.
    return PyObject_IsInstance(value.ptr(), import_attr("numbers", "Real").ptr()) == 1;
}

py::int_ truncated(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    return py::reinterpret_steal<py::int_>(
        [&] {
            PyObject *result = PyNumber_Long(value.ptr());
            if (!result) throw py::error_already_set();
            return result;
        }());
}

}  // namespace

py::int_ int_argument(const char *parameter, py::handle value) {
    if (!is_real_number(value)) raise_argument_type(parameter, "int", value);
    return truncated(value);
}

py::object int_or_none(py::handle value) {
    if (value.is_none()) return py::none();
    if (!is_real_number(value)) raise_expected("int", value);
    return truncated(value);
}

// Subclasses such as OrderedDict are refused, so callers may treat the result as a plain dict.
py::object exact_dict(py::handle value, bool none_ok) {
    if (PyDict_CheckExact(value.ptr()) || (none_ok && value.is_none()))
        return py::reinterpret_borrow<py::object>(value);
    raise_expected("dict", value);
}

py::object str_or_none(py::handle value) {
    if (value.is_none() || PyUnicode_Check(value.ptr()))
        return py::reinterpret_borrow<py::object>(value);
    raise_expected("str", value);
}

}  // namespace plexa
