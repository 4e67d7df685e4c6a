// The websocket channel: the server's push path to the notebook front end.
// Every open socket is registered in ZORVPlexaWebSocketHandler.registry and
// follows the kernel named in its last successful "kernel:info" request.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/socket_send.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *KERNEL_INFO = "kernel:info";
constexpr const char *NO_PROCEDURE = "The 'procedure' is not defined in the payload.";
constexpr const char *NO_MSG = "The 'msg' is not defined in the payload.";
constexpr const char *NO_KERNEL_ID = "The 'kernel_id' is not defined in the 'msg'.";
constexpr const char *UNSUPPORTED = "'{}' is an unsupported 'procedure'";

// `key in container`, with Python's own semantics (dict keys, list elements,
// substrings; a TypeError for a number, a flag or None).
bool has_key(py::handle container, const char *key) {
    int found = PySequence_Contains(container.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::dict failed(py::object procedure, py::object message) {
    py::dict reply;
    reply["procedure"] = procedure;
    reply["status"] = "failed";
    reply["message"] = message;
    return reply;
}

void on_message(py::object self, py::object message) {
    if (!PyUnicode_Check(message.ptr())) {
        throw py::type_error("only text frames are accepted, not " +
                             std::string(Py_TYPE(message.ptr())->tp_name));
    }
    py::object payload = import_attr("json", "loads")(message);
    // Replies count against the socket's backlog like everything else written to it.
    auto write = [&self](py::handle text) { plexa::send_to_socket(self, text); };

    if (!has_key(payload, "procedure")) {
        write(py::str(NO_PROCEDURE));
        return;
    }
    py::object procedure = payload["procedure"];
    py::str kernel_info(KERNEL_INFO);
    // Compared and printed as Python text: a procedure may hold any JSON string,
    // lone surrogates included, which have no UTF-8 form.
    if (!(PyUnicode_Check(procedure.ptr()) && procedure.equal(kernel_info))) {
        py::str text = py::str(UNSUPPORTED).format(py::str(procedure));
        write(plexa::json_text(failed(procedure, text)));
        return;
    }
    if (!has_key(payload, "msg") || !py::bool_(payload["msg"])) {
        write(plexa::json_text(failed(kernel_info, py::str(NO_MSG))));
        return;
    }
    py::object msg = payload["msg"];
    if (!has_key(msg, "kernel_id")) {
        write(plexa::json_text(failed(kernel_info, py::str(NO_KERNEL_ID))));
        return;
    }
    // Through the property: anything but text is refused and the binding stays.
    self.attr("kernel_id") = msg["kernel_id"];
    py::dict reply;
    reply["procedure"] = kernel_info;
    reply["status"] = "successful";
    reply["kernelID"] = self.attr("kernel_id");
    write(plexa::json_text(reply));
}

}  // namespace

PYBIND11_MODULE(socket_route, m) {
    m.doc() = "Websocket channel to the notebook front end.";
    py::object logging_mixin = import_attr("zorv_plexa_core.common.mixins", "LoggingMixin");
    py::object websocket_handler = import_attr("tornado.websocket", "WebSocketHandler");
    // After the two bases of the channel: the host's own websocket origin rules
    // and its login (JupyterHandler.prepare resolves the user of the handshake).
    py::object websocket_mixin = import_attr("jupyter_server.base.websocket", "WebSocketMixin");
    py::object jupyter_handler = import_attr("jupyter_server.base.handlers", "JupyterHandler");

    py::dict ns;
    ns["registry"] = py::list();
    py::object cls_obj = plexa::make_class(
        m, "ZORVPlexaWebSocketHandler",
        py::make_tuple(logging_mixin, websocket_handler, websocket_mixin, jupyter_handler),
        "One open websocket of the front end, bound to at most one kernel.", ns);
    py::handle cls = cls_obj;
    py::dict annotations;
    annotations["registry"] = import_attr("typing", "List")[cls];
    cls.attr("__annotations__") = annotations;

    plexa::def_method(cls, "__init__", [cls](py::object self, py::args args, py::kwargs kwargs) {
        plexa::super_attr(cls, self, "__init__")(*args, **kwargs);
        self.attr("_kernel_id") = py::str("");
    });

    // The handshake: only for a logged-in user (403 otherwise, no login redirect).
    plexa::set_attr(cls, "get",
                    import_attr("jupyter_server.auth.decorator", "ws_authenticated")(plexa::method(
                        cls, "get", [cls](py::object self, py::args args, py::kwargs kwargs) {
                            return plexa::super_attr(cls, self, "get")(*args, **kwargs);
                        })));

    plexa::def_method(
        cls, "check_origin",
        // Owns its reference: the class belongs to another module.
        [websocket_mixin](py::object self, py::object origin) {
            return websocket_mixin.attr("check_origin")(self, origin);
        },
        py::arg("origin") = py::none());

    plexa::def_method(cls, "open", [cls](py::object self, py::args, py::kwargs) {
        cls.attr("registry").attr("append")(import_attr("weakref", "proxy")(self));
    });

    plexa::def_method(cls, "on_message", &on_message, py::arg("message"));

    py::cpp_function get_kernel_id([](py::object self) { return self.attr("_kernel_id"); },
                                   py::name("kernel_id"));
    py::cpp_function set_kernel_id(
        [](py::object self, py::object value) {
            if (!PyUnicode_Check(value.ptr())) {
                throw py::type_error("kernel_id must be str, not " +
                                     std::string(Py_TYPE(value.ptr())->tp_name));
            }
            self.attr("_kernel_id") = value;
        },
        py::name("kernel_id"));
    plexa::set_attr(cls, "kernel_id",
                    import_attr("builtins", "property")(
                        get_kernel_id, set_kernel_id, py::none(),
                        "Id of the kernel this socket is bound to (\"\" for none)."));

    plexa::def_method(cls, "on_close", [cls](py::object self) {
        // A socket closed for its backlog left the registry when it was closed.
        if (plexa::dropped_for_backlog(self)) return;
        cls.attr("registry").attr("remove")(self);
    });

    plexa::def_classmethod(
        cls, "broadcast",
        [](py::object, py::object message) {
            for (py::handle socket : plexa::registry_snapshot())
                plexa::send_to_socket(socket, message);
        },
        py::arg("cls"), py::arg("message"));

    m.attr("ZORVPlexaWebSocketHandler") = cls_obj;
}
