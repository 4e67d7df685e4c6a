// The platform's datasets of the chosen project, for the notebook front end:
// the list, a new dataset, a new version of a dataset, and the platform's code
// snippets that upload tabular data as a dataset or import a dataset version.
#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "plexa/answers.hpp"
#include "plexa/checks.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/platform_errors.hpp"

namespace py = pybind11;
using plexa::http_status;
using plexa::import_attr;

namespace {

// Four handler classes form a thin layer over the platform's client functions. A request's input
// is read and checked first: a missing `name` or query argument is answered with 400 here, while
// values of the wrong type raise to the host. Then the client function is called inside a guard
// that turns a failure into an error answer, and what it gives becomes the JSON result. The client
// functions are looked up on this module at each call, so the names bound at load must stay in
// place.
constexpr const char *MODULE = "zorv_plexa.server.handlers.corvane.volume_catalog_route";
constexpr const char *METHODS = "zorv_plexa.corvane.dataset.methods";
constexpr const char *BODY_KEY_REQUIRED = " is required in the body of the request.";
constexpr const char *QUERY_ARG_REQUIRED = " is required in the query.";

// The client functions this module binds, called through the module's own names.
const char *const CLIENT_FUNCTIONS[] = {"create_dataset", "create_dataset_version_by_id",
                                        "get_code_snippet_to_import_dataset",
                                        "get_code_snippet_to_upload_dataset", "get_dataset_list"};

py::object own(const char *name) { return import_attr(MODULE, name); }

void answer(py::handle self, const char *status, py::handle result) {
    self.attr("_finish_with_result")(py::arg("status_code") = http_status(status),
                                     py::arg("result") = result);
}

void answer_one(py::handle self, const char *status, const char *key, py::object text) {
    py::dict body;
    body[key] = std::move(text);
    answer(self, status, body);
}

// The request's JSON body: an object. No body, null or any other JSON value is
// refused, and the host answers.
py::dict body_object(py::handle self) {
    py::object body = self.attr("get_json_body")();
    if (!PyDict_Check(body.ptr())) {
        throw py::type_error("the body must be a JSON object, not " +
                             std::string(Py_TYPE(body.ptr())->tp_name));
    }
    return py::reinterpret_borrow<py::dict>(body);
}

// A text member of the body: a string or null.
py::object text_member(const char *key, py::object value) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string("'") + key + "' must be a string or null, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    return value;
}

// An absent key gives "", but an explicit null stays None and is passed on as such.
py::object optional_text(const py::dict &body, const char *key) {
    py::str k(key);
    return text_member(key, body.contains(k) ? py::object(body[k]) : py::object(py::str("")));
}

// Reads the query arguments `names` in order, each through `convert`; on the first
// missing one answers 400 {answer_key: "<name> is required in the query."} and
// returns false.
bool read_query(py::handle self, std::initializer_list<const char *> names, const char *answer_key,
                const std::function<py::object(py::object)> &convert, py::list &values) {
    py::object missing_error = import_attr("tornado.web", "MissingArgumentError");
    for (const char *name : names) {
        py::object text;
        try {
            text = self.attr("get_query_argument")(name);
        } catch (py::error_already_set &e) {
            // Only the missing argument is answered here; other exceptions go on to the host.
            if (!e.matches(missing_error)) throw;
            py::object arg_name = e.value().attr("arg_name");
            answer_one(self, "BAD_REQUEST", answer_key, arg_name + py::str(QUERY_ARG_REQUIRED));
            return false;
        }
        // An empty `convert` (nullptr) keeps the text. A conversion error is not caught, so with
        // "dataset_id=abc" and no version id the ValueError comes first and the 400 is not sent.
        values.append(convert ? convert(text) : text);
    }
    return true;
}

// Answers 200 with what `call` gives, or 500 {"error": <text>} when anything in it fails.
void answer_call(py::object self, const std::function<py::object()> &call) {
    py::object result;
    auto failure = plexa::exception_text_of([&] { result = call(); });
    if (failure) {
        answer_one(self, "INTERNAL_SERVER_ERROR", "error", *failure);
        return;
    }
    // Outside the guard, so a failure while sending is not followed by a second answer.
    answer(self, "OK", result);
}

// Python's int() of a decimal id; text that is no integer raises to the host.
py::object as_int(py::object text) { return import_attr("builtins", "int")(text); }

// ---------------------------------------------------------------------------

void list_datasets(py::object self) {
    py::list snapshots;
    auto failure = plexa::guard_platform_call("error", [&] {
        py::object records = own("get_dataset_list")();
        if (!PyList_Check(records.ptr())) {
            plexa::raise_expected("list", records);
        }
        // to_dict runs inside the guard too, so one bad record turns the whole request into a
        // failure and the part already collected is dropped.
        for (py::handle record : records) snapshots.append(record.attr("to_dict")());
    });
    // True means the failure has been answered, so nothing more may be sent.
    if (plexa::answer_platform_failure(self, failure)) return;
    py::dict result;
    result["data_snapshots"] = snapshots;
    answer(self, "OK", result);
}

