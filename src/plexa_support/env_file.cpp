#include "plexa/env_file.hpp"

#include "plexa/class_layer.hpp"

namespace plexa {

namespace {
const char *const NO_SEPARATOR = "need more than 1 value to unpack";
}  // namespace

py::str platform_env_path() {
    py::object path_cls = import_attr("pathlib", "Path");
    py::object home = path_cls.attr("home")();
    return py::str(path_cls(home.attr("anchor"), "corvane", "secret.env"));
}

bool path_exists(py::handle path) {
    return import_attr("os.path", "exists")(path).cast<bool>();
}

py::dict read_env_file(py::handle path) {
    // Text mode with universal newlines: LF, CRLF and CR end a line and each
    // arrives as one "\n". (str.splitlines would also cut at form feed, \x85,
    // U+2028 and others, which are part of a value here.)
    py::object file = import_attr("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
    py::object lines;
    try {
        lines = file.attr("readlines")();
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set &) {
            // The reading error is the one to report.
        }
        throw;
    }
    file.attr("close")();

    py::dict mapping;
    py::str line_end("\n");
    py::str separator("=");
    for (py::handle item : lines) {
        py::str line = py::reinterpret_borrow<py::str>(item);
        if (line.attr("endswith")(line_end).cast<bool>()) {
            line = line[py::slice(0, py::len(line) - 1, 1)];
        }
        if (py::len(line) == 0) continue;
        py::tuple parts = line.attr("partition")(separator);
        if (py::len(parts[1]) == 0) raise(PyExc_ValueError, NO_SEPARATOR);
        mapping[parts[0]] = parts[2];
    }
    return mapping;
}

}  // namespace plexa
