// The unpacking thread of a cache import: checks an uploaded cache archive
// against the kernel's current pipeline and, when it fits, unpacks it.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plexa/answers.hpp"
#include "plexa/archive_reader.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/code_weight.hpp"
#include "plexa/collector_pause.hpp"
#include "plexa/json_weight.hpp"
#include "plexa/layout_worker.hpp"
#include "plexa/process.hpp"
#include "plexa/tree_removal.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;
using plexa::ArchiveReadError;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.misc.store_unpacker";
constexpr const char *PIPELINE_JSON = "pipeline.json";
// The most the pipeline entry may take: it is read into memory whole.
constexpr std::uint64_t PIPELINE_JSON_LIMIT = 64u << 20;
// The most that reading the pipeline entry (its bytes, its decoded text and the
// objects json.loads builds of it) may hold at once, as weighed before it is
// read. A pipeline as the export writes it weighs a little over twice its
// size: 2,000 components of 4 KiB code (9 MiB) 19 MiB, 9,754 of them (40 MiB)
// 92 MiB, one component of 60 MiB code 120 MiB.
constexpr std::uint64_t PIPELINE_MEMORY_LIMIT = 128u << 20;
// What the check may give the formatters when two codes differ as text, in the
// weight of plexa/code_weight.hpp (tokens, long statements counting more, and
// the characters). A weighed token costs isort and black together some 100 to
// 200 us and 1 KiB at their peak; the longest statement bounds their peak
// beyond that (a chain of 1,000 subscripts: 0.5 s and 20 MiB; of 4,000, 7 s
// and 300 MiB). Bounds: the longest statement of one code, one code (about
// 110 KB of plain code, or 2 MiB of a comment), and both codes of every pair
// the check lays out in one import.
constexpr std::uint64_t STATEMENT_TOKENS = 1000;
constexpr std::uint64_t CODE_WEIGHT = 1u << 15;
constexpr std::uint64_t IMPORT_WEIGHT = 1u << 16;
// The weight is a first filter; what passes it is laid out in a worker process
// (plexa/layout_worker.hpp) that the layout of one import may keep for
// LAYOUT_DEADLINE_SECONDS from its first code, and that is killed once its
// resident memory passes LAYOUT_MEMORY_LIMIT: what the worker was laying out
// then is too large to compare. The codes at the bounds above take it up to
// about 4 s and 100 MiB here (the interpreter with black, isort and IPython
// loaded takes 60 MiB of that); 512 MiB leaves room to spare for any code they
// let through, while a code that grows black past it (a chain of 4,000
// subscripts takes 300 MiB) ends there. Module attributes, read at each import.
constexpr double LAYOUT_DEADLINE_SECONDS = 15;
constexpr std::uint64_t LAYOUT_MEMORY_LIMIT = 512u << 20;
// The worker: a fresh interpreter that loads its module from the module's own
// file, without the packages' initialisers (they load Jupyter Server: 3 s),
// and without the working directory on its path (the server's root folder
// holds the user's files).
constexpr const char *LAYOUT_WORKER_MODULE = "zorv_plexa.server.misc.layout_worker";
constexpr const char *LAYOUT_WORKER_ENTRY =
    "import sys\n"
    "if sys.path[:1] == ['']: del sys.path[0]\n"
    "from importlib import util\n"
    "spec = util.spec_from_file_location('zorv_plexa.server.misc.layout_worker', sys.argv[1])\n"
    "worker = util.module_from_spec(spec)\n"
    "spec.loader.exec_module(worker)\n"
    "worker.main()\n";
constexpr const char *INVALID_CACHE_FILE = "Hint: This file is an invalid cache file.";
constexpr const char *STRUCTURE_CHANGED = "Hint: The pipeline structure has changed.";
constexpr const char *CODE_CHANGED = "Hint: The component\u2019s code has changed.";
constexpr const char *ENTRY_TOO_LARGE =
    "Refused archive member 'pipeline.json': reading it would take about {} MiB of memory, past the limit of {} MiB";
constexpr const char *CODE_TOO_LARGE =
    "Refused archive member 'pipeline.json': the code of component '{}' differs from the current code and is too "
    "large to compare; the import lays out at most {} tokens in one statement, {} weighed tokens in one code and "
    "{} in all";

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

