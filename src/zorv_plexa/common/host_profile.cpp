// The host the extension runs on: operating system, architecture, interpreter
// version and whether the interpreter is one the desktop application installed.
#include <pybind11/pybind11.h>


#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Interpreter locations of the desktop application, matched against the whole
// executable path.
constexpr const char *REGEX_MAC_EXECUTABLE_OLD =
    R"re((/Users/[a-zA-Z0-9_]+)?/Applications/Plexa\.app/Contents/Resources/zorv-plexa-venv/bin/python)re";
constexpr const char *REGEX_MAC_EXECUTABLE_NEW =
    R"re(/Users/[a-zA-Z0-9_]+/Library/Plexa/miniconda3/bin/python)re";
constexpr const char *REGEX_WIN_EXECUTABLE_OLD =
    R"re([A-Z]:\\(Users\\[a-zA-Z0-9_]+\\)?Plexa\\resources\\zorv-plexa-venv\\Scripts\\python\.exe)re";
constexpr const char *REGEX_WIN_EXECUTABLE_NEW =
    R"re([A-Z]:\\Users\\[a-zA-Z0-9_]+\\AppData\\Roaming\\Plexa\\miniconda3\\python\.exe)re";
constexpr const char *REGEX_LINUX_EXECUTABLE_OLD =
    R"re(/opt/Plexa/resources/zorv-plexa-venv/bin/python)re";
constexpr const char *REGEX_LINUX_EXECUTABLE_NEW =
    R"re(/home/[a-zA-Z0-9_]+/\.config/Plexa/miniconda3/bin/python)re";

// Matched with Python's re on the path as Python holds it: an interpreter path
// with bytes that are not UTF-8 (kept as surrogate escapes) is still a text
// that the patterns can be tried on; it simply matches none of them.
bool full_match(py::handle path, const char *pattern) {
    return !plexa::import_attr("re", "fullmatch")(pattern, path).is_none();
}

const char *product_type(const py::str &os, py::handle executable) {
    const char *old_pattern = nullptr;
    const char *new_pattern = nullptr;
    if (os.equal(py::str("mac"))) {
        old_pattern = REGEX_MAC_EXECUTABLE_OLD;
        new_pattern = REGEX_MAC_EXECUTABLE_NEW;
    } else if (os.equal(py::str("windows"))) {
        old_pattern = REGEX_WIN_EXECUTABLE_OLD;
        new_pattern = REGEX_WIN_EXECUTABLE_NEW;
    } else if (os.equal(py::str("linux"))) {
        old_pattern = REGEX_LINUX_EXECUTABLE_OLD;
        new_pattern = REGEX_LINUX_EXECUTABLE_NEW;
    } else {
        return "whl";
    }
    if (!PyUnicode_Check(executable.ptr())) return "whl";
    if (full_match(executable, old_pattern) || full_match(executable, new_pattern)) return "desktop";
    return "whl";
}

}  // namespace

PYBIND11_MODULE(host_profile, m) {
    m.doc() = "Facts of the host: OS, architecture, interpreter version and product type.";
    m.attr("REGEX_MAC_EXECUTABLE_OLD") = REGEX_MAC_EXECUTABLE_OLD;
    m.attr("REGEX_MAC_EXECUTABLE_NEW") = REGEX_MAC_EXECUTABLE_NEW;
    m.attr("REGEX_WIN_EXECUTABLE_OLD") = REGEX_WIN_EXECUTABLE_OLD;
    m.attr("REGEX_WIN_EXECUTABLE_NEW") = REGEX_WIN_EXECUTABLE_NEW;
    m.attr("REGEX_LINUX_EXECUTABLE_OLD") = REGEX_LINUX_EXECUTABLE_OLD;
    m.attr("REGEX_LINUX_EXECUTABLE_NEW") = REGEX_LINUX_EXECUTABLE_NEW;

    py::object cls = plexa::make_class(m, "HostProfile",
                                       py::make_tuple(plexa::import_attr("builtins", "object")),
                                       "Operating system, architecture, interpreter version and "
                                       "product type of the running host.");

    // Probes the host anew at every construction; platform and sys are read now,
    // so whoever patched them is heard.
    // The values stay Python text throughout: names and paths need not be UTF-8
    // (a path keeps undecodable bytes as surrogate escapes), and the system name
    // is lower-cased as str.lower does, beyond ASCII.
    plexa::def_method(cls, "__init__", [](py::object self) {
        py::str os = py::str(plexa::import_attr("platform", "system")()).attr("lower")();
        if (os.equal(py::str("darwin"))) os = py::str("mac");
        py::object arch = plexa::import_attr("platform", "uname")().attr("machine");
        if (arch.equal(py::str("AMD64"))) arch = py::str("x86_64");
        py::object info = plexa::import_attr("sys", "version_info");
        py::str py_version = py::str("{}.{}").format(info.attr("major"), info.attr("minor"));
        py::object executable = plexa::import_attr("sys", "executable");
        self.attr("_os") = os;
        self.attr("_arch") = arch;
        self.attr("_py_version") = py_version;
        self.attr("_product_type") = product_type(os, executable);
    });

    plexa::def_property(cls, "os", [](py::object self) { return self.attr("_os"); },
                        "Operating system: \"mac\", \"windows\", \"linux\" or another, lower-cased.");
    plexa::def_property(cls, "arch", [](py::object self) { return self.attr("_arch"); },
                        "Machine architecture (\"AMD64\" given as \"x86_64\").");
    plexa::def_property(cls, "py_version", [](py::object self) { return self.attr("_py_version"); },
                        "Interpreter version as \"<major>.<minor>\".");
    plexa::def_property(cls, "product_type",
                        [](py::object self) { return self.attr("_product_type"); },
                        "\"desktop\" inside the desktop application's interpreter, else \"whl\".");

    // dict(profile) gives os, arch, py_version, product_type in this order.
    plexa::def_method(cls, "__iter__", [](py::object self) {
        py::list pairs;
        for (const char *key : {"os", "arch", "py_version", "product_type"}) {
            pairs.append(py::make_tuple(key, self.attr(key)));
        }
        return pairs.attr("__iter__")();
    });
    m.attr("HostProfile") = cls;
}
