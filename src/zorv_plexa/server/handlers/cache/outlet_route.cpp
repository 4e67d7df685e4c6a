// Cache export endpoint: packs the cached outputs of a kernel's pipeline into a gzip tar
// archive on a worker thread, reports the progress to the kernel's websockets, and sends the
// archive as a download.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *PIPELINE_JSON = "pipeline.json";
constexpr long long CACHE_BUFFER_SIZE = 4194304;  // 4 MiB download chunks
constexpr const char *ARCHIVE_SUFFIX = "-diskcache.tar.gz";
constexpr const char *TEMP_PREFIX = "zorvplexa-cache-";
constexpr double POLL_INTERVAL = 0.25;  // seconds between two size checks of the archive
constexpr double WAIT_FOR_FILE = 0.02;  // seconds to wait while the archive does not exist yet

constexpr const char *MODULE = "zorv_plexa.server.handlers.cache.outlet_route";
constexpr const char *MSG_NO_COMPONENTS = "There are no components in this pipeline.";
constexpr const char *MSG_NO_CACHE =
    "There is no cache to export in this pipeline. Please run at least one component.";
constexpr const char *MSG_TRANSFER_FAILED = "Cannot transfer file data to the client";

// "<stem>-diskcache.tar.gz": the last path element of the notebook name (after "/" or "\"),
// without its last extension (leading dots do not start one).
py::str archive_name(py::handle ipynb_name) {
    py::str name = py::reinterpret_borrow<py::str>(ipynb_name);
    py::list parts = name.attr("replace")("\\", "/").attr("rsplit")("/", 1);
    py::object base = parts[py::len(parts) - 1];
    py::tuple split = import_attr("posixpath", "splitext")(base);
    return py::str(split[0]) + py::str(ARCHIVE_SUFFIX);
}

// The description of one exported component in the pipeline entry.
py::dict describe(py::handle component) {
    py::list parent_ids;
    for (py::handle parent : component.attr("parents")) parent_ids.append(parent["id"]);
    py::dict d;
    d["component_name"] = component.attr("name");
    d["component_metadata"] = component.attr("metadata").attr("dict")();
    d["component_cell_code"] = component.attr("code");
    d["component_cache_dir"] = component.attr("diskcache_dir");
    d["execution_status"] = component.attr("execution_status");
    d["parent_ids"] = parent_ids;
    return d;
}

void send_progress(py::handle self, py::handle kernel_id, py::dict &progress_data,
                   const char *status, long long progress) {
    py::dict msg = progress_data["msg"];
    msg["status"] = status;
    msg["progress"] = progress;
    self.attr("transmit")(kernel_id, progress_data);
}

// Kept as Python text: an error about a path may hold bytes that are not UTF-8.
py::str error_text(py::error_already_set &e) { return py::str(e.value()); }

// Starts the answer afresh when nothing has gone out yet: the download's headers
// (Content-Disposition, octet-stream, its length) and any buffered chunk are dropped.
// Returns false when the headers were sent already.
bool reset_answer(py::handle self) {
    if (py::bool_(self.attr("_headers_written"))) return false;
    self.attr("clear")();
    return true;
}

// Answers 500 with `message` while nothing has gone out yet. Once the download's headers have
// been sent the status cannot change any more: `log_line` goes to the log and the connection
// is dropped, so the client sees the download cut short.
void answer_failure(py::handle self, py::handle message, py::handle log_line) {
    if (reset_answer(self)) {
        plexa::finish_with_message(self, plexa::http_status("INTERNAL_SERVER_ERROR"), message);
        return;
    }
    self.attr("log").attr("error")(log_line);
    self.attr("request").attr("connection").attr("close")();
}

// Sets the future's result unless it has ended already (the host may have cancelled it).
void settle(py::handle future) {
    if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
}

void settle_with_error(py::handle future, py::handle error) {
    if (!future.attr("done")().cast<bool>()) future.attr("set_exception")(error);
}

