// The server-side settings of the extension.
//
// `get_settings()` builds a fresh `ZORVPlexaSettings` at every call, so a change
// takes effect at the next request. `snippets_dir` (the code-snippet catalogue)
// comes from, in this order:
//   1. the server configuration, `c.ZORVPlexaSettings.snippets_dir`, handed over
//      by the extension's loader (`use_server_config`);
//   2. the environment variable ZORV_PLEXA_SNIPPETS_DIR;
//   3. the catalogue shipped in the package (`zorv_plexa/snippets`).
// An empty value counts as not set.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.misc.settings";
constexpr const char *SNIPPETS_DIR_VARIABLE = "ZORV_PLEXA_SNIPPETS_DIR";

bool is_set(const py::handle &value) { return !value.is_none() && py::len(value) > 0; }

// The catalogue that ships with the package: <package folder>/snippets.
py::object shipped_snippets_dir() {
    py::object package_file = py::module_::import("zorv_plexa").attr("__file__");
    py::object os_path = py::module_::import("os.path");
    return os_path.attr("join")(os_path.attr("dirname")(package_file), "snippets");
}

}  // namespace

PYBIND11_MODULE(settings, m) {
    m.doc() = "Server settings of the extension.";

    py::object unicode = import_attr("traitlets", "Unicode");
    py::dict ns;
    ns["snippets_dir"] =
        unicode(py::arg("default_value") = py::none(), py::arg("allow_none") = true,
                py::arg("help") =
                    "Folder of the code-snippet catalogue (<category>/<snippet_id>/snippet.json "
                    "and snippet.jinja). Unset: the environment variable " +
                    std::string(SNIPPETS_DIR_VARIABLE) +
                    ", else the catalogue shipped with the package.")
            .attr("tag")(py::arg("config") = true);
    py::object cls = plexa::make_class(
        m, "ZORVPlexaSettings", py::make_tuple(import_attr("traitlets.config", "Configurable")),
        "Settings of the zorv_plexa server extension.", ns);
    m.attr("ZORVPlexaSettings") = cls;

    // The configuration of the running server; None until the loader hands it over.
    m.attr("_server_config") = py::none();
    // Both functions import the module by name at every call (holding no reference to it).

    m.def(
        "use_server_config",
        [](py::object config) { py::module_::import(MODULE).attr("_server_config") = config; },
        py::arg("config"),
        "Take `c.ZORVPlexaSettings` from this configuration (the server's) from now on.");

    m.def(
        "get_settings",
        []() {
            py::module_ module = py::module_::import(MODULE);
            py::object config = module.attr("_server_config");
            py::object settings = config.is_none()
                                      ? module.attr("ZORVPlexaSettings")()
                                      : module.attr("ZORVPlexaSettings")(py::arg("config") = config);
            if (!is_set(settings.attr("snippets_dir"))) {
                py::object from_env =
                    import_attr("os", "environ").attr("get")(SNIPPETS_DIR_VARIABLE);
                settings.attr("snippets_dir") =
                    is_set(from_env) ? from_env : shipped_snippets_dir();
            }
            return settings;
        },
        "The settings as they stand now (read afresh at every call).");
}
