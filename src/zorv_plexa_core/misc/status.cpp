// Status enumerations of pipeline components. Components carry their statuses
// as plain text equal to these members' values.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

// Creates string-valued enumerations through the functional form of Python's `Enum`, once for
// execution states and once for disk-cache states. Because `str` is mixed in, a member equals its
// plain text, so FAILED == "failed" holds without conversion. The module body binds each returned
// class under the name it passed in.
py::object text_enum(py::module_ &m, const char *name, const char *doc,
                     std::initializer_list<std::pair<const char *, const char *>> members) {
    py::list names;
    // A list of pairs keeps the declaration order, which is also the iteration order. A repeated
    // name would raise an error, while a repeated value would only make an alias of the earlier
    // member.
    for (const auto &member : members) names.append(py::make_tuple(member.first, member.second));
    py::object Enum = plexa::import_attr("enum", "Enum");
    // The functional form cannot reliably infer the defining module from native code, so it is
    // given here. Pickle looks a member's class up by this module and qualified name.
    py::object cls = Enum(name, names, py::arg("module") = m.attr("__name__"),
                          py::arg("qualname") = name, py::arg("type") = py::str().get_type());
    cls.attr("__doc__") = doc;
    // Text form is the value itself ("successful", not "ZORVPlexaComponentStatus.SUCCESSFUL").
    cls.attr("__str__") = plexa::method(cls, "__str__",
                                        [](py::object self) { return self.attr("value"); });
    return cls;
}

}  // namespace

PYBIND11_MODULE(status, m) {
    m.doc() = "Execution and disk-cache statuses of pipeline components.";
    m.attr("ZORVPlexaComponentStatus") = text_enum(
        m, "ZORVPlexaComponentStatus", "Execution status of a component.",
        {{"INVALID", "invalid"},
         {"PENDING", "pending"},
         {"RUNNING", "running"},
         {"SUCCESSFUL", "successful"},
         {"FAILED", "failed"}});
    m.attr("ZORVPlexaDiskcacheStatus") =
        text_enum(m, "ZORVPlexaDiskcacheStatus", "Whether a component's outputs are cached on disk.",
                  {{"CACHED", "cached"}, {"UNCACHED", "uncached"}});
}
