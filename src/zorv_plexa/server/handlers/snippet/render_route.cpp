// Snippet rendering: one snippet's template (<snippets_dir>/<category>/
// <snippet_id>/snippet.jinja) rendered with the values the front end posts for
// its parameters.
//
// Templates are rendered in Jinja2's sandbox: the catalogue may be a shared
// folder and the render runs inside the server, so a template may not reach
// Python internals (`''.__class__`). Any such access fails the render.
//
// Templates put values into code through `tojson`. Its JSON text is written so
// that Python reads each string in it as the same text: non-ASCII characters
// stand as themselves (JSON's escape of a character beyond U+FFFF is a
// surrogate pair, which Python reads as two characters), and what is not
// printable is escaped.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.snippet.render_route";
constexpr const char *TEMPLATE_FILE = "snippet.jinja";
constexpr const char *INVALID_JSON = "Invalid JSON request body.";
constexpr const char *NOT_FOUND = "Snippet template not found.";
constexpr const char *RENDER_FAILED = "Failed to generate snippet code.";

// Whether `name` names one directory entry: not empty, not "." or "..", and no
// "/", "\" or NUL in it. Anything else could lead the path out of the catalogue.
bool single_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length == 0 || name.equal(py::str(".")) || name.equal(py::str(".."))) return false;
    for (Py_UCS4 bad : {Py_UCS4('/'), Py_UCS4('\\'), Py_UCS4('\0')}) {
        Py_ssize_t at = PyUnicode_FindChar(name.ptr(), bad, 0, length, 1);
        if (at == -2) throw py::error_already_set();
        if (at != -1) return false;
    }
    return true;
}

py::str decode_utf8(const py::bytes &raw) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw py::error_already_set();
    PyObject *text = PyUnicode_DecodeUTF8(data, size, "strict");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Whether json.dumps(ensure_ascii=False) leaves `c` raw although it must not
// stand raw in code: a character that is not printable (as Python's repr
// judges it: controls, format characters, separators, spaces other than " ",
// lone surrogates, private and unassigned code points). Among them are the line
// ends that str.splitlines knows beyond ASCII (U+0085, U+2028, U+2029): IPython
// splits a cell's text on them, so a raw one would start a new line in a comment
// or in front of a magic. JSON has no escape but a surrogate pair for a
// character beyond U+FFFF, so such a character stays raw (Python reads it as
// written). json.dumps escapes the ASCII controls itself, but not DEL.
bool escaped_in_code(Py_UCS4 c) { return c >= 0x7f && c <= 0xffff && !Py_UNICODE_ISPRINTABLE(c); }

// `json.dumps(value, **kwargs)` with non-ASCII characters as themselves
// (ensure_ascii is always false) and every character of `escaped_in_code`
// written as a \uXXXX escape, which JSON and Python both read as that character.
// Outside its strings JSON text holds nothing but printable ASCII and the line
// ends of `indent`, so only characters inside strings change.
py::str python_safe_dumps(py::handle value, const py::kwargs &kwargs) {
    py::dict options(kwargs);
    options["ensure_ascii"] = false;
    py::str text = import_attr("json", "dumps")(value, **options);
    PyObject *raw = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    int kind = PyUnicode_KIND(raw);
    const void *data = PyUnicode_DATA(raw);
    Py_ssize_t first = 0;
    while (first < length && !escaped_in_code(PyUnicode_READ(kind, data, first))) ++first;
    if (first == length) return text;  // the usual case: nothing to escape

    static const char hex[] = "0123456789abcdef";
    std::u32string out;
    out.reserve(static_cast<size_t>(length) + 16);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!escaped_in_code(c)) {
            out.push_back(c);
            continue;
        }
        out += U"\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(static_cast<char32_t>(hex[(c >> shift) & 0xf]));
    }
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                 static_cast<Py_ssize_t>(out.size()));
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(result);
}

py::dict message(const py::object &text) {
    py::dict body;
    body["message"] = text;
    return body;
}

}  // namespace

