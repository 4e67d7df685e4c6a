// The unpacking thread of a cache import: checks an uploaded cache archive
// against the kernel's current pipeline and, when it fits, unpacks it.
#include <pybind11/pybind11.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "plexa/answers.hpp"
#include "plexa/archive_reader.hpp"
#include "plexa/class_layer.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;
using plexa::ArchiveReadError;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.misc.store_unpacker";
constexpr const char *PIPELINE_JSON = "pipeline.json";
constexpr const char *INVALID_CACHE_FILE = "Hint: This file is an invalid cache file.";
constexpr const char *STRUCTURE_CHANGED = "Hint: The pipeline structure has changed.";
constexpr const char *CODE_CHANGED = "Hint: The component\u2019s code has changed.";

void record(py::handle self, const char *status, py::object message) {
    self.attr("_status_code") = http_status(status);
    self.attr("_err_msg") = message;
}

// An error text from the C++ side: member names in it are the archive's bytes,
// which need not be UTF-8; such bytes are kept as the file-system decoding keeps
// them (surrogate escapes) instead of failing the conversion.
py::str error_text(const char *text) {
    PyObject *decoded = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                             "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Formatters are looked up on this module at each use.
py::str formatted(py::handle code, bool by_keyword) {
    py::module_ m = py::module_::import(MODULE);
    py::object sorted_code = by_keyword ? m.attr("format_with_isort")(py::arg("code") = code)
                                        : m.attr("format_with_isort")(code);
    return m.attr("format_with_black")(py::arg("code") = sorted_code);
}

void compare_pipeline_for_import(py::object self, py::object plexa_pipeline,
                                 py::object cached_pipeline) {
    if (!PyDict_CheckExact(cached_pipeline.ptr())) {
        throw py::type_error(std::string("type of argument \"cached_pipeline\" must be dict; got ") +
                             Py_TYPE(cached_pipeline.ptr())->tp_name + " instead");
    }
    py::object set = import_attr("builtins", "set");
    py::object current_ids = set(plexa_pipeline.attr("keys")());
    py::object cached_ids = set(cached_pipeline.attr("keys")());
    if (py::len(current_ids.attr("__and__")(cached_ids)) == 0) record(self, "BAD_REQUEST", py::str(STRUCTURE_CHANGED));

    py::dict cached = cached_pipeline;
    for (auto item : cached) {
        py::handle identifier = item.first;
        if (!plexa_pipeline.attr("__contains__")(identifier).cast<bool>()) continue;
        py::object description = py::reinterpret_borrow<py::object>(item.second);
        py::object component = plexa_pipeline[identifier];

        py::object cached_parents = set(description["parent_ids"]);
        py::list current_parent_ids;
        for (py::handle parent : component.attr("parents")) current_parent_ids.append(parent["id"]);
        if (!cached_parents.equal(set(current_parent_ids))) {
            record(self, "BAD_REQUEST", py::str(STRUCTURE_CHANGED));
        }

        py::str archive_code = formatted(description["component_cell_code"], false);
        py::str current_code = formatted(component.attr("code"), true);
        if (!archive_code.equal(current_code)) record(self, "BAD_REQUEST", py::str(CODE_CHANGED));
    }
}

// The archive bytes: read from the stream's current position. At position 0
// an io.BytesIO over a bytes object hands back that object itself, uncopied.
py::bytes archive_bytes(py::handle byte_obj) {
    py::object data = byte_obj.attr("read")();
    if (!PyBytes_Check(data.ptr())) data = py::bytes(data);
    return data;
}

// Deletes `path` with everything below it, going on past what cannot be deleted
// (which stays); no error is reported. Links are removed, never followed.
void remove_tree(const fs::path &path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            remove_tree(it->path());
    }
    fs::remove(path, ec);
}

