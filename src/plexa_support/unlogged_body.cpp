/*
 * Reads a request handler's body as JSON: a falsy body gives None, and a parse failure becomes a
 * tornado HTTPError 400 whose fixed message quotes nothing of the body.
 */
#include "plexa/unlogged_body.hpp"

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"

namespace plexa {

namespace {

constexpr int BAD_REQUEST = 400;
constexpr const char *INVALID_JSON = "Invalid JSON in body of request";

}  // namespace

py::object unlogged_json_body(py::handle handler) {
    py::object raw = handler.attr("request").attr("body");
    if (!truth(raw)) return py::none();
    py::object text = raw.attr("strip")().attr("decode")("utf-8");
    try {
        return import_attr("json", "loads")(text);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit are no subclasses of Exception, so they pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // Dropped without a word: the error holds the body itself.
    }
    py::object kind = import_attr("tornado.web", "HTTPError");
    py::object error = kind(BAD_REQUEST, INVALID_JSON);
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace plexa
