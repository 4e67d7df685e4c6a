// Information endpoint of the running server: its facts (root directory, base
// URL, port, token, ...) and the cookies of the caller's own request.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {
constexpr const char *FAILURE_MESSAGE = "Failed to get information.";

// "<name>=<decoded value>" for every cookie of the request, joined by "; ".
py::str cookie_text(const py::object &self) {
    py::list items;
    for (py::handle cookie : self.attr("cookies").attr("values")()) {
        items.append(py::str("{}={}").format(cookie.attr("key"), cookie.attr("value")));
    }
    return py::str("; ").attr("join")(items);
}
}  // namespace

PYBIND11_MODULE(host_server_route, m) {
    m.doc() = "Server information endpoint.";
    py::object http_status = plexa::import_attr("http", "HTTPStatus");
    // Imported now so that a missing neighbour shows when the module loads.
    plexa::import_attr("zorv_plexa.server.misc", "JupyterHostServerFacts");
    py::object base = plexa::import_attr("zorv_plexa.server.handlers.info.root_route",
                                         "BaseAboutRoute");
    py::object cls = plexa::make_class(
        m, "HostServerFactsHandler", py::make_tuple(base),
        "Answers with the running server's facts and the caller's cookies.");

    plexa::def_method(cls, "_get_info", [](py::object self) -> py::tuple {
        py::object status = plexa::import_attr("http", "HTTPStatus.OK");
        py::object answer;
        try {
            // Built anew at every request, so each request reads the runtime file again.
            py::object facts = plexa::import_attr("zorv_plexa.server.misc",
                                                  "JupyterHostServerFacts")();
            answer = facts.attr("dict")();
            answer["cookie"] = cookie_text(self);
        } catch (py::error_already_set &) {
            // The cause stays on the server: the caller learns only that it failed.
            status = plexa::import_attr("http", "HTTPStatus.INTERNAL_SERVER_ERROR");
            py::dict failure;
            failure["message"] = FAILURE_MESSAGE;
            answer = failure;
        } catch (std::exception &) {
            status = plexa::import_attr("http", "HTTPStatus.INTERNAL_SERVER_ERROR");
            py::dict failure;
            failure["message"] = FAILURE_MESSAGE;
            answer = failure;
        }
        return py::make_tuple(status, answer);
    });

    m.attr("HTTPStatus") = http_status;
    m.attr("HostServerFactsHandler") = cls;
}
