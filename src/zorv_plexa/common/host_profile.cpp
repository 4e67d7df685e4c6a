// The host the extension runs on: operating system, architecture, interpreter
// version and whether the interpreter is one the desktop application installed.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <regex>
#include <string>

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

bool full_match(const std::string &path, const char *pattern) {
    return std::regex_match(path, std::regex(pattern, std::regex::ECMAScript));
}

std::string product_type(const std::string &os, const std::string &executable) {
    const char *old_pattern = nullptr;
    const char *new_pattern = nullptr;
    if (os == "mac") {
        old_pattern = REGEX_MAC_EXECUTABLE_OLD;
        new_pattern = REGEX_MAC_EXECUTABLE_NEW;
    } else if (os == "windows") {
        old_pattern = REGEX_WIN_EXECUTABLE_OLD;
        new_pattern = REGEX_WIN_EXECUTABLE_NEW;
    } else if (os == "linux") {
        old_pattern = REGEX_LINUX_EXECUTABLE_OLD;
        new_pattern = REGEX_LINUX_EXECUTABLE_NEW;
    } else {
        return "whl";
    }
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
    plexa::def_method(cls, "__init__", [](py::object self) {
        std::string os = plexa::import_attr("platform", "system")().cast<std::string>();
        std::transform(os.begin(), os.end(), os.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (os == "darwin") os = "mac";
        std::string arch =
            plexa::import_attr("platform", "uname")().attr("machine").cast<std::string>();
        if (arch == "AMD64") arch = "x86_64";
        py::object info = plexa::import_attr("sys", "version_info");
        std::string py_version = py::str(info.attr("major")).cast<std::string>() + "." +
                                 py::str(info.attr("minor")).cast<std::string>();
        py::object executable = plexa::import_attr("sys", "executable");
        std::string path = executable.is_none() ? "" : executable.cast<std::string>();
        self.attr("_os") = os;
        self.attr("_arch") = arch;
        self.attr("_py_version") = py_version;
        self.attr("_product_type") = product_type(os, path);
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