// Whether the archive's parent identifiers `cached_ids` and the identifiers of
// the current component's parents differ as sets. The archive's values are
// hashed and looked up among the current ones but never made into a set: an
// upload can choose numbers whose hashes all collide, and building a set of
// them takes time in the square of their count (40,000 of them, 1 MB of JSON:
// 14 s). Errors are those of set() on both sides, in the same order: values
// that are not iterable or not hashable, a parent without "id".
bool parents_differ(py::handle cached_ids, py::handle component) {
    for (py::handle value : py::iter(cached_ids)) {
        if (PyObject_Hash(value.ptr()) == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    py::list current_ids;
    for (py::handle parent : component.attr("parents")) current_ids.append(parent["id"]);
    py::dict position;  // each current identifier -> its place
    Py_ssize_t count = 0;
    for (py::handle id : import_attr("builtins", "set")(current_ids)) position[id] = py::int_(count++);
    std::vector<bool> seen(static_cast<std::size_t>(count));
    Py_ssize_t found = 0;
    for (py::handle value : py::iter(cached_ids)) {
        PyObject *at = PyDict_GetItemWithError(position.ptr(), value.ptr());
        if (!at) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        const auto place = static_cast<std::size_t>(PyLong_AsSsize_t(at));
        if (!seen[place]) {
            seen[place] = true;
            ++found;
        }
    }
    return found != count;
}

plexa::CodeWeight code_weight(py::handle text) {
    if (PyUnicode_READY(text.ptr()) != 0) throw py::error_already_set();
    const void *data = PyUnicode_DATA(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    py::gil_scoped_release unlocked;  // a str never changes: read without the GIL
    return plexa::weigh_code(data, kind, length);
}

// A component's identifier fit for a message: long ones keep their start and end.
py::str shown_identifier(py::handle identifier) {
    py::str text = py::str(identifier);
    if (py::len(text) <= 64) return text;
    const Py_ssize_t length = static_cast<Py_ssize_t>(py::len(text));
    return py::str("{}...{}").format(text[py::slice(0, 30, 1)], text[py::slice(length - 30, length, 1)]);
}

// One entry of the archive's pipeline that the current pipeline shares.
struct SharedEntry {
    enum class Code { Same, Changed, Unread, Unknown };
    py::handle identifier;  // a key of the archive's pipeline, which outlives the check
    bool parents_differ = false;
    Code code = Code::Same;
    py::object archive_code, current_code;
};

// A code that is no text cannot be laid out: format_with_isort (looked up on
// this module) refuses it with its TypeError before isort runs, the archive's
// code first, as the check calls it. Had it taken it, the codes are compared as
// they are.
SharedEntry::Code code_that_is_no_text(const SharedEntry &entry) {
    py::object isort = py::module_::import(MODULE).attr("format_with_isort");
    if (!PyUnicode_Check(entry.archive_code.ptr())) {
        isort(entry.archive_code);
    } else {
        isort(py::arg("code") = entry.current_code);
    }
    return entry.archive_code.equal(entry.current_code) ? SharedEntry::Code::Same : SharedEntry::Code::Changed;
}

// A text's UTF-8 bytes for the layout worker, lone surrogates kept.
std::string utf8(py::handle text) {
    PyObject *bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// Sets up the layout worker of one import (it starts at its first code).
void set_up_layout_worker(std::optional<plexa::LayoutWorker> &worker) {
    py::object fsencode = import_attr("os", "fsencode");
    std::vector<std::string> argv = {
        py::bytes(fsencode(import_attr("sys", "executable"))).cast<std::string>(), "-c", LAYOUT_WORKER_ENTRY,
        py::bytes(fsencode(import_attr(LAYOUT_WORKER_MODULE, "__file__"))).cast<std::string>()};
    worker.emplace(std::move(argv), plexa::environment_with(),
                   import_attr(MODULE, "LAYOUT_DEADLINE_SECONDS").cast<double>(),
                   import_attr(MODULE, "LAYOUT_MEMORY_LIMIT").cast<std::uint64_t>());
}

// Lays out both codes of `entry` in the worker: Same or Changed, Unknown when
// the layout was cut off (or the deadline had passed). An error the formatters
// raised is raised again here, as its own type when it is a built-in one.
SharedEntry::Code laid_out_in_worker(plexa::LayoutWorker &worker, const SharedEntry &entry) {
    if (worker.expired()) return SharedEntry::Code::Unknown;
    const std::string archive = utf8(entry.archive_code), current = utf8(entry.current_code);
    plexa::LayoutOutcome outcome;
    try {
        py::gil_scoped_release unlocked;
        outcome = worker.compare(archive, current);
    } catch (const plexa::SpawnError &e) {
        plexa::raise_spawn_error(e);
    } catch (const plexa::LayoutError &e) {
        py::object builtins = py::module_::import("builtins");
        py::object kind = py::getattr(builtins, e.kind.c_str(), py::none());
        py::str message = py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "surrogatepass"));
        if (kind.is_none() || !PyType_Check(kind.ptr()) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(kind.ptr()),
                              reinterpret_cast<PyTypeObject *>(PyExc_BaseException))) {
            kind = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
            message = py::str("{}: {}").format(e.kind, message);
        }
        PyErr_SetObject(kind.ptr(), message.ptr());
        throw py::error_already_set();
    }
    switch (outcome) {
        case plexa::LayoutOutcome::Same:
            return SharedEntry::Code::Same;
        case plexa::LayoutOutcome::Changed:
            return SharedEntry::Code::Changed;
        default:
            return SharedEntry::Code::Unknown;
    }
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
    const bool structure_changed = py::len(current_ids.attr("__and__")(cached_ids)) == 0;

    // Every shared entry is read in order, with every lookup that can fail; a
    // code that is no text is refused here (the formatters take only text).
    // Equal texts are equal once laid out: the formatters give the same text for
    // the same input. Texts that differ wait.
    std::vector<SharedEntry> entries;
    py::dict cached = cached_pipeline;
    for (auto item : cached) {
        py::handle identifier = item.first;
        if (!plexa_pipeline.attr("__contains__")(identifier).cast<bool>()) continue;
        py::object description = py::reinterpret_borrow<py::object>(item.second);
        py::object component = plexa_pipeline[identifier];
        SharedEntry entry;
        entry.identifier = identifier;
        entry.parents_differ = parents_differ(description["parent_ids"], component);
        entry.archive_code = description["component_cell_code"];
        entry.current_code = component.attr("code");
        if (PyUnicode_Check(entry.archive_code.ptr()) && PyUnicode_Check(entry.current_code.ptr())) {
            entry.code = entry.archive_code.equal(entry.current_code) ? SharedEntry::Code::Same
                                                                      : SharedEntry::Code::Unread;
        } else {
            entry.code = code_that_is_no_text(entry);
        }
        entries.push_back(std::move(entry));
    }

    // The last failing test sets the message: the tests are read from the last
    // one back, laying out codes that differ as text until one fails. A code the
    // formatters may not be given (past the bounds above), or whose layout was
    // cut off, may have changed or not; the answer stands when it is the same
    // either way.
    enum Outcome { PASSED = 1, STRUCTURE = 2, CODE = 4 };
    int outcomes = 0;
    std::uint64_t budget = IMPORT_WEIGHT;
    py::object unread;  // the last component whose code could not be laid out
    py::list laid_out;  // the components whose codes were laid out, in that order
    self.attr("_laid_out") = laid_out;
    std::optional<plexa::LayoutWorker> worker;
    bool decided = false;
    for (auto entry = entries.rbegin(); entry != entries.rend() && !decided; ++entry) {
        if (entry->code == SharedEntry::Code::Unread) {
            const plexa::CodeWeight archive = code_weight(entry->archive_code);
            const plexa::CodeWeight current = code_weight(entry->current_code);
            const std::uint64_t weight = archive.weight + current.weight;
            if (archive.longest > STATEMENT_TOKENS || current.longest > STATEMENT_TOKENS ||
                archive.weight > CODE_WEIGHT || current.weight > CODE_WEIGHT || weight > budget) {
                entry->code = SharedEntry::Code::Unknown;
            } else {
                budget -= weight;
                if (!worker) set_up_layout_worker(worker);
                entry->code = laid_out_in_worker(*worker, *entry);
                if (entry->code != SharedEntry::Code::Unknown) laid_out.append(entry->identifier);
            }
            if (entry->code == SharedEntry::Code::Unknown && !unread) {
                unread = py::reinterpret_borrow<py::object>(entry->identifier);
            }
        }
        if (entry->code == SharedEntry::Code::Changed) {
            outcomes |= CODE;
            decided = true;
        } else if (entry->code == SharedEntry::Code::Unknown) {
            outcomes |= CODE;
        }
        if (!decided && entry->parents_differ) {
            outcomes |= STRUCTURE;
            decided = true;
        }
    }
    if (worker) {
        py::gil_scoped_release unlocked;
        worker->stop();
    }
    if (!decided) outcomes |= structure_changed ? STRUCTURE : PASSED;

    if (outcomes == STRUCTURE) record(self, "BAD_REQUEST", py::str(STRUCTURE_CHANGED));
    if (outcomes == CODE) record(self, "BAD_REQUEST", py::str(CODE_CHANGED));
    if (outcomes != PASSED && outcomes != STRUCTURE && outcomes != CODE) {
        py::str message =
            py::str(CODE_TOO_LARGE).format(shown_identifier(unread), STATEMENT_TOKENS, CODE_WEIGHT, IMPORT_WEIGHT);
        PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        throw py::error_already_set();
    }
}

// The archive bytes: read from the stream's current position. At position 0
// an io.BytesIO over a bytes object hands back that object itself, uncopied.
py::bytes archive_bytes(py::handle byte_obj) {
    py::object data = byte_obj.attr("read")();
    if (!PyBytes_Check(data.ptr())) data = py::bytes(data);
    return data;
}

// The text of the pipeline entry as a text file reads: UTF-8, with universal
// newlines (CR LF and CR become LF), so positions in a JSON error count lines
// and characters as an editor does. Newlines are translated in the bytes when
// they are UTF-8 (`translate`); bytes that are not are decoded as they are, and
// the decoder's error names its position in them. The bytes are let go once
// decoded.
py::object entry_text(std::string data, bool translate) {
    if (translate) {
        py::gil_scoped_release unlocked;
        plexa::translate_newlines(data);
    }
    PyObject *decoded = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    std::string().swap(data);
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

// Free bytes for an unprivileged writer on the file system that holds `path`,
// or would hold it: a folder not made yet is measured at its nearest existing
// ancestor.
std::uint64_t free_space(const std::string &path) {
    fs::path at = fs::absolute(path);
    struct statvfs info;
    while (::statvfs(at.c_str(), &info) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || at == at.parent_path()) {
            throw fs::filesystem_error("cannot read the free space", path,
                                       std::error_code(errno, std::generic_category()));
        }
        at = at.parent_path();
    }
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

py::str too_large(std::uint64_t size, std::uint64_t free) {
    return py::str("Not enough free disk space to unpack the archive: its files take {}B, "
                   "the destination's file system has {}B free.")
        .format(size, free);
}

// A new, empty folder beside `cache_dir` (so that it can take its place by a
// rename), with the default permissions.
std::string make_staging_folder(const fs::path &cache_dir) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        fs::path staging = cache_dir.parent_path() / (".unpacking-" + std::string(suffix));
        if (::mkdir(staging.c_str(), 0777) == 0) return staging.string();
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create a folder to unpack into", staging,
                                       std::error_code(errno, std::generic_category()));
        }
    }
    throw fs::filesystem_error("cannot create a folder to unpack into", cache_dir,
                               std::error_code(EEXIST, std::generic_category()));
}

