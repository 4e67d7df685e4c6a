// Information endpoint of the pipelines cache: the bytes it holds in all, or,
// for one kernel, where its pipeline keeps its disk cache and the bytes that
// the cached outputs of its successful, cached components take.
#include <pybind11/pybind11.h>

#include <string>

#include "plexa/class_layer.hpp"

namespace py = pybind11;

namespace {

constexpr const char *ESTIMATE_FAILED_MESSAGE = "Fail to estimate cache size";

// Looks the member up by its dotted path, so `status("OK")` resolves `HTTPStatus.OK`. The joined
// string is a temporary that lives until the full expression ends, which keeps the `c_str()`
// pointer valid for the whole call.
py::object status(const char *member) {
    return plexa::import_attr("http", (std::string("HTTPStatus.") + member).c_str());
}

// The one shape of every failure answer of this endpoint: a dictionary with the single key
// `message`.
py::dict message_of(const py::object &text) {
    py::dict answer;
    answer["message"] = text;
    return answer;
}

// "<bytes>B": decimal digits, no separators, no other unit.
py::str size_text(const py::object &count) {
    // The count goes through Python's int, so 2048 becomes "2048B" and a large sum cannot
    // overflow.
    return py::str("{}B").format(py::int_(count));
}

}  // namespace

PYBIND11_MODULE(store_facts_route, m) {
    m.doc() = "Cache information endpoint.";
    // Imported now so that a missing neighbour shows when the module loads.
    plexa::import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
    plexa::import_attr("zorv_plexa.server.misc", "get_dir_size");
    plexa::import_attr("zorv_plexa_core.misc", "ZORVPlexaComponentStatus");
    plexa::import_attr("zorv_plexa_core.misc", "ZORVPlexaDiskcacheStatus");
    plexa::import_attr("zorv_plexa_core.common.utils", "APP_TEMP_DIRECTORY");
    py::object base = plexa::import_attr("zorv_plexa.server.handlers.info.root_route",
                                         "BaseAboutRoute");
    py::object cls = plexa::make_class(
        m, "CacheAboutRoute", py::make_tuple(base),
        "GET [?kernel_id=...]: size of the whole pipelines cache, or the disk-cache folder "
        "and cached size of one kernel's pipeline.");

    // The base class's GET calls this hook and raises unless it gets exactly two items, so each
    // return below, failures included, hands back a (status, dictionary) pair.
    plexa::def_method(cls, "_get_info", [](py::object self) -> py::tuple {
        py::object kernel_id;
        try {
            // With None as the default, a missing argument selects the whole-cache answer instead
            // of raising. An error that is still raised while reading it becomes a 400 carrying
            // the exception's text.
            kernel_id = self.attr("get_query_argument")("kernel_id", py::arg("default") = py::none());
        } catch (py::error_already_set &e) {
            return py::make_tuple(status("BAD_REQUEST"), message_of(py::str(e.value())));
        }
        py::object get_dir_size = plexa::import_attr("zorv_plexa.server.misc", "get_dir_size");

        // An empty `?kernel_id=` counts as no kernel at all. The None test must come first,
        // because taking the length of None would raise.
        if (kernel_id.is_none() || py::len(kernel_id) == 0) {
            py::object temp_dir = plexa::import_attr("zorv_plexa_core.common.utils",
                                                     "APP_TEMP_DIRECTORY");
            // The slash is Python's own operator applied to the two objects; the result is turned
            // into plain text before it is measured.
            py::str path(temp_dir / py::str("pipelines"));
            py::object count;
            try {
                count = get_dir_size(py::arg("path") = path);
            } catch (py::error_already_set &) {
                // Both handlers answer with the same fixed text, so the cause of the failure does
                // not appear in the answer.
                return py::make_tuple(status("INTERNAL_SERVER_ERROR"),
                                      message_of(py::str(ESTIMATE_FAILED_MESSAGE)));
            } catch (std::exception &) {
                return py::make_tuple(status("INTERNAL_SERVER_ERROR"),
                                      message_of(py::str(ESTIMATE_FAILED_MESSAGE)));
            }
            py::dict answer;
            answer["cache_size"] = size_text(count);
            return py::make_tuple(status("OK"), answer);
        }

        py::object cabinet = plexa::import_attr("zorv_plexa.server.handlers.graph_route",
                                                "dag_cabinet");
        // Tested before the lookup below, so an unknown id gets a 400 with a message rather than a
        // KeyError.
        if (!cabinet.contains(kernel_id)) {
            py::str text = py::str("kernel_id {} is not valid.").format(kernel_id);
            return py::make_tuple(status("BAD_REQUEST"), message_of(text));
        }
        py::object successful =
            plexa::import_attr("zorv_plexa_core.misc", "ZORVPlexaComponentStatus.SUCCESSFUL");
        py::object cached =
            plexa::import_attr("zorv_plexa_core.misc", "ZORVPlexaDiskcacheStatus.CACHED");
        py::object pipeline = cabinet[kernel_id];
        py::object cache_dir = pipeline.attr("diskcache_dir");
        // Starts at zero, so a pipeline with no matching component answers "0B". If two
        // successful, cached components hold 1000 and 24 bytes and a third one failed, the sum is
        // 1024 and the answer says "1024B".
        py::object total = py::int_(0);
        for (py::handle component : pipeline.attr("graph").attr("components")) {
            // Compared by value: components carry their statuses as plain text.
            py::object execution = component.attr("execution_status");
            if (!execution.equal(successful)) continue;
            // Read only for a successful component.
            py::object diskcache = component.attr("diskcache_status");
            if (!diskcache.equal(cached)) continue;
            py::object folder = component.attr("diskcache_dir");
            // A cached component may have no folder of its own; it adds nothing, and None is never
            // passed on as a path.
            if (folder.is_none()) continue;
            total = total + get_dir_size(py::arg("path") = folder);
        }
        py::dict answer;
        // Only the answer for one kernel has this key; the whole-cache answer carries just
        // `cache_size`.
        answer["cache_dir"] = cache_dir;
        answer["cache_size"] = size_text(total);
        return py::make_tuple(status("OK"), answer);
    });

    m.attr("CacheAboutRoute") = cls;
}
