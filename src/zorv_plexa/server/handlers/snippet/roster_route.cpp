// Snippet listing: the whole code-snippet catalogue, grouped by category, read
// afresh from disk at every request.
//
// <snippets_dir>/<category>/<snippet_id>/snippet.json; entries of each level in
// ascending order of their names (code point by code point), links to
// directories followed. A snippet whose definition is no valid JSON object of
// the definition's form is left out, and so is a category left with no snippet.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.snippet.roster_route";
constexpr const char *LOAD_FAILED = "Failed to load snippet list.";
constexpr const char *DEFINITION_FILE = "snippet.json";

// The entries of a directory, sorted by path.
py::list sorted_entries(const py::object &directory) {
    return import_attr("builtins", "sorted")(directory.attr("iterdir")());
}

// The JSON value of a definition file, decoded as strict UTF-8. A file that is
// not UTF-8 or not JSON raises an error of the value-error family.
py::object read_json(const py::object &path) {
    py::bytes raw = path.attr("read_bytes")();
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw py::error_already_set();
    PyObject *text = PyUnicode_DecodeUTF8(data, size, "strict");
    if (text == nullptr) throw py::error_already_set();
    return import_attr("json", "loads")(py::reinterpret_steal<py::str>(text));
}

}  // namespace

PYBIND11_MODULE(roster_route, m) {
    m.doc() = "Snippet listing endpoint.";
    py::object schema = py::module_::import("zorv_plexa.server.misc.models.fragment_schema");
    for (const char *name : {"FragmentSchema", "SnippetCategoryModel", "SnippetDefinitionModel",
                             "SnippetListResponseModel"}) {
        m.attr(name) = schema.attr(name);
    }
    m.attr("get_settings") = import_attr("zorv_plexa.server.misc.settings", "get_settings");
    // Module globals are looked up at every call, as a Python module's would be:
    // the methods import the module by name (holding no reference to it).

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(m, "SnippetRosterRoute", py::make_tuple(api_handler),
                                       "Handler for listing snippets by category.");

    plexa::def_authenticated(cls, "get", [](py::object self) {
        py::module_ module = py::module_::import(MODULE);
        int status = 200;
        py::object result;
        bool failed = false;
        try {
            py::object settings = module.attr("get_settings")();
            py::object root = import_attr("pathlib", "Path")(settings.attr("snippets_dir"));
            py::list categories;
            if (py::bool_(root.attr("exists")())) categories = self.attr("_load_categories")(root);
            result = module.attr("SnippetListResponseModel")(py::arg("categories") = categories)
                         .attr("model_dump")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed = true;
        } catch (std::exception &) {
            // C++ errors (pybind11's own included) belong to the same family.
            failed = true;
        }
        if (failed) {
            // No detail of the error, and no partial list.
            status = 500;
            py::dict message;
            message["message"] = LOAD_FAILED;
            result = message;
        }
        plexa::finish_json(self, status, result);
    });

    plexa::def_method(
        cls, "_load_categories",
        [](py::object self, py::object snippets_dir) {
            py::module_ module = py::module_::import(MODULE);
            py::list categories;
            py::object root = import_attr("pathlib", "Path")(snippets_dir);
            for (py::handle entry : sorted_entries(root)) {
                if (!py::bool_(entry.attr("is_dir")())) continue;
                py::object name = entry.attr("name");
                py::list snippets = self.attr("_load_snippets")(entry, name);
                if (py::len(snippets) == 0) continue;
                categories.append(module.attr("SnippetCategoryModel")(
                    py::arg("name") = name, py::arg("snippets") = snippets));
            }
            return categories;
        },
        py::arg("snippets_dir"));

    plexa::def_static(
        cls, "_load_snippets",
        [](py::object category_dir, py::object category_name) {
            py::module_ module = py::module_::import(MODULE);
            py::list snippets;
            py::object directory = import_attr("pathlib", "Path")(category_dir);
            for (py::handle entry : sorted_entries(directory)) {
                if (!py::bool_(entry.attr("is_dir")())) continue;
                py::object definition_file = entry.attr("joinpath")(DEFINITION_FILE);
                if (!py::bool_(definition_file.attr("exists")())) continue;
                try {
                    py::object value = read_json(definition_file);
                    if (PyList_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
                        continue;  // JSON, but no object: not a definition
                    }
                    if (!PyDict_Check(value.ptr())) {
                        // null, a number or a boolean: the listing fails.
                        throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                                             Py_TYPE(value.ptr())->tp_name);
                    }
                    py::object definition = module.attr("SnippetDefinitionModel")(
                        **py::reinterpret_borrow<py::dict>(value));
                    snippets.append(module.attr("FragmentSchema")(
                        py::arg("category") = category_name,
                        py::arg("snippet_id") = entry.attr("name"),
                        py::arg("display_name") = definition.attr("display_name"),
                        py::arg("description") = definition.attr("description"),
                        py::arg("parameters") = definition.attr("parameters")));
                } catch (py::error_already_set &e) {
                    // Not JSON, not UTF-8, or not of the definition's form.
                    if (e.matches(PyExc_ValueError)) continue;
                    throw;
                }
            }
            return snippets;
        },
        py::arg("category_dir"), py::arg("category_name"));

    m.attr("SnippetRosterRoute") = cls;
}
