// Base of the pipeline download endpoints: GET reads and checks the request, asks
// the subclass's hook `_get_pipeline` for the document and its file extension, and
// sends the document as an attachment named after the notebook.
//
// The module binds `dag_cabinet` (the graph endpoint's dictionary itself) and
// `JupyterHostServerFacts`; a request reads both from this module, so a
// replacement of either name here takes effect.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/abstract_hook.hpp"
#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/collector_pause.hpp"

namespace py = pybind11;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.pipeline_export.root_route";
constexpr const char *ARGUMENT_REQUIRED = " is required in the parameters of the query.";
constexpr const char *ERROR_TYPE = "error";

// The file name's stem: the last path component without its last extension,
// which starts at the last dot unless that dot begins the component.
py::str stem_of(py::handle path) {
    py::str base = import_attr("os.path", "basename")(path);
    Py_ssize_t dot = py::int_(base.attr("rfind")(".")).cast<Py_ssize_t>();
    if (dot <= 0) return base;
    return base[py::slice(0, dot, 1)];
}

}  // namespace

PYBIND11_MODULE(root_route, m) {
    m.doc() = "Base class of the pipeline download endpoints.";
    m.attr("dag_cabinet") = import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
    m.attr("JupyterHostServerFacts") = import_attr("zorv_plexa.server.misc", "JupyterHostServerFacts");

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object abc = import_attr("abc", "ABC");
    // ABCMeta reads the abstract members when it creates the class.
    py::dict ns;
    ns["_get_pipeline"] = plexa::abstract_hook(
        m, "_get_pipeline",
        "_get_pipeline(kernel_id, cell_ids, ipynb_name) -> (pipeline_contents, pipeline_type): "
        "the exported document and its file extension, or a message and \"error\".");
    py::object cls = plexa::make_class(
        m, "BaseFlowOutletRoute", py::make_tuple(api_handler, abc),
        "Sends the pipeline of a kernel as a download; subclasses convert it in `_get_pipeline`.",
        ns);

    plexa::bind_finish_with_message(cls);

    plexa::def_authenticated(cls, "get", [](py::object self) {
        plexa::CollectorPause pause;
        py::object missing_argument = import_attr("tornado.web", "MissingArgumentError");
        // 1. Every argument is read before anything is tested.
        py::object kernel_id, ipynb_name;
        const char *missing = nullptr;
        try {
            kernel_id = self.attr("get_query_argument")("kernel_id");
        } catch (py::error_already_set &e) {
            if (!e.matches(missing_argument)) throw;
            missing = "kernel_id";
        }
        py::list cell_ids = self.attr("get_query_arguments")("cell_id");
        try {
            ipynb_name = self.attr("get_query_argument")("ipynb_name");
        } catch (py::error_already_set &e) {
            if (!e.matches(missing_argument)) throw;
            if (!missing) missing = "ipynb_name";
        }
        if (missing) {
            plexa::finish_with_message(self, http_status("BAD_REQUEST"),
                                       py::str(std::string(missing) + ARGUMENT_REQUIRED));
            return;
        }

        // 2. Only membership is tested.
        py::object dag_cabinet = import_attr(MODULE, "dag_cabinet");
        if (!dag_cabinet.contains(kernel_id)) {
            plexa::finish_with_message(self, http_status("BAD_REQUEST"),
                                       py::str("kernel_id ") + py::str(kernel_id) + py::str(" is not valid."));
            return;
        }

        // 3. The notebook's path below the server's root (an absolute one stands alone).
        py::object facts = import_attr(MODULE, "JupyterHostServerFacts")();
        py::object path = import_attr("os.path", "join")(facts.attr("root_dir"), ipynb_name);

        // 4.-5.
        py::object answer = self.attr("_get_pipeline")(py::arg("kernel_id") = kernel_id,
                                                       py::arg("cell_ids") = cell_ids,
                                                       py::arg("ipynb_name") = path);
        py::list pair(answer);
        if (pair.size() != 2) {
            throw py::value_error("_get_pipeline must return (pipeline_contents, pipeline_type), not " +
                                  std::to_string(pair.size()) + " values");
        }
        py::object contents = pair[0], pipeline_type = pair[1];
        if (pipeline_type.attr("lower")().equal(py::str(ERROR_TYPE))) {
            plexa::finish_with_message(self, http_status("INTERNAL_SERVER_ERROR"), contents);
            return;
        }

        // 6.-9. The whole document at once, its length in UTF-8 bytes. A document
        // that UTF-8 cannot carry (a lone surrogate, which a JSON body may hold in
        // a component's code) cannot be downloaded: it is answered as a conversion
        // that failed, with the encoder's text.
        py::object body;
        try {
            body = contents.attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            plexa::finish_with_message(self, http_status("INTERNAL_SERVER_ERROR"), py::str(e.value()));
            return;
        }
        py::str name = py::str(import_attr("urllib.parse", "quote")(stem_of(path), py::arg("safe") = "")) +
                       py::str(".") + py::str(pipeline_type);
        self.attr("set_header")("Content-Type", "application/octet-stream");
        self.attr("set_header")("Content-Disposition", py::str("attachment; filename=") + name);
        self.attr("set_header")("Content-Length", py::str(py::int_(py::len(body))));
        self.attr("set_status")(200);
        // APIHandler.finish sets Content-Type itself: it is told the download's.
        self.attr("finish")(body, py::arg("set_content_type") = "application/octet-stream");
    });

    m.attr("BaseFlowOutletRoute") = cls;
}
