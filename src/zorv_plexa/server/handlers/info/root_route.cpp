// Base of the information endpoints: one logged-in GET that answers whatever
// the subclass's `_get_info()` returns.
#include <pybind11/pybind11.h>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

PYBIND11_MODULE(root_route, m) {
    m.doc() = "Base class of the information endpoints.";
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(
        m, "BaseAboutRoute", py::make_tuple(api_handler),
        "Answers GET with the status and dictionary returned by the subclass's `_get_info()`, "
        "never to be stored by a cache.");
    plexa::def_authenticated(cls, "get", [](py::object self) {
        py::tuple answer = self.attr("_get_info")();
        if (py::len(answer) != 2) throw py::value_error("_get_info must return (status, dict)");
        // Information answers may carry tokens: no cache keeps them.
        self.attr("set_header")("Cache-Control", "no-store");
        plexa::finish_with_result(self, answer[0], answer[1]);
    });
    m.attr("BaseAboutRoute") = cls;
}
