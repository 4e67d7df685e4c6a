// Intake of a pipeline as Kubeflow Pipelines YAML.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/pipeline_intake.hpp"

namespace py = pybind11;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.pipeline_import.kubeflow_route";
constexpr const char *DOCUMENT_KEY = "kfp_yaml";

}  // namespace

PYBIND11_MODULE(kubeflow_route, m) {
    m.doc() = "Pipeline intake: Kubeflow Pipelines YAML.";
    // Also supplies the base class, so it has to run before the class is made.
    py::object base = plexa::bind_intake_names(m);
    py::object cls = plexa::make_class(
        m, "KfpPipelineIntakeRoute", py::make_tuple(base),
        "Converts a pipeline in Kubeflow Pipelines YAML (body key \"kfp_yaml\") into component "
        "rows or a notebook.");
    plexa::def_authenticated(cls, "post", [](py::object self) {
        // The callback holds the step specific to this format: it hands the document unparsed to
        // the model's `from_kfp_yaml`, under the keyword `yaml_str`. The own-format endpoint, by
        // contrast, parses its JSON text before calling the model.
        plexa::intake_pipeline(self, MODULE, DOCUMENT_KEY, [](py::handle model, py::handle document) {
            return model.attr("from_kfp_yaml")(py::arg("yaml_str") = document);
        });
    });
    m.attr("KfpPipelineIntakeRoute") = cls;
}
