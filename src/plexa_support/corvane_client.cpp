/*
 * Builds request addresses from the shared settings and turns JSON answers into Python objects.
 * Ids and the workspace become quoted path segments, api_url puts the configured protocol and
 * server before a path, and get_object fetches the result. record and records then build instances
 * of a given class from the decoded dicts.
 */
#include "plexa/corvane_client.hpp"

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"

namespace plexa {
namespace corvane {

py::object settings() { return import_attr("zorv_plexa.corvane.settings", "settings"); }

py::object api_client() { return import_attr("zorv_plexa.corvane.api_client", "api_client"); }

bool unset(py::handle value) { return !truth(value); }

std::pair<py::str, py::str> split_address(py::handle text, const py::str &default_scheme) {
    py::str stripped = py::str(text).attr("strip")();
    py::str scheme = default_scheme;
    py::str address = stripped;
    if (stripped.attr("__contains__")("://").cast<bool>()) {
        py::list parts = stripped.attr("split")("://", 1);
        scheme = parts[0];
        address = parts[1];
    }
    address = address.attr("rstrip")("/");
    if (py::len(address) == 0 || py::len(scheme) == 0) {
        throw py::value_error("Corvane URL is invalid.");
    }
    return {scheme, address};
}

// The path must bring its own leading slash, as none is inserted after the server.
py::str api_url(const std::string &path) {
    py::object s = settings();
    py::object server = s.attr("CORVANE_API_SERVER_URL");
    if (unset(server)) throw py::value_error("Corvane URL is not set.");
    return py::str("{}://{}{}").format(s.attr("CORVANE_API_PROTOCOL"), server, path);
}

py::str chosen_workspace_segment() {
    py::object workspace = settings().attr("CORVANE_WORKSPACE_ID");
    if (unset(workspace)) throw py::value_error("No workspace is chosen.");
    return path_segment(py::str(workspace));
}

py::str id_text(const char *parameter, py::handle value) {
    if (PyUnicode_Check(value.ptr())) return py::str(value);
    // bool is a subclass of int, so without this exclusion True would become the id "True".
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return py::str(value);
    raise_argument_type(parameter, "str|int", value);
}

py::str path_segment(py::handle text) {
    // By default quote leaves "/" alone; the empty safe set turns "a/b" into "a%2Fb", keeping it
    // one segment.
    return import_attr("urllib.parse", "quote")(text, py::arg("safe") = "");
}

py::dict get_object(const py::str &url) {
    py::object answer = api_client().attr("get")(url).attr("json")();
    return py::reinterpret_borrow<py::dict>(exact_dict(answer));
}

py::object record(py::handle kind, py::handle object) {
    exact_dict(object);
    // Each key becomes a keyword argument, so kind must accept every key in the object.
    return kind(**py::reinterpret_borrow<py::dict>(object));
}

py::list records(py::handle kind, py::handle answer, const char *key) {
    exact_dict(answer);
    // A missing key yields an empty list, but a key holding null yields None and raises below.
    py::object entries = py::reinterpret_borrow<py::dict>(answer).attr("get")(key, py::list());
    if (!PyList_CheckExact(entries.ptr())) raise_expected("list", entries);
    py::list result;
    for (py::handle entry : entries) result.append(record(kind, entry));
    return result;
}

}  // namespace corvane
}  // namespace plexa
