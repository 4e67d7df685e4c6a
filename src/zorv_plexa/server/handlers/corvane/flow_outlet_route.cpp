// Download of a kernel's pipeline as Kubeflow Pipelines YAML prepared for the
// Corvane platform: every step runs in the server's Python image, works in the
// notebook's folder, and the package requirements travel in an annotation.
#include <pybind11/pybind11.h>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/collector_pause.hpp"
#include "plexa/kfp_yaml.hpp"
#include "plexa/pipeline_formats.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.corvane.flow_outlet_route";
constexpr const char *NO_COMPONENTS = "There are no components in this pipeline.";

py::tuple error_pair(py::handle message) { return py::make_tuple(message, "error"); }

// A name this module binds, looked up when it is used: a replacement on the module
// (a test's, a caller's) takes effect.
py::object bound(const char *name) { return import_attr(MODULE, name); }

py::dict mapping_at(py::handle tree, const char *key, const char *what) {
    py::object value = tree[key];
    if (!PyDict_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be a mapping, not " + Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::dict>(value);
}

// Steps 5.1-5.7: the YAML of `pipeline` with the image, working folders and requirements.
py::str platform_yaml(py::handle pipeline, py::handle image, py::handle notebook_dir) {
    plexa::CollectorPause pause;
    py::object text = pipeline.attr("to_kfp_yaml")(py::arg("docker_image") = image);
    if (!PyUnicode_Check(text.ptr()))
        throw py::type_error(std::string("to_kfp_yaml gave ") + Py_TYPE(text.ptr())->tp_name + ", not text");
    py::object yaml = bound("yaml");
    py::object tree = yaml.attr("load")(text, py::arg("Loader") = bound("YamlLoader"));
    if (!PyDict_Check(tree.ptr()))
        throw py::type_error(std::string("the document must be a mapping, not ") + Py_TYPE(tree.ptr())->tp_name);
    if (!tree.contains("metadata")) tree["metadata"] = py::dict();
    py::dict metadata = mapping_at(tree, "metadata", "\"metadata\"");
    if (!metadata.contains("annotations")) metadata["annotations"] = py::dict();
    py::dict annotations = mapping_at(metadata, "annotations", "\"annotations\"");
    annotations[plexa::PYTHON_PACKAGES_ANNOTATION] = plexa::json_text(pipeline.attr("python_requirements"));
    for (py::handle step : tree["spec"]["templates"]) {
        if (!step.contains("container")) continue;
        mapping_at(step, "container", "\"container\"")["workingDir"] = notebook_dir;
    }
    // The library's own layout: block style, the keys of every mapping sorted.
    return yaml.attr("dump")(tree, py::arg("Dumper") = bound("YamlDumper"));
}

}  // namespace

PYBIND11_MODULE(flow_outlet_route, m) {
    m.doc() = "Pipeline download as Kubeflow Pipelines YAML for the Corvane platform.";
    // The neighbours, bound as the very objects (dag_cabinet is the graph module's dictionary).
    m.attr("dag_cabinet") = import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
    py::object base = import_attr("zorv_plexa.server.handlers.pipeline_export.root_route",
                                  "BaseFlowOutletRoute");
    m.attr("BaseFlowOutletRoute") = base;
    m.attr("get_python_version") = import_attr("zorv_plexa_core.common.utils", "get_python_version");
    m.attr("ZORVPlexaPipelineModel") = import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel");
    m.attr("yaml") = py::module_::import("yaml");

    // The reader and writer of the YAML here, those of the pipeline conversions:
    // PyYAML's safe ones (on LibYAML when PyYAML has it), which build and write plain
    // mappings, sequences and scalars only, with YAML 1.2's rules for plain scalars and
    // a bound on what aliases may expand to (see kfp_yaml.hpp).
    m.attr("YamlLoader") = plexa::kfp_yaml_loader();
    m.attr("YamlDumper") = plexa::kfp_yaml_dumper();

    py::object cls = plexa::make_class(
        m, "ZORVCorvaneFlowOutletRoute", py::make_tuple(base),
        "Sends the pipeline of a kernel as Kubeflow Pipelines YAML for the Corvane platform.");

    plexa::def_method(
        cls, "_get_pipeline",
        [](py::object, py::object kernel_id, py::object, py::object ipynb_name) -> py::tuple {
            py::str image = py::str("python:") + py::str(bound("get_python_version")());
            py::object notebook_dir = py::tuple(import_attr("os.path", "split")(ipynb_name))[0];
            py::object pipeline = bound("dag_cabinet")[kernel_id];
            if (py::len(pipeline.attr("graph").attr("components")) == 0)
                return error_pair(py::str(NO_COMPONENTS));
            try {
                return py::make_tuple(platform_yaml(pipeline, image, notebook_dir), "yaml");
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return error_pair(py::str(e.value()));
            } catch (py::builtin_exception &e) {
                return error_pair(py::str(e.what()));
            }
        },
        py::arg("kernel_id"), py::arg("cell_ids"), py::arg("ipynb_name"));
    // ABCMeta took the hook for abstract when it made the class; it is defined now.
    import_attr("abc", "update_abstractmethods")(cls);

    m.attr("ZORVCorvaneFlowOutletRoute") = cls;
}
