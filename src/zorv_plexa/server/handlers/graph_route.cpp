// The graph endpoint and the kernel graph registry. A kernel-side client posts
// its kernel's pipeline events here; each new pipeline is stored in
// `dag_cabinet` and its revision relayed to the websockets bound to the kernel.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/collector_pause.hpp"
#include "plexa/tree_removal.hpp"

namespace py = pybind11;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *PIPELINE_UPDATED = "pipeline:updated";
constexpr const char *SUCCESSFUL = "successful";
constexpr const char *SUCCESS_MESSAGE = "Success.";
constexpr const char *KEY_REQUIRED = " is required in the body of the request.";
constexpr const char *NO_DAG = "Cannot get dag data in ";
constexpr const char *MODULE = "zorv_plexa.server.handlers.graph_route";

// The event body's four keys, in reading order.
constexpr const char *BODY_KEYS[] = {"procedure", "status", "msg", "successful"};

// Compared as Python text: a JSON string may hold lone surrogates, which have
// no UTF-8 form.
bool is_text(py::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && value.equal(py::str(text));
}

// Each of the four values is null or of its JSON type; anything else is refused.
void check_body_value(const char *key, py::handle value) {
    if (value.is_none()) return;
    bool ok = std::string(key) == "successful" ? PyDict_Check(value.ptr())
                                               : PyUnicode_Check(value.ptr());
    if (!ok) {
        throw py::type_error(std::string("'") + key + "' must be " +
                             (std::string(key) == "successful" ? "an object" : "a string") +
                             " or null, not " + Py_TYPE(value.ptr())->tp_name);
    }
}

bool revision_is_empty(py::handle revision) {
    py::object update = revision.attr("updated_components");
    return py::len(update.attr("added")) == 0 && py::len(update.attr("revised")) == 0 &&
           py::len(update.attr("deleted")) == 0;
}

