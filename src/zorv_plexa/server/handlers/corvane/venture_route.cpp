// The platform projects the account has joined, and the choice of one, which
// also mounts the project's dataset store.
#include <pybind11/pybind11.h>

#include "plexa/selection_route.hpp"

PYBIND11_MODULE(venture_route, m) {
    m.doc() = "Platform project selection endpoint.";
    plexa::define_selection_route(
        m, {"ZORVCorvaneVentureRoute",
            "GET lists the platform projects the account has joined; POST chooses one and, "
            "unless \"mount_volumes\" is false, mounts its dataset store.",
            "get_joined_projects", "set_joined_project", "ProjectInfo", "project_id",
            "GET method to retrieve joined projects.", "POST method to set project id.", true});
}
