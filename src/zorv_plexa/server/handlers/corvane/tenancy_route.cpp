// The platform workspaces the account has joined, and the choice of one.
#include <pybind11/pybind11.h>

#include "plexa/selection_route.hpp"

PYBIND11_MODULE(tenancy_route, m) {
    m.doc() = "Platform workspace selection endpoint.";
    plexa::define_selection_route(
        m, {"ZORVCorvaneTenancyRoute",
            "GET lists the platform workspaces the account has joined; POST chooses one.",
            "get_joined_workspaces", "set_joined_workspace", "WorkspaceInfo", "workspace_id",
            "GET method to retrieve connected workspaces.", "POST method to set workspace id.",
            false});
}
