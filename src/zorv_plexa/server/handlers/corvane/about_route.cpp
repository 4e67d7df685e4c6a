// Platform environment endpoint: whether the server runs on the Corvane
// platform (its environment file is there) and everything that file holds.
#include <pybind11/pybind11.h>

#include <optional>

#include "plexa/class_layer.hpp"
#include "plexa/env_file.hpp"

namespace py = pybind11;

PYBIND11_MODULE(about_route, m) {
    m.doc() = "Platform environment endpoint.";
    py::object os = py::module_::import("os");
    py::object http_status = plexa::import_attr("http", "HTTPStatus");
    py::object base = plexa::import_attr("zorv_plexa.server.handlers.info.root_route",
                                         "BaseAboutRoute");
    py::object cls = plexa::make_class(m, "ZORVCorvaneAboutRoute", py::make_tuple(base));

    plexa::def_method(cls, "_get_info", [](py::object /*self*/) -> py::tuple {
        py::object http_status = plexa::import_attr("http", "HTTPStatus");
        py::object status = http_status.attr("OK");
        py::dict result;
        result["on_corvane"] = false;
        result["env"] = py::none();
        // Not guarded: a home directory that cannot be determined reaches the host.
        py::str path = plexa::platform_env_path();
        if (!plexa::path_exists(path)) return py::make_tuple(status, result);

        std::optional<py::str> failure = plexa::exception_text_of([&] {
            py::dict env = plexa::read_env_file(path);
            result["on_corvane"] = true;
            result["env"] = env;
        });
        if (failure) {
            status = http_status.attr("INTERNAL_SERVER_ERROR");
            result.clear();
            result["message"] = *failure;
        }
        return py::make_tuple(status, result);
    });

    m.attr("os") = os;
    m.attr("HTTPStatus") = http_status;
    m.attr("BaseAboutRoute") = base;
    m.attr("ZORVCorvaneAboutRoute") = cls;
}
