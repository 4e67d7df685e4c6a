// The revision of a kernel's pipeline: which components were added, revised
// and deleted from one pipeline model to the next.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// The ZORVPlexaGraphRevisionModel (identifier of `curr_dag_info`, added and
// revised components by identifier, deleted identifiers) from `prev_dag_info`
// to `curr_dag_info`. Fails as building every revision component model would.
py::object get_graph_revision_info(py::object prev_dag_info, py::object curr_dag_info);

}  // namespace plexa