// One download on its way to the client. The next chunk is read only once the flush of the
// one before has completed (the bytes are with the socket), so a download holds about one
// chunk in memory however slowly the client reads, and the event loop serves other requests
// meanwhile. `done` gets its result when the transfer has ended, by the end of the file, a
// failed write or a client that went away; an error of another kind (reading the file)
// becomes its exception. The file is closed on every path.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(py::object handler, py::object file, py::object chunk_size, py::object done)
        : handler_(std::move(handler)), file_(std::move(file)),
          chunk_size_(std::move(chunk_size)), done_(std::move(done)) {}

    // Reads the next chunk and starts sending it, or finishes the answer at the end of the
    // file. An error other than a failed write or flush is raised, with the file closed.
    void send_next() {
        py::object flushed;
        try {
            py::bytes chunk = file_.attr("read")(chunk_size_);
            if (py::len(chunk) == 0) {
                close_file();
                handler_.attr("finish")();
                settle(done_);
                return;
            }
            try {
                handler_.attr("write")(chunk);
                flushed = handler_.attr("flush")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                stopped(e.value());
                return;
            }
        } catch (...) {
            close_file();
            throw;
        }
        auto self = shared_from_this();
        flushed.attr("add_done_callback")(
            py::cpp_function([self](py::object future) { self->on_flushed(future); }));
    }

private:
    // Runs on the event loop once the last chunk is out (or could not go out).
    void on_flushed(const py::object &future) {
        try {
            if (done_.attr("done")().cast<bool>()) {  // the request was given up
                close_file();
                return;
            }
            if (future.attr("cancelled")().cast<bool>()) {
                stopped(import_attr("tornado.iostream", "StreamClosedError")());
                return;
            }
            py::object error = future.attr("exception")();
            if (!error.is_none()) {
                stopped(error);
                return;
            }
            send_next();
        } catch (py::error_already_set &e) {
            close_file();
            settle_with_error(done_, e.value());
        } catch (const std::exception &e) {
            close_file();
            settle_with_error(done_, import_attr("builtins", "RuntimeError")(plexa::text_of(e.what())));
        }
    }

    // A write or flush failed: no further chunk is read.
    void stopped(const py::object &error) {
        close_file();
        if (py::isinstance(error, import_attr("tornado.iostream", "StreamClosedError"))) {
            // The client went away: there is nobody left to answer.
            handler_.attr("log").attr("debug")(
                py::str("The client left before the download {} ended").format(
                    handler_.attr("request").attr("path")));
        } else {
            answer_failure(handler_, py::str(MSG_TRANSFER_FAILED),
                           py::str("{}: {}").format(MSG_TRANSFER_FAILED, error));
        }
        settle(done_);
    }

    void close_file() {
        if (closed_) return;
        closed_ = true;
        file_.attr("close")();
    }

    py::object handler_, file_, chunk_size_, done_;
    bool closed_ = false;
};

}  // namespace