PYBIND11_MODULE(render_route, m) {
    m.doc() = "Snippet rendering endpoint.";
    py::object schema = py::module_::import("zorv_plexa.server.misc.models.fragment_schema");
    m.attr("SnippetCodeRequestModel") = schema.attr("SnippetCodeRequestModel");
    m.attr("SnippetCodeResponseModel") = schema.attr("SnippetCodeResponseModel");
    m.attr("get_settings") = import_attr("zorv_plexa.server.misc.settings", "get_settings");
    py::object sandbox = import_attr("jinja2.sandbox", "SandboxedEnvironment");
    m.attr("SandboxedEnvironment") = sandbox;
    // Module globals are looked up at every call, as a Python module's would be:
    // the methods import the module by name (holding no reference to it).

    m.def("python_safe_dumps", &python_safe_dumps, py::arg("obj"),
          "json.dumps(obj, **kwargs), its strings also Python string literals of the same text: "
          "characters that are not printable (lone surrogates included) as \\u escapes, "
          "everything else (non-ASCII too) as itself.");

    // Jinja2's sandbox with its default options, except that an unsafe attribute
    // fails at once (the stock sandbox prints it as empty text and fails only
    // when it is used further), and that `tojson` writes with `python_safe_dumps`.
    // `tojson` still escapes < > & and ' after that, so a value put inside a
    // quoted string cannot end it.
    py::object environment = plexa::make_class(
        m, "SnippetTemplateEnvironment", py::make_tuple(sandbox),
        "The sandboxed Jinja2 environment snippet templates are rendered in.");
    py::handle environment_class = environment;
    plexa::def_method(environment, "__init__",
                      [environment_class](py::object self, py::args args, py::kwargs kwargs) {
                          py::module_ module = py::module_::import(MODULE);
                          plexa::super_attr(environment_class, self, "__init__")(*args, **kwargs);
                          // Environment.__init__ gave the instance its own copy of the policies.
                          self.attr("policies")["json.dumps_function"] = module.attr("python_safe_dumps");
                      });
    plexa::def_method(
        environment, "unsafe_undefined",
        [](py::object self, py::object obj, py::object attribute) -> py::object {
            py::str text = py::str("access to attribute {!r} of {!r} object is unsafe.")
                               .format(attribute, py::type::of(obj).attr("__name__"));
            plexa::raise(import_attr("jinja2.exceptions", "SecurityError"), text);
        },
        py::arg("obj"), py::arg("attribute"));
    m.attr("SnippetTemplateEnvironment") = environment;

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(m, "SnippetRenderRoute", py::make_tuple(api_handler),
                                       "Handler for generating snippet code.");

    plexa::def_authenticated(cls, "post", [](py::object self) {
        py::module_ module = py::module_::import(MODULE);
        int status = 200;
        py::object result;
        // Which answer an error gives: invalid JSON, then the value-error family
        // (its own text), then anything else.
        auto answer_error = [&](py::error_already_set &e) {
            if (e.matches(import_attr("json", "JSONDecodeError"))) {
                status = 400;
                result = message(py::str(INVALID_JSON));
            } else if (e.matches(PyExc_ValueError)) {
                status = 400;
                result = message(py::str(e.value()));
            } else if (e.matches(PyExc_Exception)) {
                status = 500;
                result = message(py::str(RENDER_FAILED));
            } else {
                throw;
            }
        };
        try {
            try {
                py::bytes raw = self.attr("request").attr("body");
                py::object value = import_attr("json", "loads")(decode_utf8(raw));
                if (!PyDict_Check(value.ptr())) {
                    throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                                         Py_TYPE(value.ptr())->tp_name);
                }
                py::object request = module.attr("SnippetCodeRequestModel")(
                    **py::reinterpret_borrow<py::dict>(value));
                py::object settings = module.attr("get_settings")();
                py::object root = import_attr("pathlib", "Path")(settings.attr("snippets_dir"));
                py::object category = request.attr("category");
                py::object snippet_id = request.attr("snippet_id");
                py::object template_file = py::none();
                if (single_name(category) && single_name(snippet_id)) {
                    template_file = root.attr("joinpath")(category, snippet_id, TEMPLATE_FILE);
                }
                if (template_file.is_none() || !py::bool_(template_file.attr("exists")())) {
                    status = 404;
                    result = message(py::str(NOT_FOUND));
                } else {
                    py::object code = self.attr("_render_template")(
                        template_file, request.attr("parameters"));
                    result = module.attr("SnippetCodeResponseModel")(py::arg("code") = code)
                                 .attr("model_dump")();
                }
            } catch (py::builtin_exception &e) {
                // Errors raised in C++ take the same road as Python's own.
                e.set_error();
                throw py::error_already_set();
            }
        } catch (py::error_already_set &e) {
            answer_error(e);
        } catch (std::exception &) {
            status = 500;
            result = message(py::str(RENDER_FAILED));
        }
        plexa::finish_json(self, status, result);
    });

    plexa::def_static(
        cls, "_render_template",
        [](py::object template_file, py::object parameters) -> py::str {
            py::module_ module = py::module_::import(MODULE);
            // Text mode: line ends come out as "\n".
            py::object text = import_attr("pathlib", "Path")(template_file)
                                  .attr("read_text")(py::arg("encoding") = "utf-8");
            py::object environment = module.attr("SnippetTemplateEnvironment")();
            py::object compiled = environment.attr("from_string")(text);
            // One mapping rather than keywords: a parameter may be called "self".
            py::dict variables(parameters);
            return py::str(compiled.attr("render")(variables));
        },
        py::arg("template_file"), py::arg("parameters"));

    m.attr("SnippetRenderRoute") = cls;
}
