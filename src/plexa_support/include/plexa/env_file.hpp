// The platform environment file: lines of KEY=VALUE that the platform puts on
// every machine it runs a notebook server on.
#pragma once

#include <pybind11/pybind11.h>


namespace plexa {
namespace py = pybind11;

// Where the file lies: the root of the home directory's path, then
// "corvane/secret.env" (on a POSIX host always /corvane/secret.env). Built anew
// at each call; raises when the home directory cannot be determined.
py::str platform_env_path();

// Whether anything at all lies at `path` (os.path.exists: a directory counts).
bool path_exists(py::handle path);

// Reads the file as UTF-8 text through Python's `open`, so the operating-system
// and decoding errors raised are the host's own. Lines end at LF, CRLF or a lone
// CR; only the line end is removed (blanks, quotes and a byte-order mark stay).
// Empty lines are skipped; every other line is split at its first "=" into key
// and value, neither trimmed. A later line of the same key replaces the value and
// keeps the first line's place. A non-empty line without "=" raises ValueError
// "need more than 1 value to unpack", and no partial mapping is returned.
py::dict read_env_file(py::handle path);

}  // namespace plexa
