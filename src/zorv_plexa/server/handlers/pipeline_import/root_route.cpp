// Base of the pipeline intake endpoints: the JSON body and the JSON answer.
#include <pybind11/pybind11.h>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

PYBIND11_MODULE(root_route, m) {
    m.doc() = "Base class of the pipeline intake endpoints.";
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(
        m, "BasePipelineIntakeRoute", py::make_tuple(api_handler),
        "Reads a pipeline document from the JSON body (`get_json_body`) and answers with "
        "`_finish_with_result(status_code, result)`.");
    plexa::bind_finish_with_result(cls);
    m.attr("BasePipelineIntakeRoute") = cls;
}
