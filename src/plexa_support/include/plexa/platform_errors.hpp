// The platform error mapping: how the platform endpoints turn a failed call of
// the platform client into an answer.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

namespace plexa {
namespace py = pybind11;

// A mapped failure: the answer's status (an http.HTTPStatus member) and its
// one-key body {answer key: text}.
struct PlatformFailure {
    py::object status;
    py::dict body;
};

// Refinement of the request-error clause: gets the status and text that
// parse_corvane_exception found, returns the text to answer (the status stays).
// Whatever it raises is not caught by the mapping.
using PlatformRefinement = std::function<py::object(const py::object &status, const py::object &text)>;

// Runs `call` under the mapping. Clauses, tried in this order:
// 1. requests.exceptions.ConnectionError: 502, "Corvane URL is invalid.";
// 2. any other requests.exceptions.RequestException: the (status, text) of
//    parse_corvane_exception(error_str=str(exc)), the text passed through `refine` if given;
// 3. any other Exception (C++ errors thrown inside `call` included, e.g. a
//    py::type_error "Expected list, got tuple"): 500 and the exception's text.
// Returns nothing when `call` returned normally. BaseExceptions that are not
// Exceptions (KeyboardInterrupt, SystemExit) pass through.
std::optional<PlatformFailure> guard_platform_call(const char *answer_key,
                                                   const std::function<void()> &call,
                                                   const PlatformRefinement &refine = nullptr);

// For request methods: when `failure` holds a failure, answer it through the
// handler's own `_finish_with_result(status_code=..., result=...)` and return true.
bool answer_platform_failure(py::handle self, const std::optional<PlatformFailure> &failure);

}  // namespace plexa
