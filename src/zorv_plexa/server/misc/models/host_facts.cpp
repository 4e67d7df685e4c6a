// Model of the running Jupyter server's runtime file (jpserver-<pid>.json).
#include <pybind11/pybind11.h>

#include "plexa/models.hpp"

namespace py = pybind11;
using namespace plexa;

PYBIND11_MODULE(host_facts, m) {
    m.doc() = "Facts of the running Jupyter server.";
    // Every field may be missing from a runtime file; keys it does not know
    // (such as "notebook_dir") are ignored.
    std::vector<ModelField> fields;
    auto text = optional_of(str_type());
    auto number = optional_of(int_type());
    auto flag = optional_of(bool_type());
    fields.push_back(with_default("base_url", text, py::none()));
    fields.push_back(with_default("hostname", text, py::none()));
    fields.push_back(with_default("password", flag, py::none()));
    fields.push_back(with_default("pid", number, py::none()));
    fields.push_back(with_default("port", number, py::none()));
    fields.push_back(with_default("root_dir", text, py::none()));
    fields.push_back(with_default("secure", flag, py::none()));
    fields.push_back(with_default("sock", text, py::none()));
    fields.push_back(with_default("token", text, py::none()));
    fields.push_back(with_default("url", text, py::none()));
    fields.push_back(with_default("version", text, py::none()));
    m.attr("JupyterHostServerFactsModel") =
        make_model(m, "JupyterHostServerFactsModel", fields,
                   "The keys of a Jupyter server runtime file.");
}
