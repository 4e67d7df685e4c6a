// Models of a graph revision: what a new version of a kernel's pipeline added,
// revised and deleted, each component in the form the front end is sent.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/models.hpp"

namespace py = pybind11;
using namespace plexa;

// Builds three nested models: a component, an update that groups components by kind of change, and
// a revision that holds one update. Types and default statuses come from the core package, so its
// imports run first and a failure there stops the module from loading. Each model must exist
// before the next one names it as a field type.
PYBIND11_MODULE(graph_revision, m) {
    m.doc() = "Graph revision models.";
    py::object core_models = py::module_::import("zorv_plexa_core.misc.models");
    py::object core_misc = py::module_::import("zorv_plexa_core.misc");
    py::object metadata = core_models.attr("ZORVPlexaComponentMetadataModel");
    py::object summary = core_models.attr("ZORVPlexaComponentOutputsSummaryModel");
    py::object captured = core_models.attr("ZORVPlexaCapturedModel");
    // The member's value is taken, not the enum member itself, because the status fields below are
    // declared as text.
    py::object invalid = core_misc.attr("ZORVPlexaComponentStatus").attr("INVALID").attr("value");
    py::object uncached =
        core_misc.attr("ZORVPlexaDiskcacheStatus").attr("UNCACHED").attr("value");
    py::object list = import_attr("builtins", "list");
    py::object dict = import_attr("builtins", "dict");

    // For metadata and summary the same class is both field type and factory, so each must be
    // constructible without arguments. With just an identifier and a name, a component gets the
    // invalid and uncached statuses, no cache directory, and empty captured and parent_ids lists.
    py::object component = make_model(
        m, "ZORVPlexaGraphRevisionComponentModel",
        {required("identifier", str_type()),
         required("name", str_type()),
         with_factory("metadata", metadata, metadata),
         with_default("execution_status", str_type(), invalid),
         with_default("diskcache_status", str_type(), uncached),
         with_default("diskcache_dir", optional_of(str_type()), py::none()),
         with_factory("summary", summary, summary),
         with_factory("captured", list_of(captured), list),
         with_factory("parent_ids", list_of(str_type()), list)},
        "One component as a graph revision shows it (everything but its code).");
    // Added and revised map an identifier to a full component, while deleted holds bare
    // identifiers.
    py::object update = make_model(
        m, "ZORVPlexaComponentUpdateModel",
        {with_factory("added", dict_of(str_type(), component), dict),
         with_factory("revised", dict_of(str_type(), component), dict),
         with_factory("deleted", list_of(str_type()), list)},
        "Components added and revised (by identifier) and the identifiers of those deleted.");
    // The update class is its own factory, which works because its three fields have defaults: a
    // revision given only an identifier reports no changes.
    py::object revision = make_model(
        m, "ZORVPlexaGraphRevisionModel",
        {required("identifier", str_type()), with_factory("updated_components", update, update)},
        "The revision that leads to the pipeline `identifier`.");

    // The functions module looks up these three names in the models package while loading, so a
    // rename must be made there too.
    m.attr("ZORVPlexaGraphRevisionComponentModel") = component;
    m.attr("ZORVPlexaComponentUpdateModel") = update;
    m.attr("ZORVPlexaGraphRevisionModel") = revision;
}
