// Download of a kernel's pipeline as a Python script.
//
// The module binds `dag_cabinet` (the graph endpoint's dictionary itself),
// `BaseFlowOutletRoute` and `ZORVPlexaPipelineModel` (the type of the stored
// pipelines); the hook reads `dag_cabinet` from this module at every call.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.pipeline_export.script_route";
constexpr const char *NO_COMPONENTS = "There are no components in this pipeline.";

py::tuple error_pair(py::handle message) { return py::make_tuple(message, "error"); }

}  // namespace

PYBIND11_MODULE(script_route, m) {
    m.doc() = "Pipeline download as a Python script.";
    m.attr("dag_cabinet") = import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
    m.attr("ZORVPlexaPipelineModel") = import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel");
    py::object base = import_attr("zorv_plexa.server.handlers.pipeline_export.root_route",
                                  "BaseFlowOutletRoute");
    m.attr("BaseFlowOutletRoute") = base;

    py::object cls = plexa::make_class(m, "PyFlowOutletRoute", py::make_tuple(base),
                                       "Sends the pipeline of a kernel as a Python script.");

    plexa::def_method(
        cls, "_get_pipeline",
        [](py::object, py::object kernel_id, py::object, py::object) -> py::tuple {
            py::object pipeline = import_attr(MODULE, "dag_cabinet")[kernel_id];
            if (py::len(pipeline.attr("graph").attr("components")) == 0)
                return error_pair(py::str(NO_COMPONENTS));
            try {
                py::object code = pipeline.attr("to_python_code")();
                if (!PyUnicode_Check(code.ptr()))
                    return error_pair(py::str("to_python_code gave {}, not text")
                                          .format(py::type::handle_of(code).attr("__name__")));
                return py::make_tuple(code, "py");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return error_pair(py::str(e.value()));
            }
        },
        py::arg("kernel_id"), py::arg("cell_ids"), py::arg("ipynb_name"));
    // ABCMeta took the hook for abstract when it made the class; it is defined now.
    import_attr("abc", "update_abstractmethods")(cls);

    m.attr("PyFlowOutletRoute") = cls;
}
