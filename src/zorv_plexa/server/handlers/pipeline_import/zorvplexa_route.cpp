// Intake of a pipeline in the product's own JSON format.
#include <pybind11/pybind11.h>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/pipeline_intake.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.pipeline_import.zorvplexa_route";
constexpr const char *DOCUMENT_KEY = "pipeline";

// The JSON text parsed; NaN, Infinity and numbers too large for a double, which
// Python's reader takes, are refused: the rows made of them would be no JSON.
py::object parse_document(py::handle text) {
    return import_attr("json", "loads")(text, **plexa::strict_json_hooks());
}

}  // namespace

PYBIND11_MODULE(zorvplexa_route, m) {
    m.doc() = "Pipeline intake: the product's own format.";
    py::object base = plexa::bind_intake_names(m);
    py::object cls = plexa::make_class(
        m, "ZORVPlexaPipelineIntakeRoute", py::make_tuple(base),
        "Converts a pipeline in the own format (body key \"pipeline\") into component rows or a "
        "notebook.");
    plexa::def_authenticated(cls, "post", [](py::object self) {
        plexa::intake_pipeline(self, MODULE, DOCUMENT_KEY, [](py::handle model, py::handle document) {
            return model.attr("from_zorvplexa_dict")(parse_document(document));
        });
    });
    m.attr("ZORVPlexaPipelineIntakeRoute") = cls;
}
