// The installed version of the extension.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {
constexpr const char *DISTRIBUTION = "zorv-plexa";
}  // namespace

PYBIND11_MODULE(info, m) {
    m.doc() = "Facts about the installed extension.";
    m.def(
        "get_version",
        []() -> py::str {
            py::str version(plexa::import_attr("importlib.metadata", "version")(DISTRIBUTION));
            // Written the way the release folders are named after their "v".
            if (version.attr("startswith")("v").cast<bool>()) {
                version = version[py::slice(1, py::len(version), 1)];
            }
            return version;
        },
        "The installed distribution's version as text, without a leading \"v\".");
}
