// JSON text and the answer helpers shared by the request handlers.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace plexa {
namespace py = pybind11;

// `json.dumps(obj)` with default options: insertion order, ", " and ": ",
// non-ASCII escaped, so the text is ASCII and its length is its byte count.
// It is always JSON a browser reads: a non-finite number (NaN, Infinity) is
// written as null, as JSON.stringify does; the value itself is not changed.
py::str json_text(py::handle obj);

// A reader of JSON text (text -> value, as `json.loads`) that refuses NaN, Infinity
// and -Infinity, which Python's reader takes but JSON has not, and a number too
// large for a double, which would be read as Infinity: ValueError
// "NaN is not a valid JSON value", "1e400 is not a valid JSON value" (the number as
// written). Made once, it serves many texts.
py::object strict_json_reader();

// The keyword arguments of `json.loads` that make it refuse the same values.
py::dict strict_json_hooks();

// The member `name` of http.HTTPStatus (e.g. "BAD_REQUEST").
py::object http_status(const char *name);

// HTTPStatus member or integer -> int.
int status_int(py::handle status_code);

// What `_finish_with_result` accepts as `result`; anything else is a TypeError
// before anything is written.
enum class ResultForm {
    Dict,       // a dict (subclasses too)
    ExactDict,  // exactly a dict: subclasses and None refused ("Expected dict, got <type>")
    Untyped,    // any value JSON can write: a list becomes an array, None null
};

// Content-Type application/json, Content-Length, status, and the JSON text of `result`.
void finish_with_result(py::handle self, py::handle status_code, py::handle result,
                        ResultForm form = ResultForm::Dict);

// Status and the JSON object {"message": message}; `message` must be a str
// (anything else is a TypeError before anything is written). The measured text itself is
// sent, so Content-Length always equals the bytes on the wire.
void finish_with_message(py::handle self, py::handle status_code, py::handle message);

// Content-Type application/json, the status as a number, and the JSON text of
// `body`, with no Content-Length of our own (the host adds its transport headers).
void finish_json(py::handle self, int status, py::handle body);

// Bind the helpers above on a handler class as `_finish_with_result(status_code, result)`
// and `_finish_with_message(status_code, message)`.
void bind_finish_with_result(py::handle cls, ResultForm form = ResultForm::Dict);
void bind_finish_with_message(py::handle cls);

// Send `data` as JSON text (serialised once) to every open websocket of
// ZORVPlexaWebSocketHandler.registry bound to `kernel_id`, each through
// send_to_socket (socket_send.hpp).
void transmit(py::handle kernel_id, py::handle data);

// Bind `transmit(kernel_id, data)` on a handler class as a static method.
void bind_transmit(py::handle cls);

}  // namespace plexa