// Puts the unpacked folder `staging` in the place of `cache_dir` in one step;
// the earlier contents end up at `staging`, to be deleted.
void swap_in(const std::string &staging, const std::string &cache_dir) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, cache_dir.c_str(), RENAME_EXCHANGE) == 0) return;
    int err = errno;
    if (err == ENOENT) {  // nothing there any more: a plain rename
        if (::rename(staging.c_str(), cache_dir.c_str()) == 0) return;
        err = errno;
    } else if (err == EINVAL || err == ENOSYS || err == EPERM) {
        // A file system or kernel without exchange (the C library answers EINVAL
        // for a kernel without renameat2), or a seccomp filter that refuses the
        // call (EPERM): the earlier folder steps aside first.
        const std::string aside = staging + ".earlier";
        if (::rename(cache_dir.c_str(), aside.c_str()) == 0) {
            if (::rename(staging.c_str(), cache_dir.c_str()) == 0) {
                // Left where the caller deletes the earlier import.
                if (::rename(aside.c_str(), staging.c_str()) != 0) plexa::remove_tree(aside);
                return;
            }
            err = errno;
            ::rename(aside.c_str(), cache_dir.c_str());
        } else {
            err = errno;
        }
    }
    throw fs::filesystem_error("cannot put the unpacked archive in place", cache_dir,
                               std::error_code(err, std::generic_category()));
}

