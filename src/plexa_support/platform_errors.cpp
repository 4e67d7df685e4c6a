/*
 * Runs a step that calls the platform and turns its exceptions into a status and a one-key body
 * that a handler can send. guard_platform_call sorts the exception into a clause and builds the
 * failure from it, and answer_platform_failure sends that failure if there is one. An empty
 * optional means the step succeeded and nothing has to be answered.
 */
#include "plexa/platform_errors.hpp"

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace plexa {

namespace {

const char *const UNREACHABLE = "Corvane URL is invalid.";

PlatformFailure failure(const char *answer_key, py::object status, py::object text) {
    PlatformFailure f{std::move(status), py::dict()};
    f.body[answer_key] = std::move(text);
    return f;
}

}  // namespace

// The refine callback may be empty; it is consulted only for request errors, where it can replace
// the message but its result doesn't change the status.
std::optional<PlatformFailure> guard_platform_call(const char *answer_key,
                                                   const std::function<void()> &call,
                                                   const PlatformRefinement &refine) {
    // What a clause needs once the exception is caught; the clause itself runs
    // outside the try block, so whatever it raises is not caught again.
    enum { None, Unreachable, Request, Other } clause = None;
    py::object text;
    try {
        call();
    } catch (py::error_already_set &e) {
        py::object exceptions = py::module_::import("requests.exceptions");
        // In requests, ConnectionError is a subclass of RequestException, so it has to be tested
        // first or the Request clause would take it.
        if (e.matches(exceptions.attr("ConnectionError"))) {
            clause = Unreachable;
        } else if (e.matches(exceptions.attr("RequestException"))) {
            clause = Request;
            text = py::str(e.value());
        } else if (e.matches(PyExc_Exception)) {
            clause = Other;
            text = py::str(e.value());
        } else {
            // Leaves guard_platform_call altogether: the std::exception handler below belongs to
            // the same try and doesn't see a rethrow from here.
            throw;
        }
    } catch (std::exception &e) {
        // A C++ error raised inside the guarded step (a type check, say).
        clause = Other;
        text = text_of(e.what());
    }
    switch (clause) {
        case None:
            return std::nullopt;
        case Unreachable:
            return failure(answer_key, http_status("BAD_GATEWAY"), py::str(UNREACHABLE));
        case Other:
            return failure(answer_key, http_status("INTERNAL_SERVER_ERROR"), text);
        case Request: {
            // The parser gets the exception's text and gives back a pair, status first and message
            // second. An error it raises reaches the caller.
            py::tuple parsed = import_attr("zorv_plexa.server.misc.functions",
                                           "parse_corvane_exception")(py::arg("error_str") = text);
            py::object status = parsed[0];
            py::object message = parsed[1];
            if (refine) message = refine(status, message);
            return failure(answer_key, status, message);
        }
    }
    return std::nullopt;
}

// True means the response has already been sent, so the caller should stop there; false means
// nothing was sent and it can go on.
bool answer_platform_failure(py::handle self, const std::optional<PlatformFailure> &failure) {
    if (!failure) return false;
    self.attr("_finish_with_result")(py::arg("status_code") = failure->status,
                                     py::arg("result") = failure->body);
    return true;
}

}  // namespace plexa
