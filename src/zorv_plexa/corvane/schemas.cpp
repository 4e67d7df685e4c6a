// Platform records: whatever fields a platform JSON object carries, kept as one
// dictionary and also offered as attributes (taken once, when the record is built).
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Defines the record classes that wrap the platform's JSON objects. BaseInfo holds all behaviour:
// its constructor copies the keyword fields into one dictionary and mirrors them as attributes,
// and its accessors read that dictionary. The module then walks the table of names and docs and
// makes an empty subclass of BaseInfo for each entry, so a new kind of record needs only a new
// table row.
struct Kind {
    const char *name;
    const char *doc;
};

const Kind KINDS[] = {
    {"TokenInfo", "Authentication token information."},
    {"UserInfo", "User profile information."},
    {"WorkspaceInfo", "Workspace information."},
    {"ProjectInfo", "Project information."},
    {"DatasetInfo", "Dataset information."},
    {"DatasetVersionInfo", "Dataset version information."},
    {"ModelRegistryInfo", "Model registry information."},
};

}  // namespace

PYBIND11_MODULE(schemas, m) {
    m.doc() = "Records of the Corvane platform's answers.";

    py::object object_type = plexa::import_attr("builtins", "object");
    py::object base_obj = plexa::make_class(
        m, "BaseInfo", py::make_tuple(object_type),
        "A platform record: its fields as one dictionary and, as set at construction, as "
        "attributes.");
    py::handle base = base_obj;

    // The error names the class of the actual instance, so a positional argument to ProjectInfo is
    // reported as "ProjectInfo()", not "BaseInfo()".
    plexa::def_method(base, "__init__", [](py::object self, py::args positional, py::kwargs fields) {
        if (py::len(positional) != 0) {
            throw py::type_error(py::str("{}() takes keyword arguments only")
                                     .format(py::type::handle_of(self).attr("__name__"))
                                     .cast<std::string>());
        }
        // A dictionary of the record's own: the caller's mapping is not shared.
        py::dict own = py::reinterpret_steal<py::dict>(PyDict_Copy(fields.ptr()));
        py::setattr(self, "_kwargs", own);
        // From here on the two views are separate: a change to the dictionary returned by to_dict
        // shows up in get, but not in the attributes.
        for (auto item : own) py::setattr(self, item.first, item.second);
    });

    plexa::def_property(
        base, "kwargs", [](py::object self) { return self.attr("_kwargs"); },
        "The record's fields (the stored dictionary itself).");

    plexa::def_method(
        base, "to_dict", [](py::object self) { return self.attr("_kwargs"); },
        "The record's fields (the stored dictionary itself, not a copy).");

    plexa::def_method(
        base, "get",
        [](py::object self, py::object key, py::object default_value) -> py::object {
            // An exact check: a subclass of str is refused as well.
            if (!PyUnicode_CheckExact(key.ptr())) plexa::raise_argument_type("key", "str", key);
            py::object fields = self.attr("_kwargs");
            // The result is a borrowed reference, and null means either absent or failed, hence
            // the separate error check below. A field stored as None counts as found, so None is
            // returned and not the default.
            PyObject *found = PyDict_GetItemWithError(fields.ptr(), key.ptr());
            if (found) return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
            return default_value;
        },
        py::arg("key"), py::arg("default") = py::none(),
        "The field `key`, else `default`.");

    m.attr("BaseInfo") = base_obj;
    for (const Kind &kind : KINDS) {
        m.attr(kind.name) = plexa::make_class(m, kind.name, py::make_tuple(base_obj), kind.doc);
    }
}
