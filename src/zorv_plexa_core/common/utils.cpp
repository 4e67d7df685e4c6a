// Application folders and code formatting.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

PYBIND11_MODULE(utils, m) {
    m.doc() = "Application temporary folder, code formatters and small helpers.";

    // Where the application keeps temporary data (the pipelines cache lies in
    // APP_TEMP_DIRECTORY / "pipelines"). ZORV_PLEXA_TEMP_DIR moves it.
    py::object environ = import_attr("os", "environ");
    py::object Path = import_attr("pathlib", "Path");
    py::object where = environ.attr("get")("ZORV_PLEXA_TEMP_DIR");
    if (where.is_none() || py::len(where) == 0) {
        where = Path(import_attr("tempfile", "gettempdir")()) / py::str("zorv-plexa");
    }
    m.attr("APP_TEMP_DIRECTORY") = Path(where).attr("expanduser")().attr("absolute")();

    // Both formatters take any cell: a notebook cell may hold IPython syntax (line
    // and cell magics, shell escapes) or code that does not parse yet. What a
    // formatter cannot handle it leaves as it received it, so the same source
    // always gives the same text.
    m.def(
        "format_with_isort",
        [](py::str code) -> py::str {
            try {
                return import_attr("isort", "code")(code);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return code;
            }
        },
        py::arg("code"), "Sort the imports of a cell's source with isort.");
    m.def(
        "format_with_black",
        [](py::str code) -> py::str {
            py::module_ black = py::module_::import("black");
            try {
                // black's notebook-cell mode masks magics and shell escapes; it
                // reports an unchanged cell as NothingChanged.
                if (py::bool_(black.attr("jupyter_dependencies_are_installed")(py::arg("warn") = false))) {
                    py::object mode = black.attr("Mode")(py::arg("is_ipynb") = true);
                    return black.attr("format_cell")(code, py::arg("fast") = true,
                                                     py::arg("mode") = mode);
                }
                return black.attr("format_str")(code, py::arg("mode") = black.attr("Mode")());
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return code;
            }
        },
        py::kw_only(), py::arg("code"), "Lay out a cell's source with black.");
    m.def(
        "get_python_version",
        []() {
            py::object info = import_attr("sys", "version_info");
            return py::str("{}.{}").format(info.attr("major"), info.attr("minor"));
        },
        "Major and minor version of the running interpreter, e.g. \"3.10\".");
    m.def(
        "b64encode",
        [](py::str text) {
            py::bytes raw = text.attr("encode")("utf-8");
            return import_attr("base64", "b64encode")(raw).attr("decode")("ascii");
        },
        py::arg("text"), "Base64 text of the UTF-8 bytes of `text`.");
}
