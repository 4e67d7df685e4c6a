#include "plexa/answers.hpp"

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/socket_send.hpp"

#include <cmath>
#include <string>

namespace plexa {

namespace {

// Python's JSON writer spells a non-finite number as a bare NaN, Infinity or
// -Infinity, which no JSON reader takes; each becomes null, as a browser's
// JSON.stringify writes it. Text inside strings is left alone (a key that is a
// non-finite number is written as the string "NaN" and stays so).
py::str with_null_for_non_finite(const py::str &text) {
    Py_ssize_t size = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw py::error_already_set();
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    bool in_string = false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        char c = s[i];
        if (in_string) {
            out += c;
            if (c == '\\') {
                out += s[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == 'N') {  // NaN
            out += "null";
            i += 2;
        } else if (c == 'I') {  // Infinity
            out += "null";
            i += 7;
        } else if (c == '-' && i + 1 < size && s[i + 1] == 'I') {  // -Infinity
            out += "null";
            i += 8;
        } else {
            out += c;
            if (c == '"') in_string = true;
        }
    }
    return py::str(out);
}

// NaN, Infinity and -Infinity are no JSON values.
py::object refuse_constant(py::handle constant) {
    throw py::value_error(py::str("{} is not a valid JSON value").format(constant).cast<std::string>());
}

// A number too large for a double (1e400) would be read as Infinity: refused as
// written, at most its first 200 characters. Called for every number with a fraction
// or exponent, so a plain C function, without the binding layer's dispatch.
PyObject *finite_float(PyObject *, PyObject *literal) {
    PyObject *value = PyFloat_FromString(literal);
    if (!value || std::isfinite(PyFloat_AS_DOUBLE(value))) return value;
    Py_DECREF(value);
    constexpr Py_ssize_t MAX_QUOTED = 200;
    if (PyUnicode_Check(literal) && PyUnicode_GET_LENGTH(literal) > MAX_QUOTED) {
        PyObject *head = PyUnicode_Substring(literal, 0, MAX_QUOTED);
        if (!head) return nullptr;
        PyErr_Format(PyExc_ValueError, "%U... is not a valid JSON value", head);
        Py_DECREF(head);
    } else {
        PyErr_Format(PyExc_ValueError, "%S is not a valid JSON value", literal);
    }
    return nullptr;
}

PyMethodDef FINITE_FLOAT = {"finite_float", finite_float, METH_O, nullptr};

}  // namespace

py::str json_text(py::handle obj) {
    py::object dumps = import_attr("json", "dumps");
    // The common case costs one strict pass; only a value holding a non-finite
    // number is written twice.
    try {
        return dumps(obj, py::arg("allow_nan") = false);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return with_null_for_non_finite(dumps(obj));
}

py::dict strict_json_hooks() {
    py::dict hooks;
    hooks["parse_constant"] = py::cpp_function(refuse_constant, py::arg("constant"));
    PyObject *parse_float = PyCFunction_New(&FINITE_FLOAT, nullptr);
    if (!parse_float) throw py::error_already_set();
    hooks["parse_float"] = py::reinterpret_steal<py::object>(parse_float);
    return hooks;
}

py::object strict_json_reader() {
    py::object decoder = import_attr("json", "JSONDecoder")(**strict_json_hooks());
    return decoder.attr("decode");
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
    // Encoded once for every socket (the text is ASCII).
    py::bytes frame = py::reinterpret_steal<py::bytes>(PyUnicode_AsUTF8String(json_text(data).ptr()));
    if (!frame) throw py::error_already_set();
    for (py::handle socket : registry_snapshot()) {
        py::object bound;
        try {
            bound = socket.attr("kernel_id");
        } catch (py::error_already_set &e) {
            // A weak reference whose handler is gone.
            if (e.matches(PyExc_ReferenceError)) continue;
            throw;
        }
        // A tab that went away, or stopped reading, must not cost the other
        // front ends the message.
        if (bound.equal(kernel_id)) send_to_socket(socket, frame);
    }
}

void bind_transmit(py::handle cls) {
    def_static(
        cls, "transmit", [](py::object kernel_id, py::object data) { transmit(kernel_id, data); },
        py::arg("kernel_id"), py::arg("data"));
}

}  // namespace plexa
