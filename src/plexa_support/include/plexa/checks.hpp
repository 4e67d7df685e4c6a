// Type checks whose error texts name the expected and the actual type (never
// the value), shared by the platform modules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace plexa {
namespace py = pybind11;

// type(value).__name__
std::string type_name(py::handle value);

// TypeError "Expected <expected>, got <type>", e.g. "Expected dict|list|int, got str".
[[noreturn]] void raise_expected(const std::string &expected, py::handle value);

// TypeError "Argument '<parameter>' has incorrect type (expected <expected>, got <type>)".
[[noreturn]] void raise_argument_type(const std::string &parameter, const std::string &expected,
                                      py::handle value);

// `value` when it is text (str or a subclass), else the argument TypeError (expected str).
py::str str_argument(const char *parameter, py::handle value);

// An integer argument: an int is used unchanged, any other real number becomes its
// integer part, truncated toward zero (7.9 -> 7, True -> 1); anything else is the
// argument TypeError (expected int). Not-a-number and infinity raise int()'s own errors.
py::int_ int_argument(const char *parameter, py::handle value);

// The same conversion for a value read from a JSON body: None stays None; a string,
// list or dict is TypeError "Expected int, got <type>".
py::object int_or_none(py::handle value);

// `value` unchanged when it is exactly a dict (or None when `none_ok`), else
// TypeError "Expected dict, got <type>".
py::object exact_dict(py::handle value, bool none_ok = false);

// `value` when it is text or None, else TypeError "Expected str, got <type>".
py::object str_or_none(py::handle value);

}  // namespace plexa
