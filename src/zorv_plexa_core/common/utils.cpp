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

    m.def(
        "format_with_isort",
        [](py::str code) { return import_attr("isort", "code")(code); }, py::arg("code"),
        "Sort the imports of a cell's source with isort.");
    m.def(
        "format_with_black",
        [](py::str code) {
            py::object mode = import_attr("black", "Mode")();
            return import_attr("black", "format_str")(code, py::arg("mode") = mode);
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
