// Abstract members of classes made with `make_class` and `abc.ABC` among their bases.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// An abstract method without a body, to be put into the namespace given to
// `make_class`: ABCMeta reads `__isabstractmethod__` of the namespace entries
// when it creates the class, so the class cannot be instantiated until a
// subclass overrides `name`. Called anyway (through super()), it raises
// NotImplementedError.
py::object abstract_hook(const py::module_ &m, const char *name, const char *doc = nullptr);

}  // namespace plexa