// The resolved folder of `path` (text), or None for what names no folder at all
// (none, another type, a NUL byte: there is nothing there to delete or keep).
py::object resolved_folder(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return py::none();
    try {
        return import_attr("pathlib", "Path")(import_attr("os.path", "realpath")(path));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

// `path` resolved, when that lies strictly below the pipelines cache directory;
// None otherwise. Pruning deletes nothing else: the path comes from a request body.
py::object deletable_cache_dir(py::handle path) {
    py::object cache_root = import_attr("zorv_plexa_core.common.utils", "APP_TEMP_DIRECTORY") /
                            py::str("pipelines");
    py::object root = resolved_folder(py::str(cache_root));
    py::object target = resolved_folder(path);
    if (target.is_none() || target.equal(root) ||
        !py::bool_(target.attr("is_relative_to")(root)))
        return py::none();
    return target;
}

// The cache folders in use: those named by the pipelines (and their components)
// of the kernels that still run. Collected only when something is to be deleted.
py::list folders_in_use(py::handle cabinet, const py::set &live) {
    py::list in_use;
    auto keep = [&](py::handle path) {
        py::object folder = resolved_folder(path);
        if (!folder.is_none()) in_use.append(folder);
    };
    for (py::handle item : cabinet.attr("items")()) {
        py::object kernel_id = item[py::int_(0)], pipeline = item[py::int_(1)];
        if (!live.contains(kernel_id)) continue;
        keep(py::getattr(pipeline, "diskcache_dir", py::none()));
        py::object graph = py::getattr(pipeline, "graph", py::none());
        if (graph.is_none()) continue;
        for (py::handle component : graph.attr("components"))
            keep(py::getattr(component, "diskcache_dir", py::none()));
    }
    return in_use;
}

// A stale pipeline's folder must not take a running kernel's cache with it: it
// stays when it is, holds or lies inside a folder in use.
bool touches_folder_in_use(py::handle target, const py::list &in_use) {
    for (py::handle folder : in_use) {
        if (py::bool_(target.attr("is_relative_to")(folder)) ||
            py::bool_(folder.attr("is_relative_to")(target)))
            return true;
    }
    return false;
}

py::object pipeline_model() {
    return import_attr("zorv_plexa_core.misc.models", "ZORVPlexaPipelineModel");
}

// The registry as the module holds it now: a caller may have rebound the name.
py::object cabinet_now() { return import_attr(MODULE, "dag_cabinet"); }

py::object revision_of(py::handle previous, py::handle current) {
    return import_attr("zorv_plexa.server.misc.functions", "get_graph_revision_info")(previous,
                                                                                       current);
}

}  // namespace

PYBIND11_MODULE(graph_route, m) {
    m.doc() = "Graph endpoint and the kernel graph registry.";
    // Loading fails when a neighbour is missing.
    pipeline_model();
    py::module_::import("zorv_plexa.server.misc.functions").attr("get_graph_revision_info");
    py::module_::import("zorv_plexa.server.misc.models").attr("ZORVPlexaGraphRevisionModel");
    py::module_::import("zorv_plexa.server.handlers.socket_route");

    // kernel id -> the kernel's last posted pipeline. The methods below read it
    // from the module at every call.
    m.attr("dag_cabinet") = py::dict();

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls_obj = plexa::make_class(
        m, "GraphRoute", py::make_tuple(api_handler),
        "GET reads a kernel's pipeline (as a revision from nothing); POST takes the kernel's "
        "pipeline events and relays them to the websockets bound to the kernel.");
    py::handle cls = cls_obj;

    plexa::bind_finish_with_result(cls);

    plexa::def_authenticated(
        cls, "get", [](py::object self, py::str kernel_id) {
            py::object cabinet = cabinet_now();
            if (cabinet.contains(kernel_id)) {
                py::object empty = pipeline_model()(py::arg("identifier") = kernel_id);
                py::object revision = revision_of(empty, cabinet[kernel_id]);
                plexa::finish_with_result(self, http_status("OK"), revision.attr("model_dump")());
                return;
            }
            py::dict result;
            result["message"] = py::str(NO_DAG) + kernel_id + py::str(".");
            plexa::finish_with_result(self, http_status("BAD_REQUEST"), result);
        },
        py::arg("kernel_id"));

    plexa::def_authenticated(
        cls, "post",
        [cls](py::object self, py::str kernel_id) {
            plexa::CollectorPause pause;
            py::object status_code = http_status("OK");
            py::dict result;
            result["message"] = SUCCESS_MESSAGE;

            py::object data = self.attr("get_json_body")();
            if (!PyDict_Check(data.ptr())) {
                throw py::type_error(std::string("the body must be a JSON object, not ") +
                                     Py_TYPE(data.ptr())->tp_name);
            }
            py::object values[4];
            for (int i = 0; i < 4; ++i) {
                const char *key = BODY_KEYS[i];
                if (!data.contains(key)) {
                    result["message"] = std::string(key) + KEY_REQUIRED;
                    plexa::finish_with_result(self, http_status("BAD_REQUEST"), result);
                    return;
                }
                values[i] = data[key];
                check_body_value(key, values[i]);
            }
            py::object &procedure = values[0], &event_status = values[1], &msg = values[2],
                       &successful = values[3];

            try {
                try {
                    if (msg.is_none() || py::len(msg) == 0) data.attr("pop")("msg");

                    if (is_text(procedure, PIPELINE_UPDATED) && is_text(event_status, SUCCESSFUL)) {
                        if (!PyDict_Check(successful.ptr())) {
                            throw py::type_error(
                                "argument after ** must be a mapping, not " +
                                std::string(Py_TYPE(successful.ptr())->tp_name));
                        }
                        py::object pipeline = pipeline_model()(**py::reinterpret_borrow<py::dict>(successful));
                        pipeline.attr("identifier") = kernel_id;
                        py::object cabinet = cabinet_now();
                        py::object previous = cabinet.contains(kernel_id)
                                                  ? py::object(cabinet[kernel_id])
                                                  : pipeline_model()(py::arg("identifier") = kernel_id);
                        py::object revision = revision_of(previous, pipeline);
                        data["successful"] = revision.attr("model_dump")();
                        cabinet[kernel_id] = pipeline;
                        // Nothing changed: the host answers 200 with an empty body.
                        if (revision_is_empty(revision)) return;
                    }
                    cls.attr("transmit")(kernel_id, data);
                    self.attr("_remove_unused_kernels_on_cabinet")();
                } catch (py::builtin_exception &e) {
                    e.set_error();
                    throw py::error_already_set();
                }
            } catch (py::error_already_set &e) {
                status_code = http_status("INTERNAL_SERVER_ERROR");
                result["message"] = py::str(e.value());
                py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                             : py::object(py::none());
                self.attr("log").attr("error")(
                    "zorv_plexa: graph event for kernel %s failed", kernel_id,
                    py::arg("exc_info") = py::make_tuple(e.type(), e.value(), trace));
            }
            plexa::finish_with_result(self, status_code, result);
        },
        py::arg("kernel_id"));

    plexa::def_method(cls, "_remove_unused_kernels_on_cabinet", [](py::object self) {
        py::object cabinet = cabinet_now();
        py::set live;
        for (py::handle kernel : self.attr("kernel_manager").attr("list_kernels")())
            live.add(kernel["id"]);
        py::list stale;
        for (py::handle kernel_id : cabinet)
            if (!live.contains(kernel_id)) stale.append(kernel_id);
        py::object in_use;  // collected at the first folder that could go
        for (py::handle kernel_id : stale) {
            py::object diskcache_dir = cabinet[kernel_id].attr("diskcache_dir");
            if (!diskcache_dir.is_none()) {
                if (!PyUnicode_Check(diskcache_dir.ptr())) {
                    throw py::type_error("diskcache_dir must be str or None, not " +
                                         std::string(Py_TYPE(diskcache_dir.ptr())->tp_name));
                }
                py::object target = deletable_cache_dir(diskcache_dir);
                if (!target.is_none()) {
                    if (!in_use) in_use = folders_in_use(cabinet, live);
                    if (!touches_folder_in_use(target, py::reinterpret_borrow<py::list>(in_use))) {
                        std::string folder = py::bytes(import_attr("os", "fsencode")(target));
                        py::gil_scoped_release unlocked;
                        plexa::remove_tree(folder);
                    }
                }
            }
            if (PyObject_DelItem(cabinet.ptr(), kernel_id.ptr()) != 0) throw py::error_already_set();
        }
    });

    plexa::bind_transmit(cls);

    m.attr("GraphRoute") = cls_obj;
}
