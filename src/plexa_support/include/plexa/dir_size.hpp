// The size of a directory tree: the bytes of the regular files below it.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// Bytes held by the regular files below the directory `path` (text), links
// followed; each directory (by device and inode) is walked once per call, so a
// link to one already walked, a cycle included, adds nothing.
// OSError naming the path that failed (a missing folder, a file that vanished
// during the walk), RecursionError past 256 nested directories; the walk runs
// with the GIL released.
py::object get_dir_size(py::object path);

}  // namespace plexa
