// The platform client's settings: one process-wide object, read afresh by every
// call of the client and kept current by login, logout and the setters.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Settings whose first value comes from the environment variable of the same name.
const char *const FROM_ENVIRONMENT[] = {
    "CORVANE_API_SERVER_URL",    "CORVANE_SDK_TOKEN",          "CORVANE_WORKSPACE_ID",
    "CORVANE_PROJECT_ID",        "CORVANE_MODEL_REGISTRY_ID", "CORVANE_API_BASE_PROJECT_URL",
    "CORVANE_WEBDAV_URL",
};
// Kept apart from the list above because an unset or empty variable falls back to the default
// here, while the listed settings keep what the environment gave.
constexpr const char *PROTOCOL = "CORVANE_API_PROTOCOL";
constexpr const char *DEFAULT_PROTOCOL = "https";

// What belongs to the chosen project.
const char *const PROJECT_CHOICE[] = {"CORVANE_PROJECT_ID", "CORVANE_API_BASE_PROJECT_URL",
                                      "CORVANE_WEBDAV_URL"};

// Resets the three values together, so that no API or WebDAV address outlives the project id it
// was set for.
void clear_project(py::handle self) {
    for (const char *name : PROJECT_CHOICE) py::setattr(self, name, py::none());
}

}  // namespace

PYBIND11_MODULE(settings, m) {
    m.doc() = "Settings of the Corvane platform client.";
    py::object object_type = plexa::import_attr("builtins", "object");
    py::object cls = plexa::make_class(
        m, "CorvaneSettings", py::make_tuple(object_type),
        "Address, protocol, tokens and the chosen workspace, project and model registry. "
        "None or an empty text means not configured. The first values come from the "
        "environment variables of the same names; TOKEN comes only from a login.");

    plexa::def_method(cls, "__init__", [](py::object self) {
        py::object environ = plexa::import_attr("os", "environ");
        for (const char *name : FROM_ENVIRONMENT) {
            // An unset variable becomes None and an empty one stays an empty text; readers have to
            // treat both as not configured.
            py::setattr(self, name, environ.attr("get")(name));
        }
        py::object protocol = environ.attr("get")(PROTOCOL);
        // Tests for None first, since taking the length of None would raise.
        py::setattr(self, PROTOCOL,
                    protocol.is_none() || py::len(protocol) == 0 ? py::str(DEFAULT_PROTOCOL)
                                                                 : protocol);
        py::setattr(self, "TOKEN", py::none());
    });

    plexa::def_method(
        cls, "clear_project", [](py::object self) { clear_project(self); },
        "Forget the chosen project (its id, API address and WebDAV address).");

    plexa::def_method(
        cls, "clear_choices",
        [](py::object self) {
            py::setattr(self, "CORVANE_WORKSPACE_ID", py::none());
            py::setattr(self, "CORVANE_MODEL_REGISTRY_ID", py::none());
            // A project belongs to a workspace, so it cannot stay chosen once the workspace is
            // forgotten. The address, protocol and TOKEN are left alone.
            clear_project(self);
        },
        "Forget the chosen workspace, model registry and project.");

    m.attr("CorvaneSettings") = cls;
    // The shared instance is built while the module loads, which is when the environment is read:
    // a variable changed later has no effect on it.
    m.attr("settings") = cls();
}
