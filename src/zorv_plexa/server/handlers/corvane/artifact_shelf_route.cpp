// The platform's model registries, and the choice of one.
#include <pybind11/pybind11.h>

#include "plexa/selection_route.hpp"

// Passes one set of names and texts to plexa::define_selection_route, which defines the endpoint
// class on this module; the functions to use are given as names, not as callables.
PYBIND11_MODULE(artifact_shelf_route, m) {
    m.doc() = "Platform model registry selection endpoint.";
    plexa::define_selection_route(
        m, {"ZORVCorvaneArtifactShelfRoute",
            "GET lists the platform's model registries; POST chooses one.",
            "get_model_registry_list", "set_model_registry", "ModelRegistryInfo",
            "model_registry_id", "GET method to retrieve model registry list.",
            "POST method to set model registry id.", false});
}
