// Sample endpoint: a fixed JSON answer to every logged-in GET.
#include <pybind11/pybind11.h>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {
constexpr const char *SAMPLE_DATA = "This is '/zorv-quillet/get_example' endpoint!";
}

PYBIND11_MODULE(sample_route, m) {
    m.doc() = "Sample request handler.";
    py::object api_handler = plexa::import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(m, "SampleRoute", py::make_tuple(api_handler),
                                       "Answers every logged-in GET with one fixed JSON object.");
    // Nothing of the request is read here, so query arguments do not change the answer.
    plexa::def_authenticated(cls, "get", [](py::object self) {
        py::dict body;
        // The answer is an object with the single key `data`. It is built anew for each request
        // and turned into JSON text before `finish` sends it.
        body["data"] = SAMPLE_DATA;
        self.attr("finish")(plexa::json_text(body));
    });
    m.attr("SampleRoute") = cls;
}
