// The extension's loader: tells Jupyter Server where the extension lives and
// registers every handler class under its route, joined to the server's base URL.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Connects the extension to Jupyter Server. A static table pairs each URL pattern with the module
// and class that serve it; at load time the modules are imported one by one, absent ones are
// passed over, and the remaining classes are registered below the server's base URL. The server's
// configuration is handed to the settings module before this, so it is in place when the handler
// modules are loaded. Adding an endpoint takes one more table row.
struct Route {
    const char *pattern;  // below the server's base URL
    const char *module;
    const char *cls;
};

// Every handler of the extension. A module that is not part of this build is skipped.
const Route ROUTES[] = {
    {"/zorv-plexa/kernels/(?P<kernel_id>[^/]+)", "zorv_plexa.server.handlers.graph_route",
     "GraphRoute"},
    {"/zorv-plexa/channel", "zorv_plexa.server.handlers.socket_route",
     "ZORVPlexaWebSocketHandler"},
    {"/zorv-plexa/get_example", "zorv_plexa.server.handlers.sample_route", "SampleRoute"},
    {"/zorv-plexa/corvane/path_check", "zorv_plexa.server.handlers.utils.path_probe_route",
     "PathProbeRoute"},
    {"/zorv-plexa/info/server", "zorv_plexa.server.handlers.info.host_server_route",
     "HostServerFactsHandler"},
    {"/zorv-plexa/info/cache", "zorv_plexa.server.handlers.info.store_facts_route",
     "CacheAboutRoute"},
    {"/zorv-plexa/cache/export", "zorv_plexa.server.handlers.cache.outlet_route",
     "CacheOutletRoute"},
    {"/zorv-plexa/cache/import", "zorv_plexa.server.handlers.cache.intake_route",
     "CacheIntakeRoute"},
    {"/zorv-plexa/cache/clear", "zorv_plexa.server.handlers.cache.purge_route",
     "ClearCacheDirHandler"},
    {"/zorv-plexa/snippets", "zorv_plexa.server.handlers.snippet.roster_route",
     "SnippetRosterRoute"},
    {"/zorv-plexa/snippets/code", "zorv_plexa.server.handlers.snippet.render_route",
     "SnippetRenderRoute"},
    {"/zorv-plexa/pipeline/export/script", "zorv_plexa.server.handlers.pipeline_export.script_route",
     "PyFlowOutletRoute"},
    {"/zorv-plexa/pipeline/import/zorvplexa",
     "zorv_plexa.server.handlers.pipeline_import.zorvplexa_route", "ZORVPlexaPipelineIntakeRoute"},
    {"/zorv-plexa/pipeline/import/kfp", "zorv_plexa.server.handlers.pipeline_import.kubeflow_route",
     "KfpPipelineIntakeRoute"},
    {"/zorv-plexa/corvane/pipeline/export", "zorv_plexa.server.handlers.corvane.flow_outlet_route",
     "ZORVCorvaneFlowOutletRoute"},
    {"/zorv-plexa/corvane/dataset/diff", "zorv_plexa.server.handlers.volume_delta_route",
     "VolumeDeltaRoute"},
    {"/zorv-plexa/corvane/dataset/single_diff", "zorv_plexa.server.handlers.volume_delta_route",
     "SingleVolumeDeltaRoute"},
    {"/zorv-plexa/corvane/datasets", "zorv_plexa.server.handlers.corvane.volume_catalog_route",
     "ZORVCorvaneDatasetHandler"},
    {"/zorv-plexa/corvane/dataset/versions",
     "zorv_plexa.server.handlers.corvane.volume_catalog_route", "ZORVCorvaneDatasetVersionHandler"},
    {"/zorv-plexa/corvane/dataset/upload_snippet",
     "zorv_plexa.server.handlers.corvane.volume_catalog_route",
     "ZORVCorvaneTabularCodeSnippetHandler"},
    {"/zorv-plexa/corvane/dataset/import_snippet",
     "zorv_plexa.server.handlers.corvane.volume_catalog_route",
     "ZORVCorvaneImportCodeSnippetHandler"},
    {"/zorv-plexa/corvane/login", "zorv_plexa.server.handlers.corvane.account_route",
     "ZORVCorvaneUserLoginHandler"},
    {"/zorv-plexa/corvane/logout", "zorv_plexa.server.handlers.corvane.account_route",
     "ZORVCorvaneUserLogoutHandler"},
    {"/zorv-plexa/corvane/user", "zorv_plexa.server.handlers.corvane.account_route",
     "ZORVCorvaneUserAboutRoute"},
    {"/zorv-plexa/corvane/workspaces", "zorv_plexa.server.handlers.corvane.tenancy_route",
     "ZORVCorvaneTenancyRoute"},
    {"/zorv-plexa/corvane/projects", "zorv_plexa.server.handlers.corvane.venture_route",
     "ZORVCorvaneVentureRoute"},
    {"/zorv-plexa/corvane/model_registries",
     "zorv_plexa.server.handlers.corvane.artifact_shelf_route", "ZORVCorvaneArtifactShelfRoute"},
    {"/zorv-plexa/corvane/environment", "zorv_plexa.server.handlers.corvane.about_route",
     "ZORVCorvaneAboutRoute"},
    {"/zorv-plexa/corvane/upgrade", "zorv_plexa.server.handlers.corvane.upgrade_route",
     "ZORVCorvaneUpgradeRoute"},
};

