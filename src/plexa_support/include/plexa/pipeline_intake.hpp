// The POST of the pipeline intake endpoints: a document in the body becomes
// component rows or a notebook for the front end.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace plexa {
namespace py = pybind11;

// Binds into the intake module `m` the names its requests read from it:
// `b64encode`, `ZORVPlexaPipelineModel` and `BasePipelineIntakeRoute` (which it
// returns, the base of the module's class).
py::object bind_intake_names(py::module_ &m);

// Reads the JSON body of `self` (a handler with `get_json_body` and
// `_finish_with_result`): the document under `document_key`, "import_type"
// ("dag" or "ipynb", any case) and "base64_encode"; builds the pipeline model
// with `build(model_class, document)` and answers {"message", "result"}.
// `ZORVPlexaPipelineModel` and `b64encode` are read from the intake module named
// `module` at every request, so a replacement there takes effect. A missing
// document key is 400; every failure of the conversion is 500 with its message.
// A body that is not an object, a document that is neither text nor null and an
// "import_type" that is not text are type errors left to the host.
void intake_pipeline(py::handle self, const char *module, const char *document_key,
                     const std::function<py::object(py::handle, py::handle)> &build);

}  // namespace plexa
