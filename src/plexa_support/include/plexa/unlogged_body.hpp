// Reading a JSON request body that carries a secret (a password). The host's
// get_json_body writes a body that is not JSON to its debug log in full; this reads it
// the same way and answers the same, but writes no part of it anywhere.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// The handler's request body as decoded JSON: None for an empty body; a body that is
// not UTF-8 raises UnicodeDecodeError (whose text holds one byte at most), one that is
// not JSON tornado.web.HTTPError 400 "Invalid JSON in body of request".
py::object unlogged_json_body(py::handle handler);

}  // namespace plexa
