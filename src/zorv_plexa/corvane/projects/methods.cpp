// The projects of the chosen workspace that the account has joined, and the
// choice of one (which sets the project's API and WebDAV addresses).
#include <pybind11/pybind11.h>

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"

namespace py = pybind11;
using plexa::import_attr;
namespace corvane = plexa::corvane;

namespace {

// Lists the joined projects of the chosen workspace and chooses one of them. Both calls build
// their path from the workspace segment, fetch a JSON object through the shared client and wrap it
// as ProjectInfo records. A choice ends up in the process-wide settings object as three values
// (id, API address, WebDAV address) that belong together, so a workspace has to be chosen first.
py::object kind() { return import_attr("zorv_plexa.corvane.schemas", "ProjectInfo"); }

py::str projects_path() {
    return py::str("/api/v1/workspaces/{}/projects").format(corvane::chosen_workspace_segment());
}

}  // namespace

PYBIND11_MODULE(methods, m) {
    m.doc() = "Projects of the Corvane platform client.";
    // Resolved once here so that a missing schemas or settings module fails the import, not the
    // first call.
    kind();
    import_attr("zorv_plexa.corvane.settings", "settings");

    m.def(
        "get_joined_projects",
        []() {
            return corvane::records(
                kind(), corvane::get_object(corvane::api_url(projects_path())), "projects");
        },
        "The chosen workspace's projects that the account has joined, as ProjectInfo records.");

    m.def(
        "set_joined_project",
        [](py::object project_id) -> py::object {
            py::object settings = corvane::settings();
            if (project_id.is_none()) {
                settings.attr("clear_project")();
                return py::none();
            }
            py::str id = corvane::id_text("project_id", project_id);
            py::str project_url = corvane::api_url(
                py::str("{}/{}").format(projects_path(), corvane::path_segment(id)));
            // Fetched before any setting changes: if the platform refuses the id, the exception
            // leaves the earlier choice whole.
            py::object project = corvane::record(kind(), corvane::get_object(project_url));
            // A record without this field yields None here, which replaces the previous project's
            // WebDAV address.
            py::object webdav_url = plexa::str_or_none(project.attr("get")("webdav_url"));
            py::setattr(settings, "CORVANE_PROJECT_ID", id);
            py::setattr(settings, "CORVANE_API_BASE_PROJECT_URL", project_url);
            py::setattr(settings, "CORVANE_WEBDAV_URL", webdav_url);
            return project;
        },
        py::arg("project_id") = py::none(),
        "Choose the project `project_id` of the chosen workspace (None: no project); its "
        "record. Sets the project's API address and its dataset store's WebDAV address.");
}
