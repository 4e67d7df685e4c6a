// The reader and the writer of Kubeflow Pipelines YAML, as PyYAML Loader and
// Dumper classes.
//
// The reader is PyYAML's safe reader (LibYAML's parser when the library has it:
// it builds plain mappings, sequences and scalars only, and no tag makes it create
// an object or run code) with two changes:
//
// - Plain scalars follow YAML 1.2's core rules: null, true/false, integers
//   (decimal, 0o octal, 0x hexadecimal) and finite floats become those values;
//   every other plain scalar (dates and timestamps, yes/no/on/off, 1:30, .nan,
//   .inf, 1_000, a float that overflows) stays the text as written. The standard
//   tags binary, timestamp, set, omap and pairs are read as what they tag: a
//   scalar as its text, a sequence as a list, a mapping as a dict. So every value
//   read can be written as JSON. Merge keys ("<<") still merge.
// - A document whose aliases expand it beyond a bound proportional to its own size
//   is refused before anything is built (ValueError "excessive aliasing: ..."),
//   as is one whose alias refers to a collection that contains it.
//
// The writer is PyYAML's safe writer that quotes every text that either YAML 1.1
// or 1.2 would read as something else, so what it writes reads back the same
// with this reader and with YAML 1.1 readers.
#pragma once

#include <pybind11/pybind11.h>

namespace plexa {
namespace py = pybind11;

// A new reader class "KfpYamlLoader" and writer class "KfpYamlDumper" in module `m`.
py::object make_kfp_yaml_loader(const py::module_ &m);
py::object make_kfp_yaml_dumper(const py::module_ &m);

// The reader and writer that the core package's models module holds, which the
// pipeline conversions use.
py::object kfp_yaml_loader();
py::object kfp_yaml_dumper();

}  // namespace plexa
