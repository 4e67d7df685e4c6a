// Credential variables of a notebook kernel. Runs inside the kernel: the
// shell is reached through IPython's get_ipython() at every call.
//
// A credential variable is a variable of the kernel's user namespace whose
// name begins with CREDENTIAL_VAR_PREFIX. A credential directive is a line of
// cell code that begins with CREDENTIAL_DIRECTIVE_PREFIX followed by the name
// of a variable whose current value the cell needs.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

constexpr const char *CREDENTIAL_VAR_PREFIX = "plexa_credential__";
constexpr const char *CREDENTIAL_DIRECTIVE_PREFIX = "# plexa-credential: ";

// Arguments must be text; bytes and the rest are refused by name.
py::str text_argument(const py::object &value, const char *name) {
    if (!PyUnicode_Check(value.ptr())) {
        plexa::raise(PyExc_TypeError, std::string(name) + " must be str, not " +
                                          Py_TYPE(value.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::str>(value);
}

bool starts_with(const py::str &text, const py::str &prefix) {
    Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object running_shell() {
    // Not cached: the shell is whichever one runs the call.
    return plexa::import_attr("IPython", "get_ipython")();
}

}  // namespace

PYBIND11_MODULE(credential, m) {
    m.doc() = "Credential variables of a notebook kernel and the directives that name them.";
    // The module belongs inside a kernel: without IPython and ipykernel it does not load.
    m.attr("get_ipython") = plexa::import_attr("IPython", "get_ipython");
    m.attr("ZMQInteractiveShell") = plexa::import_attr("ipykernel.zmqshell", "ZMQInteractiveShell");
    m.attr("CREDENTIAL_VAR_PREFIX") = CREDENTIAL_VAR_PREFIX;
    m.attr("CREDENTIAL_DIRECTIVE_PREFIX") = CREDENTIAL_DIRECTIVE_PREFIX;

    m.def(
        "is_credential_var_name",
        [](py::object var_name) {
            return starts_with(text_argument(var_name, "var_name"), py::str(CREDENTIAL_VAR_PREFIX));
        },
        py::arg("var_name"), "Whether `var_name` begins with CREDENTIAL_VAR_PREFIX.");

    m.def(
        "inject_credential_to_user_ns",
        [](py::object var_name, py::object value) {
            py::str name = text_argument(var_name, "var_name");
            py::str text = text_argument(value, "value");
            py::dict entry;
            entry[name] = text;
            running_shell().attr("push")(entry);
        },
        py::arg("var_name"), py::arg("value"),
        "Set the variable `var_name` to `value` in the running kernel's user namespace.");

    m.def(
        "generate_credential_directive",
        [](py::object var_name) {
            py::str name = text_argument(var_name, "var_name");
            py::str directive = py::str("\n" + std::string(CREDENTIAL_DIRECTIVE_PREFIX));
            return py::str(directive + name + py::str("\n"));
        },
        py::arg("var_name"),
        "The directive naming `var_name`, between two line breaks, ready for cell code.");

    m.def(
        "get_credentials_from_code",
        [](py::object code) {
            py::str source = text_argument(code, "code");
            py::object shell = running_shell();
            py::str prefix(CREDENTIAL_DIRECTIVE_PREFIX);
            py::str nothing("");
            py::dict credentials;
            // Only "\n" ends a line: a "\r" before it stays with its line (and
            // goes with the white space after the name).
            py::list lines = py::reinterpret_steal<py::list>(
                PyUnicode_Split(source.ptr(), py::str("\n").ptr(), -1));
            if (!lines) throw py::error_already_set();
            for (py::handle line : lines) {
                py::str text = py::reinterpret_borrow<py::str>(line);
                // From the first character on: an indented line is no directive.
                if (!starts_with(text, prefix)) continue;
                py::object rest = py::reinterpret_steal<py::object>(
                    PyUnicode_Replace(text.ptr(), prefix.ptr(), nothing.ptr(), -1));
                if (!rest) throw py::error_already_set();
                py::list words = py::reinterpret_steal<py::list>(
                    PyUnicode_Split(rest.ptr(), nullptr, -1));
                if (!words) throw py::error_already_set();
                // A directive that names nothing is skipped; the others still count.
                if (words.empty()) continue;
                py::object name = words[0];
                credentials[name] = shell.attr("user_ns").attr("get")(name, nothing);
            }
            return credentials;
        },
        py::arg("code"),
        "Variable name to current value (or \"\") for every credential directive of `code`.");
}
