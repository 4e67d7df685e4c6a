/*
 * Turns a pipeline document from a request body into either a component table or notebook text,
 * and sends it back through the handler's _finish_with_result. intake_pipeline checks the body,
 * has the caller's build callback make the pipeline, then converts that with dag_rows or to_ipynb.
 * Failures during building or conversion become an error answer, while type errors found in the
 * body beforehand are raised to the caller. bind_intake_names puts the Python names this work
 * needs on a module and hands back the base route class.
 */
#include "plexa/checks.hpp"
#include "plexa/pipeline_intake.hpp"

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/collector_pause.hpp"

namespace plexa {
namespace {

constexpr const char *SUCCESS = "Success.";
constexpr const char *KEY_REQUIRED = " is required in the body of the request.";
constexpr const char *BAD_IMPORT_TYPE = "import_type must be 'dag' or 'ipynb'.";


// The rows of the component table: the parameters (when the pipeline has them),
// then one row per component.
py::list dag_rows(py::handle pipeline) {
    // A failed check or a missing key here surfaces as an exception, which intake_pipeline turns
    // into an error answer with no partial table.
    py::object own = pipeline.attr("to_zorvplexa_dict")();
    if (!PyDict_Check(own.ptr()))
        throw py::type_error(std::string("to_zorvplexa_dict gave ") + type_name(own) + ", not a dict");
    py::list rows;
    // A pipeline with parameters and two components gives three rows; without the parameters key
    // it gives two. This first row has no headercolor or parents_name, so readers of the table
    // can't count on those keys.
    if (own.contains("parameters")) {
        py::dict row;
        row["component_id"] = "";
        row["component_name"] = "Parameters";
        row["component_type"] = "PipelineParameters";
        row["cell_code"] = own["parameters"];
        rows.append(row);
    }
    for (py::handle component : own["components"]) {
        // Parents are reduced to their names, in their given order; a component without parents
        // gets an empty list, not a missing key.
        py::list parents_name;
        for (py::handle parent : component["parents"]) parents_name.append(parent["name"]);
        py::dict row;
        for (const char *key : {"component_id", "component_name", "component_type", "cell_code", "headercolor"})
            row[key] = component[key];
        row["parents_name"] = parents_name;
        rows.append(row);
    }
    return rows;
}

}  // namespace

py::object bind_intake_names(py::module_ &m) {
    m.attr("b64encode") = import_attr("zorv_plexa_core.common.utils", "b64encode");
    m.attr("ZORVPlexaPipelineModel") =
        import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel");
    py::object base =
        import_attr("zorv_plexa.server.handlers.pipeline_import.root_route", "BasePipelineIntakeRoute");
    m.attr("BasePipelineIntakeRoute") = base;
    return base;
}

// The module argument names where the model class and b64encode are looked up, so it must be a
// module that carries those names, as one prepared by bind_intake_names does.
void intake_pipeline(py::handle self, const char *module, const char *document_key,
                     const std::function<py::object(py::handle, py::handle)> &build) {
    CollectorPause pause;
    py::object status_code = http_status("OK");
    py::dict answer;
    answer["message"] = SUCCESS;
    answer["result"] = py::none();

    py::object body = self.attr("get_json_body")();
    if (!PyDict_Check(body.ptr()))
        throw py::type_error(std::string("the body must be a JSON object, not ") + type_name(body));
    // Only an absent key is refused here. A key present with null passes, and build then receives
    // None and must cope with it.
    if (!body.contains(document_key)) {
        answer["message"] = std::string(document_key) + KEY_REQUIRED;
        self.attr("_finish_with_result")(py::arg("status_code") = http_status("BAD_REQUEST"),
                                         py::arg("result") = answer);
        return;
    }
    py::object document = body[document_key];
    if (!document.is_none() && !PyUnicode_Check(document.ptr()))
        throw py::type_error(std::string(document_key) + " must be a str or null, not " + type_name(document));
    // The default covers an absent key only: an explicit null comes back as None and fails the str
    // check below.
    py::object import_type = body.attr("get")("import_type", "dag");
    if (!PyUnicode_Check(import_type.ptr()))
        throw py::type_error(std::string("import_type must be a str, not ") + type_name(import_type));
    import_type = import_type.attr("lower")();
    // Converted by Python truthiness, so 1 or a non-empty string counts as true. It has no effect
    // on dag answers.
    bool base64_encode = py::bool_(body.attr("get")("base64_encode", false));

    try {
        py::object pipeline = build(import_attr(module, "ZORVPlexaPipelineModel"), document);
        if (import_type.equal(py::str("dag"))) {
            answer["result"] = dag_rows(pipeline);
        } else if (import_type.equal(py::str("ipynb"))) {
            py::object text = json_text(pipeline.attr("to_ipynb")());
            // Encoding comes after serialisation because it works on the JSON text, not on the
            // notebook object.
            if (base64_encode) text = import_attr(module, "b64encode")(text);
            answer["result"] = text;
        } else {
            // Reached only after build has succeeded, so a bad document is reported ahead of a bad
            // import_type. Both end as INTERNAL_SERVER_ERROR.
            throw py::value_error(BAD_IMPORT_TYPE);
        }
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit don't derive from Exception, so they pass through
        // instead of becoming an answer.
        if (!e.matches(PyExc_Exception)) throw;
        status_code = http_status("INTERNAL_SERVER_ERROR");
        answer["message"] = py::str(e.value());
        answer["result"] = py::none();
    } catch (py::builtin_exception &e) {
        status_code = http_status("INTERNAL_SERVER_ERROR");
        answer["message"] = py::str(e.what());
        answer["result"] = py::none();
    }
    self.attr("_finish_with_result")(py::arg("status_code") = status_code, py::arg("result") = answer);
}

}  // namespace plexa
