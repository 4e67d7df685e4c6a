// Clearing of the pipelines cache: deletes APP_TEMP_DIRECTORY / "pipelines"
// with everything in it and creates the folder again, empty.
#include <pybind11/pybind11.h>

#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/tree_removal.hpp"

namespace py = pybind11;

namespace {

constexpr const char *CLEARED_MESSAGE = "Success";
constexpr const char *NOT_CLEARED_MESSAGE = "Cache files were not completely removed.";

bool anything_at(const std::string &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

[[noreturn]] void raise_os_error(int error, const py::object &path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// mkdir -p with the default permissions; an error reaches the caller as OSError.
void make_folders(const std::string &path, const py::object &path_text) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string step = path.substr(0, at);
        if (::mkdir(step.c_str(), 0777) == 0) continue;
        int error = errno;
        struct stat info;
        if (error == EEXIST && ::stat(step.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        raise_os_error(error, at == path.size() ? path_text : py::str(step));
    }
}

}  // namespace

PYBIND11_MODULE(purge_route, m) {
    m.doc() = "Cache clearing endpoint.";
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    plexa::import_attr("zorv_plexa_core.common.utils", "APP_TEMP_DIRECTORY");
    py::object cls = plexa::make_class(
        m, "ClearCacheDirHandler", py::make_tuple(api_handler),
        "POST: delete the pipelines cache folder and create it again, empty.");
    plexa::bind_finish_with_message(cls);

    plexa::def_authenticated(cls, "post", [](py::object self) {
        // Read at every request: the folder follows the core package's setting.
        py::object temp_dir = plexa::import_attr("zorv_plexa_core.common.utils",
                                                 "APP_TEMP_DIRECTORY");
        py::object path_text = py::str(temp_dir / py::str("pipelines"));
        std::string path = py::bytes(plexa::import_attr("os", "fsencode")(path_text));
        if (path.find('\0') != std::string::npos) {
            plexa::raise(PyExc_ValueError, "embedded null byte in the pipelines cache path");
        }
        const char *message = CLEARED_MESSAGE;
        {
            py::gil_scoped_release unlocked;
            plexa::remove_tree(path);
        }
        if (anything_at(path)) {
            // Left as the deletion left it; the caller learns it from the message.
            message = NOT_CLEARED_MESSAGE;
        } else {
            make_folders(path, path_text);
        }
        self.attr("_finish_with_message")(
            py::arg("status_code") = plexa::import_attr("http", "HTTPStatus.PARTIAL_CONTENT"),
            py::arg("message") = message);
    });

    m.attr("ClearCacheDirHandler") = cls;
}
