// The workspaces the logged-in account has joined, and the choice of one.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"

namespace py = pybind11;
using plexa::import_attr;
namespace corvane = plexa::corvane;

namespace {

// Lists the workspaces the account has joined and records the choice of one in the shared
// settings. The choice is confirmed by fetching the workspace's record first, and choosing a
// different workspace drops the project and model registry that hung on the old one. The calls for
// projects build on the id stored here.
constexpr const char *WORKSPACES_PATH = "/api/v1/workspaces";

py::object kind() { return import_attr("zorv_plexa.corvane.schemas", "WorkspaceInfo"); }

}  // namespace

PYBIND11_MODULE(methods, m) {
    m.doc() = "Workspaces of the Corvane platform client.";
    kind();
    import_attr("zorv_plexa.corvane.settings", "settings");

    m.def(
        "get_joined_workspaces",
        []() {
            return corvane::records(kind(), corvane::get_object(corvane::api_url(WORKSPACES_PATH)),
                                    "workspaces");
        },
        "The workspaces the account has joined, as WorkspaceInfo records.");

    m.def(
        "set_joined_workspace",
        [](py::object workspace_id) -> py::object {
            py::object settings = corvane::settings();
            if (workspace_id.is_none()) {
                settings.attr("clear_choices")();
                return py::none();
            }
            py::str id = corvane::id_text("workspace_id", workspace_id);
            py::str path = py::str("{}/{}").format(WORKSPACES_PATH, corvane::path_segment(id));
            // A failed fetch raises here, before the settings change, so the earlier workspace
            // stays chosen.
            py::object workspace =
                corvane::record(kind(), corvane::get_object(corvane::api_url(path)));
            // Projects and model registries belong to a workspace: another workspace
            // starts with none of them chosen.
            py::object previous = settings.attr("CORVANE_WORKSPACE_ID");
            // Choosing the same workspace again keeps the project and registry: going from "7" to
            // "7" clears nothing, while "7" to "8", or None to "7", does.
            if (!previous.equal(id)) settings.attr("clear_choices")();
            // Must follow the clearing, which sets this id to None too.
            py::setattr(settings, "CORVANE_WORKSPACE_ID", id);
            return workspace;
        },
        py::arg("workspace_id") = py::none(),
        "Choose the workspace `workspace_id` (None: no workspace); its record.");
}
