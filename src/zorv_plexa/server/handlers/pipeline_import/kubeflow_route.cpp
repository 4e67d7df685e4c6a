// Intake of a pipeline as Kubeflow Pipelines YAML.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/pipeline_intake.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *DOCUMENT_KEY = "kfp_yaml";

}  // namespace

PYBIND11_MODULE(kubeflow_route, m) {
    m.doc() = "Pipeline intake: Kubeflow Pipelines YAML.";
    import_attr("zorv_plexa_core.common.utils", "b64encode");
    import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel");
    py::object base = import_attr("zorv_plexa.server.handlers.pipeline_import.root_route",
                                  "BasePipelineIntakeRoute");
    py::object cls = plexa::make_class(
        m, "KfpPipelineIntakeRoute", py::make_tuple(base),
        "Converts a pipeline in Kubeflow Pipelines YAML (body key \"kfp_yaml\") into component "
        "rows or a notebook.");
    plexa::def_authenticated(cls, "post", [](py::object self) {
        plexa::intake_pipeline(self, DOCUMENT_KEY, [](py::handle document) {
            return import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel")
                .attr("from_kfp_yaml")(py::arg("yaml_str") = document);
        });
    });
    m.attr("KfpPipelineIntakeRoute") = cls;
}
