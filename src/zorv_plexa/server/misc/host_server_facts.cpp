// Facts of the running Jupyter server, read from the runtime file that the
// server wrote about its own process (jpserver-<pid>.json, or the older
// nbserver-<pid>.json) in the Jupyter runtime directory.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// The model's fields, in the model's order; each is offered as a read-only property.
const char *const FACT_NAMES[] = {"base_url", "hostname", "password", "pid",
                                  "port",     "root_dir", "secure",   "sock",
                                  "token",    "url",      "version"};

// The runtime file of process `pid`: jpserver-<pid>.json when it exists, else
// nbserver-<pid>.json (not checked: opening it reports that it is missing).
py::object runtime_file_path(const py::object &pid) {
    py::object join = plexa::import_attr("os.path", "join");
    py::object exists = plexa::import_attr("os.path", "exists");
    // Looked up at every construction: the runtime directory can be moved by
    // the environment of the running server.
    py::object runtime_dir = plexa::import_attr("jupyter_server.serverapp", "jupyter_runtime_dir")();
    std::string number = py::str(pid).cast<std::string>();
    py::object path = join(runtime_dir, py::str("jpserver-" + number + ".json"));
    if (exists(path).cast<bool>()) return path;
    return join(runtime_dir, py::str("nbserver-" + number + ".json"));
}

py::dict read_runtime_file(const py::object &path) {
    py::object open = plexa::import_attr("builtins", "open");
    py::object load = plexa::import_attr("json", "load");
    py::object file = open(path, "r", py::arg("encoding") = "utf-8");
    py::object content;
    try {
        content = load(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    if (!PyDict_Check(content.ptr())) {
        // Formatted in Python: the path may hold bytes that are not UTF-8.
        py::str message = py::str("runtime file {} holds a JSON {}, not an object")
                              .format(path, Py_TYPE(content.ptr())->tp_name);
        PyErr_SetObject(PyExc_TypeError, message.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::dict>(content);
}

}  // namespace

PYBIND11_MODULE(host_server_facts, m) {
    m.doc() = "Facts of the running Jupyter server.";
    // Both are needed at every construction; a host without them cannot load the module.
    py::module_::import("jupyter_server.serverapp");
    py::object model = plexa::import_attr("zorv_plexa.server.misc.models",
                                          "JupyterHostServerFactsModel");
    m.attr("JupyterHostServerFactsModel") = model;

    py::object cls = plexa::make_class(
        m, "JupyterHostServerFacts", py::make_tuple(plexa::import_attr("builtins", "object")),
        "The facts of a running Jupyter server (by default this process), read from its "
        "runtime file at construction.");

    plexa::def_method(
        cls, "__init__",
        [](py::object self, py::object pid) {
            if (pid.is_none()) {
                pid = plexa::import_attr("os", "getpid")();
            } else if (!PyLong_Check(pid.ptr()) || PyBool_Check(pid.ptr())) {
                plexa::raise(PyExc_TypeError, "pid must be an int or None, not " +
                                                  std::string(Py_TYPE(pid.ptr())->tp_name));
            }
            py::dict info = read_runtime_file(runtime_file_path(pid));
            // An older server names the root directory "notebook_dir".
            if (!info.contains("root_dir") && info.contains("notebook_dir")) {
                info["root_dir"] = info["notebook_dir"];
                PyDict_DelItemString(info.ptr(), "notebook_dir");
            }
            // Only the key's presence counts: a "version" holding null stays null.
            if (!info.contains("version")) {
                info["version"] =
                    py::str(plexa::import_attr("jupyter_server.serverapp", "__version__"));
            }
            py::object model_cls = plexa::import_attr("zorv_plexa.server.misc.models",
                                                      "JupyterHostServerFactsModel");
            py::setattr(self, "_server_info", model_cls(**info));
        },
        py::arg("pid") = py::none());

    plexa::def_method(cls, "dict", [](py::object self) -> py::object {
        // A new dictionary at every call, keys in the model's field order.
        return self.attr("_server_info").attr("model_dump")();
    });

    for (const char *name : FACT_NAMES) {
        std::string field(name);
        plexa::def_property(
            cls, name,
            [field](py::object self) -> py::object {
                return self.attr("_server_info").attr(field.c_str());
            },
            nullptr);
    }

    m.attr("JupyterHostServerFacts") = cls;
}