void run(py::object self) {
    self.attr("_stop_event").attr("clear")();
    try {
        py::bytes data = archive_bytes(self.attr("_byte_obj"));
        const std::string cache_dir = py::bytes(import_attr("os", "fsencode")(self.attr("_cache_dir")));
        const char *bytes = PyBytes_AS_STRING(data.ptr());
        const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
        plexa::ArchiveReader reader(bytes, size);

        // The pipeline entry is read into memory and checked there; only a
        // regular file of that name is accepted, and it is never read from disk.
        plexa::ArchiveMember entry;
        {
            py::gil_scoped_release unlocked;
            entry = reader.read_member(PIPELINE_JSON);
            fs::create_directories(cache_dir);
            plexa::write_member_file((fs::path(cache_dir) / PIPELINE_JSON).string(), entry);
        }
        py::object text = py::bytes(entry.data).attr("decode")("utf-8");
        py::object cached_pipeline = import_attr("json", "loads")(text);
        self.attr("_compare_pipeline_for_import")(
            py::arg("plexa_pipeline") = self.attr("_dag_components"),
            py::arg("cached_pipeline") = cached_pipeline);
        py::object err_msg = self.attr("_err_msg");
        if (!err_msg.is_none() && py::len(err_msg) > 0) {
            self.attr("_stop_event").attr("set")();
            return;
        }

        self.attr("_status_code") = http_status("CONTINUE");
        {
            py::gil_scoped_release unlocked;
            remove_tree(cache_dir);
            fs::create_directories(cache_dir);
            reader.extract_all(cache_dir, PIPELINE_JSON);
        }
        self.attr("_status_code") = http_status("OK");
    } catch (const ArchiveReadError &e) {
        if (e.kind() == ArchiveReadError::Kind::NotAnArchive) {
            record(self, "NOT_IMPLEMENTED", py::str(INVALID_CACHE_FILE));
        } else {
            record(self, "INTERNAL_SERVER_ERROR", error_text(e.what()));
        }
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyError)) {
            record(self, "NOT_IMPLEMENTED", py::str(INVALID_CACHE_FILE));
        } else {
            record(self, "INTERNAL_SERVER_ERROR", py::str(e.value()));
        }
    } catch (const fs::filesystem_error &e) {
        record(self, "INTERNAL_SERVER_ERROR", error_text(e.what()));
    } catch (const std::exception &e) {
        record(self, "INTERNAL_SERVER_ERROR", error_text(e.what()));
    }
    self.attr("_stop_event").attr("set")();
}

}  // namespace

PYBIND11_MODULE(store_unpacker, m) {
    m.doc() = "The unpacking thread of a cache import.";
    py::object utils = py::module_::import("zorv_plexa_core.common.utils");
    m.attr("format_with_isort") = utils.attr("format_with_isort");
    m.attr("format_with_black") = utils.attr("format_with_black");
    m.attr("ZORVPlexaComponentModel") =
        import_attr("zorv_plexa_core.misc.models", "ZORVPlexaComponentModel");
    m.attr("PIPELINE_JSON") = PIPELINE_JSON;

    py::object thread = import_attr("threading", "Thread");
    py::object cls = plexa::make_class(m, "CacheDecompressThread", py::make_tuple(thread),
                                       "Decompress imported cache to cache directory");

    plexa::def_method(
        cls, "__init__",
        [](py::object self, py::object byte_obj, py::object cache_dir,
                py::object dag_components) {
            if (!PyUnicode_CheckExact(cache_dir.ptr())) {
                throw py::type_error(
                    std::string("type of argument \"cache_dir\" must be str; got ") +
                    Py_TYPE(cache_dir.ptr())->tp_name + " instead");
            }
            import_attr("threading", "Thread.__init__")(self);
            self.attr("_stop_event") = import_attr("threading", "Event")();
            self.attr("_byte_obj") = byte_obj;
            self.attr("_cache_dir") = cache_dir;
            self.attr("_dag_components") = dag_components;
            self.attr("_status_code") = http_status("OK");
            self.attr("_err_msg") = py::none();
        },
        py::arg("byte_obj"), py::arg("cache_dir"), py::arg("dag_components"));
    plexa::def_method(cls, "stop", [](py::object self) { self.attr("_stop_event").attr("set")(); });
    plexa::def_method(cls, "is_stopped", [](py::object self) -> bool {
        return self.attr("_stop_event").attr("is_set")().cast<bool>();
    });
    plexa::def_property(
        cls, "status_code", [](py::object self) { return self.attr("_status_code"); },
        "The outcome so far (an HTTPStatus).");
    plexa::def_property(
        cls, "err_msg", [](py::object self) { return self.attr("_err_msg"); },
        "The message of the recorded failure; None while there is none.");
    plexa::def_method(cls, "run", [](py::object self) { run(self); });
    plexa::def_method(
        cls, "_compare_pipeline_for_import",
        [](py::object self, py::object plexa_pipeline, py::object cached_pipeline) {
            compare_pipeline_for_import(self, plexa_pipeline, cached_pipeline);
        },
        py::arg("plexa_pipeline"), py::arg("cached_pipeline"));
    m.attr("CacheDecompressThread") = cls;
}