void run(py::object self) {
    self.attr("_stop_event").attr("clear")();
    try {
        py::bytes data = archive_bytes(self.attr("_byte_obj"));
        const std::string cache_dir = py::bytes(import_attr("os", "fsencode")(self.attr("_cache_dir")));
        const char *bytes = PyBytes_AS_STRING(data.ptr());
        const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
        plexa::ArchiveReader reader(bytes, size);

        // The whole archive is read and checked first; the pipeline entry is
        // read into memory and checked there; only a regular file of that name
        // is accepted, and it is never read from disk.
        // An archive whose files cannot fit is refused as soon as their sizes
        // say so, before the rest of it is inflated; so is a pipeline entry
        // larger than PIPELINE_JSON_LIMIT, before any of it is read.
        const std::string root = fs::weakly_canonical(fs::absolute(cache_dir)).string();
        plexa::ArchiveSurvey survey;
        std::uint64_t free = 0;
        {
            py::gil_scoped_release unlocked;
            free = free_space(cache_dir);
            survey = reader.survey(PIPELINE_JSON, root, free, PIPELINE_JSON_LIMIT);
        }
        if (!survey.found) {  // stopped before the entry: too large
            record(self, "INTERNAL_SERVER_ERROR", too_large(survey.declared_size, free));
            self.attr("_stop_event").attr("set")();
            return;
        }
        {
            py::gil_scoped_release unlocked;
            fs::create_directories(cache_dir);
            plexa::write_member_file((fs::path(cache_dir) / PIPELINE_JSON).string(), survey.entry);
        }
        // Weighed before it is read: json.loads can build objects tens of times
        // the size of the text.
        plexa::JsonWeight weight;
        const auto max_depth = import_attr("sys", "getrecursionlimit")().cast<std::uint64_t>();
        {
            py::gil_scoped_release unlocked;
            weight = plexa::weigh_json(survey.entry.data.data(), survey.entry.data.size(), max_depth);
        }
        if (weight.peak() > PIPELINE_MEMORY_LIMIT) {
            record(self, "INTERNAL_SERVER_ERROR",
                   py::str(ENTRY_TOO_LARGE).format((weight.peak() + (1u << 20) - 1) >> 20, PIPELINE_MEMORY_LIMIT >> 20));
            self.attr("_stop_event").attr("set")();
            return;
        }
        py::object cached_pipeline;
        {
            py::object text = entry_text(std::move(survey.entry.data), weight.utf8 && weight.has_cr);
            plexa::CollectorPause pause;
            cached_pipeline = import_attr("json", "loads")(text);
        }
        self.attr("_compare_pipeline_for_import")(
            py::arg("plexa_pipeline") = self.attr("_dag_components"),
            py::arg("cached_pipeline") = cached_pipeline);
        py::object err_msg = self.attr("_err_msg");
        if (!err_msg.is_none() && py::len(err_msg) > 0) {
            self.attr("_stop_event").attr("set")();
            return;
        }
        // A refused member or damage anywhere in the archive: the earlier
        // import stays as it is.
        if (survey.fault) std::rethrow_exception(survey.fault);
        if (survey.too_large) {
            record(self, "INTERNAL_SERVER_ERROR", too_large(survey.declared_size, free));
            self.attr("_stop_event").attr("set")();
            return;
        }

        // Unpacked beside the destination, which it replaces only once complete.
        const std::string staging = make_staging_folder(cache_dir);
        self.attr("_unpack_dir") = error_text(staging.c_str());
        self.attr("_status_code") = http_status("CONTINUE");
        {
            py::gil_scoped_release unlocked;
            try {
                reader.extract_all(staging, survey);
                swap_in(staging, cache_dir);
            } catch (...) {
                plexa::remove_tree(staging);
                throw;
            }
        }
        // The destination is filled; what lies at `staging` now is the earlier import.
        self.attr("_unpack_dir") = self.attr("_cache_dir");
        {
            py::gil_scoped_release unlocked;
            plexa::remove_tree(staging);
            ::unlink(staging.c_str());  // had it been a link or a file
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
    self.attr("_unpack_dir") = self.attr("_cache_dir");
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
    m.attr("LAYOUT_DEADLINE_SECONDS") = LAYOUT_DEADLINE_SECONDS;
    m.attr("LAYOUT_MEMORY_LIMIT") = LAYOUT_MEMORY_LIMIT;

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
            self.attr("_unpack_dir") = cache_dir;
            self.attr("_laid_out") = py::list();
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
    plexa::def_property(
        cls, "unpack_dir", [](py::object self) { return self.attr("_unpack_dir"); },
        "The folder being filled: while unpacking a new folder beside the destination, "
        "which takes the destination's place once complete; the destination otherwise.");
    plexa::def_property(
        cls, "laid_out", [](py::object self) { return self.attr("_laid_out"); },
        "The identifiers of the shared components whose codes the check laid out (in a worker process), "
        "in the order it laid them out.");
    plexa::def_method(cls, "run", [](py::object self) { run(self); });
    plexa::def_method(
        cls, "_compare_pipeline_for_import",
        [](py::object self, py::object plexa_pipeline, py::object cached_pipeline) {
            compare_pipeline_for_import(self, plexa_pipeline, cached_pipeline);
        },
        py::arg("plexa_pipeline"), py::arg("cached_pipeline"));
    m.attr("CacheDecompressThread") = cls;
}
