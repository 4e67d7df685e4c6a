// Pipeline and component models. A kernel-side client posts a pipeline object
// of this shape (see the README) to the graph endpoint.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/kfp_yaml.hpp"
#include "plexa/models.hpp"
#include "plexa/pipeline_formats.hpp"

namespace py = pybind11;
using namespace plexa;

// Builds the model classes from the leaves upward, because the class object made for a nested
// model serves as the field type of the model that holds it: metadata, summary and captured go
// into a component, components into a graph, and the graph into a pipeline. The conversions are
// then attached to the pipeline class alone, as thin wrappers that hand the class or instance to
// the format functions. The Kubeflow YAML reader and writer are made next, and the finished
// classes are bound to the module last. Importing this module also imports the status module,
// which supplies two of the defaults.
PYBIND11_MODULE(models, m) {
    m.doc() = "Pipeline, graph and component models.";
    // Takes the members' `value`, not the members, so a new component starts with the plain
    // strings "invalid" and "uncached".
    py::object status = py::module_::import("zorv_plexa_core.misc.status");
    py::object invalid = status.attr("ZORVPlexaComponentStatus").attr("INVALID").attr("value");
    py::object uncached = status.attr("ZORVPlexaDiskcacheStatus").attr("UNCACHED").attr("value");
    py::object list = import_attr("builtins", "list");
    py::object dict = import_attr("builtins", "dict");

    // The builtin `list` and `dict` are passed as factories, not as ready-made containers, so no
    // list or dictionary built here could end up shared between instances.
    py::object metadata = make_model(
        m, "ZORVPlexaComponentMetadataModel",
        {with_factory("tags", list_of(str_type()), list),
         with_factory("attributes", dict_of(str_type(), any_type()), dict)},
        "Free-form metadata of a component (tags and named attributes).");
    py::object summary = make_model(
        m, "ZORVPlexaComponentOutputsSummaryModel",
        {with_factory("output_names", list_of(str_type()), list),
         with_default("size", int_type(), py::int_(0))},
        "Summary of a component's outputs: the names it produced and their size in bytes.");
    py::object captured = make_model(
        m, "ZORVPlexaCapturedModel",
        {with_default("name", str_type(), py::str("")), with_default("type", str_type(), py::str("")),
         with_default("value", any_type(), py::none())},
        "One output captured while a component ran.");
    // Only `identifier` is required. `metadata` and `summary` name their class twice, first as the
    // field type and then as the factory for a missing value. `parents` holds plain dictionaries
    // rather than components, so this class need not refer to itself while it is being made.
    py::object component = make_model(
        m, "ZORVPlexaComponentModel",
        {required("identifier", str_type()),
         with_default("name", str_type(), py::str("")),
         with_default("code", str_type(), py::str("")),
         with_factory("metadata", metadata, metadata),
         with_default("execution_status", optional_of(str_type()), invalid),
         with_default("diskcache_status", optional_of(str_type()), uncached),
         with_default("diskcache_dir", optional_of(str_type()), py::none()),
         with_factory("summary", summary, summary),
         with_factory("captured", list_of(captured), list),
         with_factory("parents", list_of(dict_of(str_type(), any_type())), list)},
        "One component of a pipeline: a cell's code and its state.");
    py::object graph = make_model(m, "ZORVPlexaGraphModel",
                                  {with_factory("components", list_of(component), list)},
                                  "The components of a pipeline, in pipeline order.");
    // Unlike a component, a pipeline has a default for every field, its identifier included, so
    // one can be made with no arguments and starts with an empty graph.
    py::object pipeline = make_model(
        m, "ZORVPlexaPipelineModel",
        {with_default("identifier", str_type(), py::str("")),
         with_default("name", str_type(), py::str("")),
         with_factory("graph", graph, graph),
         with_default("diskcache_dir", optional_of(str_type()), py::none()),
         with_factory("parameters", dict_of(str_type(), any_type()), dict),
         with_factory("requirements", list_of(str_type()), list)},
        "A kernel's pipeline: its graph, disk-cache folder, parameters and package requirements.");

    // Conversions from and to the exchange formats (the own JSON format, Kubeflow
    // Pipelines YAML, a script, a notebook).
    def_classmethod(
        pipeline, "from_zorvplexa_dict",
        [](py::object cls, py::object data) { return pipeline_from_own(cls, data); },
        py::arg("cls"), py::arg("data"), "A pipeline from the parsed JSON of the own format.");
    def_classmethod(
        pipeline, "from_kfp_yaml",
        [](py::object cls, py::object yaml_str) { return pipeline_from_kfp(cls, yaml_str); },
        py::arg("cls"), py::arg("yaml_str"), "A pipeline from Kubeflow Pipelines YAML text.");
    def_method(
        pipeline, "to_zorvplexa_dict", [](py::object self) { return pipeline_to_own(self); },
        "The pipeline in the own format, as plain dictionaries.");
    def_method(
        pipeline, "to_ipynb", [](py::object self) { return pipeline_to_ipynb(self); },
        "The pipeline as an nbformat 4.5 notebook (plain dictionaries).");
    def_method(
        pipeline, "to_python_code", [](py::object self) { return pipeline_to_python(self); },
        "The pipeline as a script: parameters, then components in dependency order.");
    def_method(
        pipeline, "to_kfp_yaml",
        [](py::object self, py::object docker_image) {
            // The default is worked out at call time from the running interpreter: under Python
            // 3.10 it becomes "python:3.10". Only None triggers this; an empty string is passed on
            // unchanged.
            if (docker_image.is_none())
                docker_image = py::str("python:") +
                               py::str(import_attr("zorv_plexa_core.common.utils", "get_python_version")());
            return pipeline_to_kfp(self, docker_image);
        },
        py::kw_only(), py::arg("docker_image") = py::none(),
        "The pipeline as Kubeflow Pipelines YAML; every step runs in `docker_image`.");
    // A second, read-only name for the `requirements` field. It returns the field's own object
    // without copying, so changing the returned list in place changes the pipeline.
    def_property(
        pipeline, "python_requirements", [](py::object self) { return self.attr("requirements"); },
        "The package requirements.");

    // The reader and writer of Kubeflow Pipelines YAML that the conversions use.
    m.attr("KfpYamlLoader") = make_kfp_yaml_loader(m);
    m.attr("KfpYamlDumper") = make_kfp_yaml_dumper(m);

    // These are the same class objects that the field types above refer to, so a nested value's
    // class can be compared with the module attribute.
    m.attr("ZORVPlexaComponentMetadataModel") = metadata;
    m.attr("ZORVPlexaComponentOutputsSummaryModel") = summary;
    m.attr("ZORVPlexaCapturedModel") = captured;
    m.attr("ZORVPlexaComponentModel") = component;
    m.attr("ZORVPlexaGraphModel") = graph;
    m.attr("ZORVPlexaPipelineModel") = pipeline;
}
