// What the modules of the Corvane platform client share: the settings object,
// the platform address, the records built from decoded answers, id checks.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace plexa {
namespace corvane {
namespace py = pybind11;

// The settings object of zorv_plexa.corvane.settings, as it is now.
py::object settings();

// The client object of zorv_plexa.corvane.api_client (its `get` and `post`).
py::object api_client();

// True when `value` is None or an empty text (or anything else false).
bool unset(py::handle value);

// A platform address as typed ("https://host:port/", "host:port") split into scheme
// (`default_scheme` when it names none) and address; blanks around it and "/" at its
// end dropped. ValueError "Corvane URL is invalid." when either part is empty.
std::pair<py::str, py::str> split_address(py::handle text, const py::str &default_scheme);

// "<CORVANE_API_PROTOCOL>://<CORVANE_API_SERVER_URL><path>"; ValueError
// "Corvane URL is not set." without an address.
py::str api_url(const std::string &path);

// CORVANE_WORKSPACE_ID as a URL path segment; ValueError "No workspace is chosen." without one.
py::str chosen_workspace_segment();

// An id given to a setter (text, or an integer other than bool) as text; otherwise
// TypeError "Argument '<parameter>' has incorrect type (expected str|int, got <type>)".
py::str id_text(const char *parameter, py::handle value);

// `text` quoted as one URL path segment ("/" and every other reserved character escaped).
py::str path_segment(py::handle text);

// GET `url` through the client and decode the answer, which must be a JSON object.
py::dict get_object(const py::str &url);

// A record of `kind` built from a decoded JSON object (exactly a dict, else TypeError).
py::object record(py::handle kind, py::handle object);

// The records of `kind` listed under `key` of a decoded answer: the answer must be an
// object, the value a list (missing: empty), each entry an object.
py::list records(py::handle kind, py::handle answer, const char *key);

}  // namespace corvane
}  // namespace plexa