void create_dataset(py::object self) {
    py::dict body = body_object(self);
    py::str name_key("name");
    // Only a missing key gives 400: null and "" pass on to the client function, and a number
    // raises in text_member.
    if (!body.contains(name_key)) {
        answer_one(self, "BAD_REQUEST", "message", py::str(std::string("name") + BODY_KEY_REQUIRED));
        return;
    }
    py::object name = text_member("name", body[name_key]);
    py::object description = optional_text(body, "description");
    py::str exists_key("exists_ok");
    // Python truth decides: a missing key, null, 0 and "" give false, and a non-empty string gives
    // true, even "false".
    bool exists_ok = body.contains(exists_key) && py::bool_(py::object(body[exists_key]));

    // The checks of the body's types lie above, outside answer_call, so that their errors reach
    // the host and do not become the 500 answer.
    answer_call(self, [&] {
        // This is the client function bound on the module, not the C++ function of the same name
        // around it.
        py::object record = own("create_dataset")(name, description, py::bool_(exists_ok));
        py::dict result;
        result["data_snapshot"] = record.attr("to_dict")();
        return py::object(result);
    });
}

void create_version(py::object self) {
    py::list ids;
    // The id is checked before the body is read, so a request lacking both gets the 400 about
    // dataset_id.
    if (!read_query(self, {"dataset_id"}, "message", as_int, ids)) return;
    py::dict body = body_object(self);
    py::object description = optional_text(body, "description");

    answer_call(self, [&] {
        py::object result = own("create_dataset_version_by_id")(ids[0], description).attr("to_dict")();
        // A dict subclass is refused here as well, unlike in answer_snippet, and becomes a 500
        // answer.
        if (!PyDict_CheckExact(result.ptr())) plexa::raise_expected("dict", result);
        return result;
    });
}

// The platform's snippet answer: an object, or null.
void answer_snippet(py::object self, const std::function<py::object()> &call) {
    // Capturing `call` by reference works because answer_call runs the lambda before it returns.
    answer_call(self, [&] {
        py::object result = call();
        if (!result.is_none() && !PyDict_Check(result.ptr())) plexa::raise_expected("dict", result);
        return result;
    });
}

void upload_snippet(py::object self) {
    py::list args;
    if (!read_query(self, {"name", "data", "file_type"}, "error", nullptr, args)) return;
    // Values sit in the order of the names given to read_query, so that list and these indexes
    // must change together.
    answer_snippet(self, [&] {
        return own("get_code_snippet_to_upload_dataset")(
            py::arg("name") = args[0], py::arg("data") = args[1], py::arg("file_type") = args[2]);
    });
}

void import_snippet(py::object self) {
    py::list ids;
    // Each id is converted before the next one is read.
    if (!read_query(self, {"dataset_id", "dataset_version_id"}, "error", as_int, ids)) return;
    // Ids travel as Python integers, which do not overflow; "007" becomes 7.
    answer_snippet(self, [&] { return own("get_code_snippet_to_import_dataset")(ids[0], ids[1]); });
}

// Publishes the class before its methods are added; the caller adds them to the same object, so
// the module sees them too.
py::object handler_class(py::module_ &m, const char *name, const char *doc,
                         plexa::ResultForm form) {
    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(m, name, py::make_tuple(api_handler), doc);
    plexa::bind_finish_with_result(cls, form);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

PYBIND11_MODULE(volume_catalog_route, m) {
    m.doc() = "Platform dataset catalogue, version and code-snippet endpoints.";
    m.attr("requests") = py::module_::import("requests");
    m.attr("tornado") = py::module_::import("tornado");
    m.attr("APIHandler") = import_attr("jupyter_server.base.handlers", "APIHandler");
    // own() looks for these names on the module: a client function used above has to be in
    // CLIENT_FUNCTIONS, or its call fails at request time.
    for (const char *name : CLIENT_FUNCTIONS) m.attr(name) = import_attr(METHODS, name);
    m.attr("DatasetInfo") = import_attr("zorv_plexa.corvane.schemas", "DatasetInfo");
    m.attr("DatasetVersionInfo") = import_attr("zorv_plexa.corvane.schemas", "DatasetVersionInfo");
    m.attr("parse_corvane_exception") =
        import_attr("zorv_plexa.server.misc.functions", "parse_corvane_exception");

    py::object datasets = handler_class(
        m, "ZORVCorvaneDatasetHandler",
        "GET lists the datasets of the chosen project; POST {\"name\", \"description\", "
        "\"exists_ok\"} creates one.",
        plexa::ResultForm::ExactDict);
    plexa::def_authenticated(datasets, "get", &list_datasets);
    plexa::def_authenticated(datasets, "post", &create_dataset);

    py::object versions = handler_class(
        m, "ZORVCorvaneDatasetVersionHandler",
        "POST ?dataset_id=... {\"description\"} creates a new version of a dataset.",
        plexa::ResultForm::ExactDict);
    plexa::def_authenticated(versions, "post", &create_version);

    // Untyped matches answer_snippet, which lets null through; the two classes above answer with
    // dicts only.
    py::object upload = handler_class(
        m, "ZORVCorvaneTabularCodeSnippetHandler",
        "GET ?name=&data=&file_type=: the platform's code that saves tabular data as a dataset.",
        plexa::ResultForm::Untyped);
    plexa::def_authenticated(upload, "get", &upload_snippet);

    py::object import_cls = handler_class(
        m, "ZORVCorvaneImportCodeSnippetHandler",
        "GET ?dataset_id=&dataset_version_id=: the platform's code that loads a dataset version.",
        plexa::ResultForm::Untyped);
    plexa::def_authenticated(import_cls, "get", &import_snippet);
}
