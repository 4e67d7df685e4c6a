#include "plexa/answers.hpp"

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"

namespace plexa {

py::str json_text(py::handle obj) {
    return import_attr("json", "dumps")(obj);
}

py::object http_status(const char *name) { return import_attr("http", "HTTPStatus").attr(name); }

int status_int(py::handle status_code) {
    return py::int_(py::reinterpret_borrow<py::object>(status_code)).cast<int>();
}

void finish_with_result(py::handle self, py::handle status_code, py::handle result,
                        ResultForm form) {
    if (form == ResultForm::Dict && !PyDict_Check(result.ptr())) {
        throw py::type_error("result must be a dict, not " +
                             std::string(Py_TYPE(result.ptr())->tp_name));
    }
    if (form == ResultForm::ExactDict && !PyDict_CheckExact(result.ptr())) {
        raise_expected("dict", result);
    }
    py::str text = json_text(result);
    self.attr("set_header")("Content-Type", "application/json");
    self.attr("set_header")("Content-Length", py::len(text));
    self.attr("set_status")(status_int(status_code));
    self.attr("finish")(text);
}

void finish_with_message(py::handle self, py::handle status_code, py::handle message) {
    if (!PyUnicode_Check(message.ptr())) {
        throw py::type_error("message must be a str, not " +
                             std::string(Py_TYPE(message.ptr())->tp_name));
    }
    py::dict result;
    result["message"] = message;
    finish_with_result(self, status_code, result);
}

void finish_json(py::handle self, int status, py::handle body) {
    py::str text = json_text(body);
    self.attr("set_header")("Content-Type", "application/json");
    self.attr("set_status")(status);
    self.attr("finish")(text);
}

void bind_finish_with_result(py::handle cls, ResultForm form) {
    def_method(
        cls, "_finish_with_result",
        [form](py::object self, py::object status_code, py::object result) {
            finish_with_result(self, status_code, result, form);
        },
        py::arg("status_code"), py::arg("result"));
}

void bind_finish_with_message(py::handle cls) {
    def_method(
        cls, "_finish_with_message",
        [](py::object self, py::object status_code, py::object message) {
            finish_with_message(self, status_code, message);
        },
        py::arg("status_code"), py::arg("message"));
}

void transmit(py::handle kernel_id, py::handle data) {
    if (!PyUnicode_Check(kernel_id.ptr())) throw py::type_error("kernel_id must be a str");
    if (!PyDict_Check(data.ptr())) throw py::type_error("data must be a dict");
    py::str text = json_text(data);
    py::object registry = import_attr("zorv_plexa.server.handlers.socket_route",
                                      "ZORVPlexaWebSocketHandler.registry");
    // Walk a snapshot: writing may close a socket, which removes its entry.
    py::list sockets(registry);
    py::object closed_error = import_attr("tornado.websocket", "WebSocketClosedError");
    for (py::handle socket : sockets) {
        py::object bound;
        try {
            bound = socket.attr("kernel_id");
        } catch (py::error_already_set &e) {
            // A weak reference whose handler is gone.
            if (e.matches(PyExc_ReferenceError)) continue;
            throw;
        }
        if (!bound.equal(kernel_id)) continue;
        try {
            socket.attr("write_message")(text);
        } catch (py::error_already_set &e) {
            // A tab that went away must not cost the other front ends the message.
            if (e.matches(closed_error) || e.matches(PyExc_ReferenceError)) continue;
            throw;
        }
    }
}

void bind_transmit(py::handle cls) {
    def_static(
        cls, "transmit", [](py::object kernel_id, py::object data) { transmit(kernel_id, data); },
        py::arg("kernel_id"), py::arg("data"));
}

}  // namespace plexa
