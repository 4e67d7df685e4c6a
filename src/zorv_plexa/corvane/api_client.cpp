// The platform client's HTTP calls, on requests: the platform token as a Bearer
// header, TLS verified, bounded waits, and an error status raised as a request
// error whose text carries the status and the platform's error body.
#include <pybind11/pybind11.h>

#include "plexa/class_layer.hpp"
#include "plexa/corvane_client.hpp"
#include "plexa/corvane_token.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr double CONNECT_TIMEOUT = 10;  // seconds
constexpr double READ_TIMEOUT = 30;     // seconds

// The answer's body as one line of JSON: the decoded JSON value, or the text
// itself as a JSON string when it is no JSON.
py::str body_line(py::handle response) {
    py::object dumps = import_attr("json", "dumps");
    try {
        return dumps(response.attr("json")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // requests' JSONDecodeError is a ValueError
    }
    return dumps(response.attr("text"));
}

// requests.exceptions.HTTPError for an answer with status 400 or above. The text
// names the status and the URL (never a header, so never a token) and ends with
// "response=<Response [N]>, response.text=<body>".
void raise_for_platform_status(py::handle response) {
    int status = response.attr("status_code").cast<int>();
    if (status < 400) return;
    py::str text = py::str("{} {} Error: {} for url: {}, response=<Response [{}]>, response.text={}")
                       .format(status, status < 500 ? "Client" : "Server",
                               response.attr("reason"), response.attr("url"), status,
                               body_line(response));
    py::object kind = import_attr("requests.exceptions", "HTTPError");
    py::object error = kind(text, py::arg("response") = response);
    PyErr_SetObject(kind.ptr(), error.ptr());
    throw py::error_already_set();
}

py::object send(const char *verb, py::handle url, py::dict options, bool authenticated) {
    py::dict headers;
    if (authenticated) {
        py::object token = plexa::corvane::token_for(plexa::corvane::settings(), url);
        if (!plexa::corvane::unset(token)) {
            headers["Authorization"] = py::str("Bearer {}").format(token);
        }
    }
    options["headers"] = headers;
    options["timeout"] = py::make_tuple(CONNECT_TIMEOUT, READ_TIMEOUT);
    options["verify"] = true;
    py::object response = import_attr("requests", verb)(url, **options);
    raise_for_platform_status(response);
    return response;
}

}  // namespace

PYBIND11_MODULE(api_client, m) {
    m.doc() = "HTTP calls of the Corvane platform client.";
    import_attr("requests", "Session");

    py::object object_type = import_attr("builtins", "object");
    py::object cls = plexa::make_class(
        m, "CorvaneApiClient", py::make_tuple(object_type),
        "GET and POST to the platform with the platform token: the login token, or the SDK "
        "token when the URL lies on the platform that the environment names. An answer "
        "with an error status raises requests.exceptions.HTTPError.");

    plexa::def_method(
        cls, "get",
        [](py::object, py::object url, py::object params, bool authenticated) {
            py::dict options;
            if (!params.is_none()) options["params"] = params;
            return send("get", url, options, authenticated);
        },
        py::arg("url"), py::kw_only(), py::arg("params") = py::none(),
        py::arg("authenticated") = true, "GET `url` (query `params`); the response.");

    plexa::def_method(
        cls, "post",
        [](py::object, py::object url, py::object json, bool authenticated) {
            py::dict options;
            if (!json.is_none()) options["json"] = json;
            return send("post", url, options, authenticated);
        },
        py::arg("url"), py::kw_only(), py::arg("json") = py::none(),
        py::arg("authenticated") = true,
        "POST `json` to `url`; the response. `authenticated=False` sends no token (the login).");

    plexa::def_static(cls, "raise_for_platform_status", &raise_for_platform_status,
                      py::arg("response"));

    m.attr("CorvaneApiClient") = cls;
    m.attr("api_client") = cls();
}