PYBIND11_MODULE(outlet_route, m) {
    m.doc() = "Cache export endpoint.";
    // Loading fails when a module this endpoint relies on is missing.
    py::module_::import("zorv_plexa.server.handlers.graph_route");
    py::module_::import("zorv_plexa.server.handlers.socket_route");
    py::module_::import("zorv_plexa.server.misc");
    py::module_::import("zorv_plexa_core.misc");

    m.attr("PIPELINE_JSON") = PIPELINE_JSON;
    py::dict route_info;
    route_info["cache_buffer_size"] = CACHE_BUFFER_SIZE;
    m.attr("STORE_FACTS_ROUTE_INFO") = route_info;

    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    py::object cls = plexa::make_class(
        m, "CacheOutletRoute", py::make_tuple(api_handler),
        "Exports the cached outputs of a kernel's pipeline as a gzip tar archive download, "
        "reporting the progress to the kernel's websockets.");

    plexa::bind_finish_with_message(cls);

    plexa::def_method(
        cls, "_finish_with_artifact",
        [](py::object self, py::object artifact_name, py::object artifact_path) -> py::object {
            py::object quote = import_attr("urllib.parse", "quote");
            self.attr("set_header")("Content-Type", "application/octet-stream");
            self.attr("set_header")("Content-Disposition",
                                    py::str("attachment; filename=") + py::str(quote(artifact_name)));
            py::int_ size = import_attr("os.path", "getsize")(artifact_path);
            self.attr("set_header")("Content-Length", py::str(size));
            self.attr("set_status")(200);
            py::object chunk_size =
                import_attr(MODULE, "STORE_FACTS_ROUTE_INFO")["cache_buffer_size"];

            py::object done = import_attr("asyncio", "get_running_loop")().attr("create_future")();
            py::object file = import_attr("builtins", "open")(artifact_path, "rb");
            auto transfer = std::make_shared<Transfer>(self, file, chunk_size, done);
            // The first chunk goes out now: an error before anything was sent still fails
            // the export right here.
            transfer->send_next();
            return done;
        },
        py::arg("artifact_name"), py::arg("artifact_path"));

    plexa::def_authenticated(cls, "get", [](py::object self) -> py::object {
        py::object http_status = import_attr("http", "HTTPStatus");
        py::object missing_argument = import_attr("tornado.web", "MissingArgumentError");

        // 1. Query arguments, in this order.
        py::object kernel_id, ipynb_name;
        for (const char *name : {"kernel_id", "ipynb_name"}) {
            py::object value;
            try {
                value = self.attr("get_query_argument")(name);
            } catch (py::error_already_set &e) {
                if (!e.matches(missing_argument)) throw;
                plexa::finish_with_message(
                    self, http_status.attr("BAD_REQUEST"),
                    py::str(std::string(name) + " is required in the parameters of the query."));
                return py::none();
            }
            (std::string(name) == "kernel_id" ? kernel_id : ipynb_name) = value;
        }

        // 2.-5. The components to export.
        py::object dag_cabinet = import_attr("zorv_plexa.server.handlers.graph_route", "dag_cabinet");
        if (!dag_cabinet.contains(kernel_id)) {
            plexa::finish_with_message(self, http_status.attr("INTERNAL_SERVER_ERROR"),
                                       py::str("kernel_id: '{}' not valid.").format(kernel_id));
            return py::none();
        }
        py::object dag_info = dag_cabinet[kernel_id];
        py::object components = dag_info.attr("graph").attr("components");
        if (py::len(components) == 0) {
            plexa::finish_with_message(self, http_status.attr("INTERNAL_SERVER_ERROR"),
                                       py::str(MSG_NO_COMPONENTS));
            return py::none();
        }
        py::object successful =
            import_attr("zorv_plexa_core.misc", "ZORVPlexaComponentStatus.SUCCESSFUL.value");
        py::object cached =
            import_attr("zorv_plexa_core.misc", "ZORVPlexaDiskcacheStatus.CACHED.value");
        py::dict cached_pipeline;
        for (py::handle component : components) {
            py::object execution_status = component.attr("execution_status");
            py::object diskcache_status = component.attr("diskcache_status");
            if (execution_status.equal(successful) && diskcache_status.equal(cached))
                cached_pipeline[component.attr("identifier")] = describe(component);
        }
        if (py::len(cached_pipeline) == 0) {
            plexa::finish_with_message(self, http_status.attr("INTERNAL_SERVER_ERROR"),
                                       py::str(MSG_NO_CACHE));
            return py::none();
        }

        // 6.-7.
        py::str tar_filename = archive_name(ipynb_name);
        py::dict progress_msg;
        progress_msg["status"] = "invalid";
        progress_msg["progress"] = 0;
        py::dict cache_progress_data;
        cache_progress_data["procedure"] = "export:cache";
        cache_progress_data["msg"] = progress_msg;

        py::object os_path = py::module_::import("os.path");
        py::object rmtree = import_attr("shutil", "rmtree");
        py::object tar_thread = py::none();
        bool started = false;
        py::object temp_dir = py::none();
        auto remove_temp_dir = [&]() {
            if (!temp_dir.is_none()) rmtree(temp_dir, py::arg("ignore_errors") = true);
        };

        py::str failure;
        try {
            // 8. From here every error fails the export.
            send_progress(self, kernel_id, cache_progress_data, "invalid", 0);

            // 9.-10. The working directory and the pipeline entry.
            temp_dir = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = TEMP_PREFIX);
            py::object tarfile_path = os_path.attr("join")(temp_dir, tar_filename);
            py::object pipeline_path = os_path.attr("join")(temp_dir, PIPELINE_JSON);
            py::dict pipeline_info;
            pipeline_info["filepath"] = pipeline_path;
            pipeline_info["arcname"] = PIPELINE_JSON;
            py::bytes entry = plexa::json_text(cached_pipeline).attr("encode")("utf-8");
            {
                py::object f = import_attr("builtins", "open")(pipeline_path, "wb");
                try {
                    f.attr("write")(entry);
                } catch (...) {
                    f.attr("close")();
                    throw;
                }
                f.attr("close")();
            }
            long long estimate_size = os_path.attr("getsize")(pipeline_path).cast<long long>();

            // 11. The component folders and the estimate.
            py::object get_dir_size = import_attr("zorv_plexa.server.misc", "get_dir_size");
            py::list cache_info;
            for (auto item : cached_pipeline) {
                py::object dirpath = py::reinterpret_borrow<py::dict>(item.second)["component_cache_dir"];
                if (dirpath.is_none()) continue;
                py::dict info;
                info["dirpath"] = dirpath;
                info["arcname"] = py::str("component-") + py::str(item.first);
                cache_info.append(info);
                estimate_size += get_dir_size(py::arg("path") = dirpath).cast<long long>();
            }

            // 12.-13. Pack on the worker thread.
            tar_thread = import_attr("zorv_plexa.server.misc", "CacheCompressThread")(
                py::arg("tarfile_path") = tarfile_path, py::arg("pipeline_info") = pipeline_info,
                py::arg("cache_info") = cache_info);
            tar_thread.attr("start")();
            started = true;
            send_progress(self, kernel_id, cache_progress_data, "running", 0);

            // 14. Report how far the archive has grown until the thread is done.
            py::object sleep = import_attr("time", "sleep");
            long long tarfile_size = 0;
            while (!tar_thread.attr("is_stopped")().cast<bool>()) {
                if (!os_path.attr("exists")(tarfile_path).cast<bool>()) {
                    tar_thread.attr("join")(py::arg("timeout") = WAIT_FOR_FILE);
                    continue;
                }
                long long current_size = os_path.attr("getsize")(tarfile_path).cast<long long>();
                if (current_size > tarfile_size) {
                    tarfile_size = current_size;
                    auto progress = static_cast<long long>(static_cast<double>(current_size) /
                                                           static_cast<double>(estimate_size) * 100.0);
                    send_progress(self, kernel_id, cache_progress_data, "running", progress);
                }
                sleep(POLL_INTERVAL);
            }

            // 15. Only a complete archive is a success.
            tar_thread.attr("join")();
            py::object error = tar_thread.attr("error")();
            if (error.is_none()) {
                send_progress(self, kernel_id, cache_progress_data, "successful", 100);
                py::object sending = self.attr("_finish_with_artifact")(
                    py::arg("artifact_name") = tar_filename, py::arg("artifact_path") = tarfile_path);
                if (sending.is_none()) {
                    remove_temp_dir();
                    return py::none();
                }
                // The download goes on while the event loop serves other requests; the host
                // waits for `answered`, which ends once the working directory is gone.
                sending = import_attr("asyncio", "ensure_future")(sending);
                py::object answered =
                    import_attr("asyncio", "get_running_loop")().attr("create_future")();
                sending.attr("add_done_callback")(py::cpp_function(
                    [self, kernel_id, cache_progress_data, temp_dir, answered](py::object sent) {
                        try {
                            import_attr("shutil", "rmtree")(temp_dir, py::arg("ignore_errors") = true);
                            py::object error = sent.attr("cancelled")().cast<bool>()
                                                   ? py::none()
                                                   : sent.attr("exception")();
                            if (!error.is_none()) {
                                py::dict progress_data = cache_progress_data;
                                send_progress(self, kernel_id, progress_data, "failed", 0);
                                py::str text(error);
                                answer_failure(self, text,
                                               py::str("Cannot send the rest of the download: {}")
                                                   .format(text));
                            }
                            settle(answered);
                        } catch (py::error_already_set &e) {
                            settle_with_error(answered, e.value());
                        }
                    }));
                return answered;
            }
            failure = py::str(error);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failure = error_text(e);
        } catch (const std::exception &e) {
            failure = plexa::text_of(e.what());
        }

        // The export failed: wait for the packing to end, then drop everything it made.
        if (started) {
            tar_thread.attr("stop")();
            tar_thread.attr("join")();
        }
        remove_temp_dir();
        send_progress(self, kernel_id, cache_progress_data, "failed", 0);
        answer_failure(self, failure,
                       py::str("Cannot send the rest of the download: {}").format(failure));
        return py::none();
    });

    plexa::bind_transmit(cls);

    m.attr("CacheOutletRoute") = cls;
}
