// Conversions of a pipeline model (zorv_plexa_core.misc.models.ZORVPlexaPipelineModel)
// from and to the exchange formats: the product's own JSON format, Kubeflow
// Pipelines (Argo Workflow v1) YAML, a Python script and an nbformat 4.5 notebook.
//
// Kubeflow Pipelines YAML is read and written with the classes of kfp_yaml.hpp.
// Error texts quote at most 200 characters of a value from a document.
//
// Every conversion pauses the cyclic garbage collector while it builds (see
// collector_pause.hpp) and checks the graph first: a repeated component id, a parent id
// that names no component or a cycle is a ValueError.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// Annotation of the Workflow's metadata that carries the package requirements (JSON text).
constexpr const char *PYTHON_PACKAGES_ANNOTATION = "python_packages";

// A new model of class `cls` from the parsed JSON of the own format.
py::object pipeline_from_own(py::handle cls, py::handle doc);
// A new model of class `cls` from Kubeflow Pipelines YAML text.
py::object pipeline_from_kfp(py::handle cls, py::handle yaml_str);

// The own format: {"parameters"?, "requirements"?, "components": [...]}.
py::dict pipeline_to_own(py::handle pipeline);
// An nbformat 4.5 notebook as plain dictionaries.
py::dict pipeline_to_ipynb(py::handle pipeline);
// A script: the parameters, then the components in dependency order.
py::str pipeline_to_python(py::handle pipeline);
// A Workflow whose every component runs `python -c <code>` in `docker_image`.
py::str pipeline_to_kfp(py::handle pipeline, py::handle docker_image);

}  // namespace plexa