// The module, or None when it is not in this build (any other import failure propagates).
py::object import_optional(const char *name) {
    try {
        // Runs the module's own code on first import, so errors from inside it surface here too.
        return py::module_::import(name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ModuleNotFoundError)) {
            py::object missing = e.value().attr("name");
            // The error's name tells which module was not found. If a handler module exists but
            // something it imports does not, the names differ and the error goes on, so a broken
            // dependency is not mistaken for an absent handler. A missing parent package also
            // differs: for "a.b.c" without "a.b" the name is "a.b", and the import fails.
            if (!missing.is_none() && missing.cast<std::string>() == name) return py::none();
        }
        // Rethrows the original Python error with its traceback.
        throw;
    }
}

// Builds the pairs in table order. With the base URL "/lab/" the pattern "/zorv-plexa/snippets"
// becomes "/lab/zorv-plexa/snippets"; the join collapses the doubled slash. The patterns are
// regular expressions, and a named group such as kernel_id reaches the handler's method as an
// argument.
py::list handler_table(const py::object &base_url) {
    py::object join = plexa::import_attr("jupyter_server.utils", "url_path_join");
    py::list handlers;
    for (const Route &route : ROUTES) {
        py::object module = import_optional(route.module);
        // An absent module costs only its own routes; the rest are still registered.
        if (module.is_none()) continue;
        // The class is looked up by name, so a module that is present but lacks it raises an
        // attribute error and stops the loading. A renamed class therefore has to be renamed in
        // the table as well.
        handlers.append(py::make_tuple(join(base_url, route.pattern), module.attr(route.cls)));
    }
    return handlers;
}

}  // namespace

PYBIND11_MODULE(extension, m) {
    m.doc() = "Loader of the zorv_plexa Jupyter Server extension.";

    // Jupyter Server calls this to learn which module to load the extension from. It names the
    // package, not this module, so the load function is looked up on the package.
    m.def("_jupyter_server_extension_points", []() {
        py::dict point;
        point["module"] = "zorv_plexa";
        py::list points;
        points.append(point);
        return points;
    });

    // Exposes the table without a running server: the caller passes a base URL and gets the same
    // list that the loader registers.
    m.def("_handler_table", &handler_table, py::arg("base_url"),
          "(route, handler class) pairs of every handler in this build.");

    m.def(
        "_load_jupyter_server_extension",
        [](py::object serverapp) {
            // The settings read `c.ZORVPlexaSettings` from the server's configuration.
            py::object settings = import_optional("zorv_plexa.server.misc.settings");
            // Has to happen before handler_table, whose imports run the handler modules' top-level
            // code. Without a settings module the configuration is simply not passed on.
            if (!settings.is_none()) settings.attr("use_server_config")(serverapp.attr("config"));
            py::object web_app = serverapp.attr("web_app");
            // Falls back to the root when the web application has no base URL among its settings.
            py::object base_url = web_app.attr("settings").attr("get")("base_url", "/");
            py::list handlers = handler_table(base_url);
            // The first argument is Tornado's host pattern; this one matches every host name, so
            // the routes do not depend on how the server is addressed.
            web_app.attr("add_handlers")(".*$", handlers);
            // Counts the handlers actually registered, so the number is below the table's size
            // when modules were skipped.
            serverapp.attr("log").attr("info")(
                py::str("zorv_plexa: {} handlers registered").format(py::len(handlers)));
        },
        py::arg("serverapp"));
}
