// The model registries of the chosen workspace, and the choice of one.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"

namespace py = pybind11;
using plexa::import_attr;
namespace corvane = plexa::corvane;

namespace {

// Looked up at each call, so a class replaced in the schemas module is the one used.
py::object kind() { return import_attr("zorv_plexa.corvane.schemas", "ModelRegistryInfo"); }

py::str registries_path() {
    // A workspace segment "7" gives "/api/v1/workspaces/7/model_registries"; the workspace is
    // asked for anew each time, so a changed choice takes effect at once.
    return py::str("/api/v1/workspaces/{}/model_registries")
        .format(corvane::chosen_workspace_segment());
}

}  // namespace

PYBIND11_MODULE(methods, m) {
    m.doc() = "Model registries of the Corvane platform client.";
    // Called for the import alone: a missing schemas module fails at load, not at the first
    // request.
    kind();
    import_attr("zorv_plexa.corvane.settings", "settings");

    m.def(
        "get_model_registry_list",
        []() {
            return corvane::records(
                kind(), corvane::get_object(corvane::api_url(registries_path())),
                "model_registries");
        },
        "The chosen workspace's model registries, as ModelRegistryInfo records.");

    m.def(
        "set_model_registry",
        [](py::object model_registry_id) -> py::object {
            py::object settings = corvane::settings();
            // Clearing the choice needs no request to the platform.
            if (model_registry_id.is_none()) {
                py::setattr(settings, "CORVANE_MODEL_REGISTRY_ID", py::none());
                return py::none();
            }
            py::str id = corvane::id_text("model_registry_id", model_registry_id);
            // Fetched before the setting is written: if the request or the record fails, the
            // exception leaves the former choice in place.
            py::object registry = corvane::record(
                kind(), corvane::get_object(corvane::api_url(
                            py::str("{}/{}").format(registries_path(), corvane::path_segment(id)))));
            py::setattr(settings, "CORVANE_MODEL_REGISTRY_ID", id);
            return registry;
        },
        py::arg("model_registry_id") = py::none(),
        "Choose the model registry `model_registry_id` of the chosen workspace (None: none).");
}
