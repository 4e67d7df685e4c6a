// The platform selection endpoints (workspaces, model registries, projects): one
// pattern, written once. GET lists the account's records; POST chooses one by id
// (for projects, then mounts the project's dataset store unless told not to).
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

struct SelectionMember {
    const char *class_name;
    const char *class_doc;
    const char *list_call;    // name in zorv_plexa.corvane, bound in the module
    const char *set_call;     // same
    const char *record_kind;  // name in zorv_plexa.corvane.schemas, bound in the module
    const char *body_key;     // the id's key in the POST body, also the set call's keyword
    const char *get_doc;
    const char *post_doc;
    bool mounts;  // projects: mount_dataset() after the choice, governed by "mount_volumes"
};

// Binds the module's names (requests, tornado, APIHandler, the two calls, the record
// kind, parse_corvane_exception, and mount_dataset for projects) and defines the
// handler class in `m`. The request methods read those names from the module at
// every call.
void define_selection_route(py::module_ &m, const SelectionMember &member);

}  // namespace plexa
