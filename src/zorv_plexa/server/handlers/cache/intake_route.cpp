// Cache import endpoint: receives a cache archive as a multipart upload and
// unpacks it into the kernel's import folder, reporting progress on the
// websockets bound to the kernel.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *KERNEL_ID = "kernel_id";
constexpr const char *CACHE_ARCHIVE = "cache_archive";
constexpr const char *PROCEDURE = "import:cache";
constexpr const char *PIPELINE_JSON = "pipeline.json";  // the archive's pipeline entry
constexpr double POLL_PERIOD = 0.25;  // seconds

// The destination "pipeline-<kernel id>" must be one folder directly under the
// pipelines folder: the unpacking thread deletes and rewrites it.
bool contained(const std::string &kernel_id) {
    if (kernel_id == "." || kernel_id == "..") return false;
    return kernel_id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Bytes of the regular files below `path`, counting what is there: entries that
// vanish while they are walked (the thread wipes the folder right after its
// check) are skipped instead of failing the walk.
long long size_found(const fs::path &path) {
    long long total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_regular_file(status)) {
            auto size = it->file_size(entry_ec);
            if (!entry_ec) total += static_cast<long long>(size);
        } else if (fs::is_directory(status)) {
            total += size_found(it->path());
        }
    }
    return total;
}

// get_dir_size of the shared functions. A file or folder that vanished during
// the walk makes it raise, and then what is still there is counted; any other
// failure (a tree deeper than it walks) skips this measurement: the request
// must go on watching the thread. None when skipped.
py::object measure(const py::object &get_dir_size, const py::object &path) {
    try {
        return get_dir_size(py::arg("path") = path);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::none();
        }
    }
    const std::string text = py::bytes(import_attr("os", "fsencode")(path));
    long long found;
    {
        py::gil_scoped_release unlocked;
        found = size_found(text);
    }
    return py::int_(found);
}

void post(py::handle cls, py::object self) {
    py::object status_code = http_status("OK");
    py::dict result;
    result["message"] = "Success.";
    result["result"] = "";

    py::object kernel_id;
    try {
        kernel_id = self.attr("get_body_argument")(KERNEL_ID);
    } catch (py::error_already_set &e) {
        if (!e.matches(import_attr("tornado.web", "MissingArgumentError"))) throw;
        result["message"] = py::str("{} is required in the body of the request.")
                                .format(e.value().attr("arg_name"));
        self.attr("_finish_with_result")(py::arg("status_code") = http_status("BAD_REQUEST"),
                                         py::arg("result") = result);
        return;
    }

    const std::string kernel = kernel_id.cast<std::string>();
    py::object dag_cabinet = import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
    if (!contained(kernel) || !dag_cabinet.contains(kernel_id)) {
        result["message"] = py::str("kernel_id: '{}' not valid.").format(kernel_id);
        self.attr("_finish_with_result")(
            py::arg("status_code") = http_status("INTERNAL_SERVER_ERROR"), py::arg("result") = result);
        return;
    }

    py::object dag_info = dag_cabinet[kernel_id];
    py::object dag_components = import_attr("collections", "OrderedDict")();
    for (py::handle component : dag_info.attr("graph").attr("components")) {
        dag_components[component.attr("identifier")] = component;
    }
    py::object app_temp = import_attr("zorv_plexa_core.common.utils", "APP_TEMP_DIRECTORY");
    py::object cache_dir_path = app_temp.attr("__truediv__")("pipelines").attr("__truediv__")(
        py::str("pipeline-") + kernel_id);
    py::str cache_dir = py::str(cache_dir_path);

    py::object buf = self.attr("request").attr("files")[CACHE_ARCHIVE][py::int_(0)].attr("body");
    py::object byte_obj = import_attr("io", "BytesIO")(buf);
    const long long estimate_size = static_cast<long long>(py::len(buf));
    long long current_size = 0;

    py::dict msg;
    msg["status"] = "invalid";
    msg["progress"] = 0;
    py::dict cache_progress_data;
    cache_progress_data["procedure"] = PROCEDURE;
    cache_progress_data["msg"] = msg;
    py::object transmit = cls.attr("transmit");
    auto send = [&]() { transmit(py::arg("kernel_id") = kernel_id, py::arg("data") = cache_progress_data); };
    send();

    py::object thread_cls = import_attr("zorv_plexa.server.misc", "CacheDecompressThread");
    py::object decompress_thread =
        thread_cls(py::arg("byte_obj") = byte_obj, py::arg("cache_dir") = cache_dir,
                   py::arg("dag_components") = dag_components);
    decompress_thread.attr("start")();
    msg["status"] = "running";
    send();

    py::object get_dir_size = import_attr("zorv_plexa.server.misc", "get_dir_size");
    py::object continue_status = http_status("CONTINUE");
    // Waiting on the thread itself: the poll ends as soon as the unpacking does.
    py::object join = decompress_thread.attr("join");
    while (!decompress_thread.attr("is_stopped")().cast<bool>()) {
        join(py::arg("timeout") = POLL_PERIOD);
        py::object state = decompress_thread.attr("status_code");
        if (!state.equal(continue_status)) continue;
        py::object measured = measure(get_dir_size, decompress_thread.attr("unpack_dir"));
        if (measured.is_none()) continue;
        current_size = measured.cast<long long>();
        long long percent = static_cast<long long>(static_cast<double>(current_size) /
                                                   static_cast<double>(estimate_size) * 100.0);
        msg["progress"] = percent < 100 ? percent : 100;
        send();
    }
    decompress_thread.attr("join")();

    status_code = decompress_thread.attr("status_code");
    if (status_code.equal(http_status("OK"))) {
        result["result"] = cache_dir;
        msg["status"] = "successful";
        msg["progress"] = 100;
        send();
    } else {
        result["message"] = decompress_thread.attr("err_msg");
    }
    self.attr("_finish_with_result")(py::arg("status_code") = status_code, py::arg("result") = result);
}

}  // namespace

PYBIND11_MODULE(intake_route, m) {
    m.doc() = "Cache import endpoint.";
    // The neighbours this endpoint works with are loaded with it.
    py::module_::import("zorv_plexa.server.handlers.graph_route");
    py::module_::import("zorv_plexa.server.handlers.socket_route");
    py::module_::import("zorv_plexa.server.misc");
    py::module_::import("zorv_plexa_core.common.utils");
    m.attr("PIPELINE_JSON") = PIPELINE_JSON;

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(
        m, "CacheIntakeRoute", py::make_tuple(api_handler),
        "Imports a cache archive (multipart: \"kernel_id\", \"cache_archive\") into the pipelines cache.");
    py::handle cls_h = cls;
    plexa::def_authenticated(cls, "post", [cls_h](py::object self) { post(cls_h, self); });
    plexa::bind_finish_with_result(cls);
    plexa::bind_transmit(cls);
    m.attr("CacheIntakeRoute") = cls;
}
