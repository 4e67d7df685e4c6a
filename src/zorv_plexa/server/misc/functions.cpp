// Shared functions of the server: directory size, graph revisions and the
// parsing of platform (Corvane) request errors.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/class_layer.hpp"
#include "plexa/dir_size.hpp"
#include "plexa/graph_revision.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *STATUS_CODE_PATTERN = R"(response=<Response \[(\d+)\]>)";
constexpr const char *RESPONSE_TEXT_PATTERN = R"(response\.text=({.*?})(?:,|$))";

py::tuple parse_corvane_exception(py::object error_str) {
    if (!PyUnicode_Check(error_str.ptr())) {
        throw py::type_error("error_str must be str, not " +
                             std::string(Py_TYPE(error_str.ptr())->tp_name));
    }
    py::object HTTPStatus = import_attr("http", "HTTPStatus");
    py::tuple fallback = py::make_tuple(HTTPStatus.attr("INTERNAL_SERVER_ERROR"), error_str);
    py::object search = import_attr("re", "search");
    py::object status_match = search(STATUS_CODE_PATTERN, error_str);
    py::object text_match = search(RESPONSE_TEXT_PATTERN, error_str);
    if (status_match.is_none() || text_match.is_none()) return fallback;

    py::object status;
    try {
        status = HTTPStatus(py::int_(status_match.attr("group")(1)));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return fallback;
        throw;
    }

    py::object message = text_match.attr("group")(1);
    // The shortest braced text stops at the first "}," - inside a nested object
    // (or a string holding "}") that cuts the body short. Only then is the whole
    // object starting at that brace the message, when the text holds one: a
    // captured text that parses, or that runs past the end of one object, stays
    // as captured. A body nested too deeply to decode keeps the braced text:
    // every text gives a pair.
    try {
        import_attr("json", "loads")(message);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RecursionError)) return py::make_tuple(status, message);
        if (!e.matches(import_attr("json", "JSONDecodeError"))) throw;
        py::object start = text_match.attr("start")(1);
        py::object captured_end = text_match.attr("end")(1);
        try {
            py::tuple decoded = import_attr("json", "JSONDecoder")().attr("raw_decode")(error_str, start);
            py::object end = decoded[1];
            if (PyDict_Check(decoded[0].ptr()) && end.attr("__gt__")(captured_end).cast<bool>()) {
                message = error_str[py::slice(start, end, py::none())];
            }
        } catch (py::error_already_set &inner) {
            if (!inner.matches(import_attr("json", "JSONDecodeError")) &&
                !inner.matches(PyExc_RecursionError))
                throw;
        }
    }
    return py::make_tuple(status, message);
}

}  // namespace

PYBIND11_MODULE(functions, m) {
    m.doc() = "Shared functions of the server.";
    // Loading fails when the core package or the revision models are missing.
    py::module_::import("zorv_plexa_core.misc.models");
    py::object models = py::module_::import("zorv_plexa.server.misc.models");
    models.attr("ZORVPlexaComponentUpdateModel");
    models.attr("ZORVPlexaGraphRevisionComponentModel");
    models.attr("ZORVPlexaGraphRevisionModel");

    m.def("get_dir_size", &plexa::get_dir_size, py::arg("path"),
          "Bytes held by the regular files below the directory `path` (links followed).");
    m.def("get_graph_revision_info", &plexa::get_graph_revision_info, py::arg("prev_dag_info"),
          py::arg("curr_dag_info"),
          "The revision (added, revised, deleted components) from `prev_dag_info` to "
          "`curr_dag_info`.");
    m.def("parse_corvane_exception", &parse_corvane_exception, py::arg("error_str"),
          "(HTTPStatus, message) read from the text of a failed platform request.");
}
