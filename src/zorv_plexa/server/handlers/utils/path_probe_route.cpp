// Path probe: whether something exists at a path on the server's machine.
#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Follows symbolic links: a dangling link is nothing. A path that cannot be
// examined, or that the file system cannot represent (a NUL byte, a character
// without an encoding), is nothing too. A relative path starts at the
// process's working directory; "~" and variables are not expanded.
bool path_exists(const py::handle &path) {
    PyObject *raw = PyUnicode_EncodeFSDefault(path.ptr());
    if (raw == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::bytes encoded = py::reinterpret_steal<py::bytes>(raw);
    std::string bytes = encoded;
    if (bytes.find('\0') != std::string::npos) return false;
    struct stat info;
    return ::stat(bytes.c_str(), &info) == 0;
}

}  // namespace

PYBIND11_MODULE(path_probe_route, m) {
    m.doc() = "Path probe endpoint.";
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(
        m, "PathProbeRoute", py::make_tuple(api_handler),
        "GET ?path=...: whether something exists at that path, as {\"is_exist\": bool}.");

    plexa::def_authenticated(cls, "get", [](py::object self) {
        // Required: without it the host's missing-argument error answers 400.
        // The accessor trims surrounding blanks and takes the last value.
        py::object path = self.attr("get_query_argument")("path");
        py::dict result;
        result["is_exist"] = py::bool_(path_exists(path));
        plexa::finish_with_result(self, plexa::import_attr("http", "HTTPStatus.OK"), result);
    });

    m.attr("PathProbeRoute") = cls;
}
