#include "plexa/socket_send.hpp"

#include "plexa/class_layer.hpp"

#include <memory>
#include <string>

namespace plexa {

namespace {

// What waits unsent on one socket. Held by the socket (through a capsule) and by
// the done-callback of every write still under way, so a callback that runs after
// the handler is gone still finds it.
struct Backlog {
    std::size_t pending = 0;
    bool dropped = false;
};

constexpr const char *BACKLOG_ATTR = "_plexa_send_backlog";
constexpr const char *CAPSULE_NAME = "plexa.socket_backlog";

void free_backlog(PyObject *capsule) {
    delete static_cast<std::shared_ptr<Backlog> *>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
}

std::shared_ptr<Backlog> *backlog_in(py::handle holder) {
    void *p = PyCapsule_GetPointer(holder.ptr(), CAPSULE_NAME);
    if (!p) throw py::error_already_set();
    return static_cast<std::shared_ptr<Backlog> *>(p);
}

std::shared_ptr<Backlog> backlog_of(py::handle socket) {
    py::object holder = py::getattr(socket, BACKLOG_ATTR, py::none());
    if (!holder.is_none()) return *backlog_in(holder);
    auto *owned = new std::shared_ptr<Backlog>(std::make_shared<Backlog>());
    PyObject *capsule = PyCapsule_New(owned, CAPSULE_NAME, free_backlog);
    if (!capsule) {
        delete owned;
        throw py::error_already_set();
    }
    py::setattr(socket, BACKLOG_ATTR, py::reinterpret_steal<py::object>(capsule));
    return *owned;
}

// The bytes of `text` in UTF-8, counted without making the UTF-8 copy.
std::size_t utf8_size(PyObject *text) {
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) return static_cast<std::size_t>(length);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    std::size_t size = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return size;
}

std::size_t frame_size(py::handle message) {
    if (PyUnicode_Check(message.ptr())) return utf8_size(message.ptr());
    if (PyBytes_Check(message.ptr())) return static_cast<std::size_t>(PyBytes_GET_SIZE(message.ptr()));
    return 0;  // refused by the socket's own write
}

// A weak proxy whose handler is gone, or a connection that has ended.
bool is_gone(py::error_already_set &e) {
    return e.matches(PyExc_ReferenceError) ||
           e.matches(import_attr("tornado.websocket", "WebSocketClosedError"));
}

void drop(py::handle socket, Backlog &backlog) {
    backlog.dropped = true;
    py::object registry =
        import_attr("zorv_plexa.server.handlers.socket_route", "ZORVPlexaWebSocketHandler.registry");
    // Its entry goes as closing takes it: the first that compares equal (an entry
    // whose handler is gone compares with nothing).
    if (!PyList_Check(registry.ptr())) throw py::type_error("the socket registry must be a list");
    Py_ssize_t count = PyList_GET_SIZE(registry.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        int equal = PyObject_RichCompareBool(PyList_GET_ITEM(registry.ptr(), i), socket.ptr(), Py_EQ);
        if (equal < 0) {
            if (!PyErr_ExceptionMatches(PyExc_ReferenceError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (equal) {
            if (PySequence_DelItem(registry.ptr(), i) < 0) throw py::error_already_set();
            break;
        }
    }
    try {
        socket.attr("log").attr("warning")(
            py::str("Closing the websocket bound to kernel '{}': more than {} MiB waited unsent.")
                .format(socket.attr("kernel_id"), SOCKET_BACKLOG_LIMIT >> 20));
        socket.attr("close")(SOCKET_BACKLOG_CLOSE_CODE, SOCKET_BACKLOG_CLOSE_REASON);
    } catch (py::error_already_set &e) {
        if (!is_gone(e)) throw;
    }
}

}  // namespace

py::list registry_snapshot() {
    py::object registry =
        import_attr("zorv_plexa.server.handlers.socket_route", "ZORVPlexaWebSocketHandler.registry");
    // A copy (py::list(registry) would share the list itself).
    PyObject *copy = PySequence_List(registry.ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(copy);
}

bool dropped_for_backlog(py::handle socket) {
    py::object holder = py::getattr(socket, BACKLOG_ATTR, py::none());
    return !holder.is_none() && (*backlog_in(holder))->dropped;
}

bool send_to_socket(py::handle socket, py::handle message) {
    std::shared_ptr<Backlog> backlog;
    try {
        backlog = backlog_of(socket);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ReferenceError)) return false;
        throw;
    }
    if (backlog->dropped) return false;
    py::object payload = py::reinterpret_borrow<py::object>(message);
    // A dict is written as its JSON text, as the socket itself would write it.
    if (PyDict_Check(message.ptr())) payload = import_attr("tornado.escape", "json_encode")(message);
    std::size_t size = frame_size(payload);
    if (backlog->pending > 0 && backlog->pending + size > SOCKET_BACKLOG_LIMIT) {
        drop(socket, *backlog);
        return false;
    }
    backlog->pending += size;
    py::object future;
    try {
        future = socket.attr("write_message")(payload);
    } catch (py::error_already_set &e) {
        backlog->pending -= size;
        if (is_gone(e)) return false;
        throw;
    }
    if (!py::hasattr(future, "add_done_callback")) {
        backlog->pending -= size;
        return true;
    }
    future.attr("add_done_callback")(py::cpp_function([backlog, size](py::handle done) {
        backlog->pending -= size;
        // Retrieve the outcome, so that a write cut short by the connection's end
        // is not reported as an exception that was never retrieved.
        try {
            if (!done.attr("cancelled")().cast<bool>()) done.attr("exception")();
        } catch (py::error_already_set &) {
        }
    }));
    return true;
}

}  // namespace plexa
