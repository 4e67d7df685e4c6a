// Pipeline and component models. A kernel-side client posts a pipeline object
// of this shape (see the README) to the graph endpoint.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/models.hpp"

namespace py = pybind11;
using namespace plexa;

PYBIND11_MODULE(models, m) {
    m.doc() = "Pipeline, graph and component models.";
    py::object status = py::module_::import("zorv_plexa_core.misc.status");
    py::object invalid = status.attr("ZORVPlexaComponentStatus").attr("INVALID").attr("value");
    py::object uncached = status.attr("ZORVPlexaDiskcacheStatus").attr("UNCACHED").attr("value");
    py::object list = import_attr("builtins", "list");
    py::object dict = import_attr("builtins", "dict");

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
    py::object pipeline = make_model(
        m, "ZORVPlexaPipelineModel",
        {with_default("identifier", str_type(), py::str("")),
         with_default("name", str_type(), py::str("")),
         with_factory("graph", graph, graph),
         with_default("diskcache_dir", optional_of(str_type()), py::none()),
         with_factory("parameters", dict_of(str_type(), any_type()), dict),
         with_factory("requirements", list_of(str_type()), list)},
        "A kernel's pipeline: its graph, disk-cache folder, parameters and package requirements.");

    m.attr("ZORVPlexaComponentMetadataModel") = metadata;
    m.attr("ZORVPlexaComponentOutputsSummaryModel") = summary;
    m.attr("ZORVPlexaCapturedModel") = captured;
    m.attr("ZORVPlexaComponentModel") = component;
    m.attr("ZORVPlexaGraphModel") = graph;
    m.attr("ZORVPlexaPipelineModel") = pipeline;
}
