// Dataset differences: how the staged copy of a dataset kept on the server's disk
// differs from its stored version, by an rsync dry run.
//
// Folders below the server's root directory <root>:
//   <root>/dataset/<name>/          the stored dataset: v1, v2, ... and optionally latest
//   <root>/dataset-staged/<name>/   its staged copy
//
// VolumeDeltaRoute compares every stored dataset at once, one worker thread (and
// one rsync) per dataset; SingleVolumeDeltaRoute compares the one it is asked for.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plexa/answers.hpp"
#include "plexa/class_layer.hpp"
#include "plexa/process.hpp"

namespace py = pybind11;
using plexa::http_status;
using plexa::import_attr;

namespace {

constexpr const char *MODULE = "zorv_plexa.server.handlers.volume_delta_route";
constexpr const char *DATASET_DIR = "dataset";
constexpr const char *STAGED_DIR = "dataset-staged";
constexpr const char *LATEST = "latest";
constexpr const char *FIRST_VERSION = "v1";
constexpr const char *DOES_NOT_EXIST = " does not exist.";
constexpr const char *ADDED = "added";
constexpr const char *DELETED = "deleted";
constexpr const char *EDITED = "edited";
// Stored folders may lie on a network mount: one comparison may take a while,
// but not for ever. Read from the module at every run.
constexpr long RSYNC_TIMEOUT_SECONDS = 600;

// rsync's itemized lines: an 11-character change field, one blank, the path.
constexpr size_t PATH_COLUMN = 12;

const char *const RSYNC_OPTIONS[] = {"-aui", "--dry-run", "--delete",
                                     "--exclude=.zorv-plexa-logs",
                                     "--exclude=.ipynb_checkpoints"};

py::object os_path(const char *name) { return import_attr("os.path", name); }

void require_text(py::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be str, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
}

// ---------------------------------------------------------------------------
// Building the command

py::list rsync_cmd(py::object base_path, py::object dataset_name) {
    py::object join = os_path("join");
    py::object exists = os_path("exists");
    py::str sep = import_attr("os", "sep");
    py::object source = join(base_path, STAGED_DIR, dataset_name) + sep;
    py::object stored_path = join(base_path, DATASET_DIR, dataset_name);
    py::object stored = stored_path + sep;
    // Compared with "latest", else with the first version, else with the whole
    // stored folder; never with the highest version.
    py::object destination = stored;
    if (py::bool_(exists(join(stored_path, LATEST)))) {
        destination = stored + py::str("/latest/");
    } else if (py::bool_(exists(join(stored_path, FIRST_VERSION)))) {
        destination = stored + py::str("/v1/");
    }
    py::list cmd;
    cmd.append(py::str("rsync"));
    for (const char *option : RSYNC_OPTIONS) cmd.append(py::str(option));
    cmd.append(source);
    cmd.append(destination);
    return cmd;
}

// ---------------------------------------------------------------------------
// Reading the version

// The number of a version entry ("v" and one or more ASCII digits), or None.
py::object version_number(py::handle name) {
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 2 || PyUnicode_ReadChar(name.ptr(), 0) != 'v') return py::none();
    std::string digits;
    for (Py_ssize_t i = 1; i < length; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
        if (c < '0' || c > '9') return py::none();
        digits.push_back(static_cast<char>(c));
    }
    // Python integers: no number of digits is too many.
    return py::reinterpret_steal<py::object>(PyLong_FromString(digits.c_str(), nullptr, 10));
}

py::object current_version(py::object dataset_path, py::object dataset_name) {
    py::object folder = os_path("join")(dataset_path, dataset_name);
    py::object fsdecode = import_attr("os", "fsdecode");
    // A missing or unreadable folder raises to the caller.
    py::list names = import_attr("os", "listdir")(folder);
    py::object highest = py::int_(0);
    for (py::handle entry : names) {
        py::object name = fsdecode(entry);
        py::object number = version_number(name);
        if (!number.is_none() && number > highest) highest = number;
    }
    return highest;
}

// ---------------------------------------------------------------------------
// Running rsync

std::vector<std::string> argument_bytes(py::handle cmd) {
    py::object fsencode = import_attr("os", "fsencode");
    std::vector<std::string> argv;
    for (py::handle item : cmd) {
        std::string arg = py::bytes(fsencode(item));
        if (arg.find('\0') != std::string::npos) {
            plexa::raise(PyExc_ValueError, "embedded null byte");
        }
        argv.push_back(std::move(arg));
    }
    return argv;
}

py::str decode_replacing(const std::string &raw) {
    PyObject *text =
        PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

double rsync_timeout(const py::module_ &m) {
    return m.attr("RSYNC_TIMEOUT_SECONDS").cast<double>();
}

void run_rsync(const py::module_ &m, py::object cmd, py::object results, py::object key) {
    std::vector<std::string> argv = argument_bytes(cmd);
    double timeout = rsync_timeout(m);
    py::tuple outcome;
    try {
        plexa::ProcessOptions options;
        options.timeout_seconds = timeout;
        plexa::ProcessResult run = plexa::run_process_nogil(argv, options);
        if (run.timed_out) {
            py::str text = py::str("rsync did not finish within {} seconds.")
                               .format(m.attr("RSYNC_TIMEOUT_SECONDS"));
            outcome = py::make_tuple(false, text);
        } else if (run.returncode == 0) {
            outcome = py::make_tuple(true, decode_replacing(run.out));
        } else {
            outcome = py::make_tuple(false, decode_replacing(run.err));
        }
    } catch (const plexa::SpawnError &error) {
        outcome = py::make_tuple(false, decode_replacing(error.what()));
    }
    // Under the GIL: each worker inserts its own key, and a plain dict keeps
    // the order in which the runs ended.
    results[key] = outcome;
}

// ---------------------------------------------------------------------------
// Parsing rsync's itemized output

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Byte offset of character `n` of a UTF-8 line (or its length when shorter).
size_t offset_of_char(const std::string &line, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // continuation
        if (count == n) return i;
        ++count;
    }
    return line.size();
}

int octal(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// rsync writes a byte it will not print as "\#ooo" (and a backslash that comes
// before such a sequence as "\#134"); each escape becomes its byte again.
std::string unescape(const std::string &path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 4 < path.size() && path[i + 1] == '#') {
            int a = octal(path[i + 2]), b = octal(path[i + 3]), c = octal(path[i + 4]);
            if (a >= 0 && b >= 0 && c >= 0 && a * 64 + b * 8 + c <= 0xFF) {
                out.push_back(static_cast<char>(a * 64 + b * 8 + c));
                i += 4;
                continue;
            }
        }
        out.push_back(path[i]);
    }
    return out;
}

py::str char_at(const std::string &code, size_t n) {
    py::str text = decode_replacing(code);
    if (static_cast<size_t>(PyUnicode_GetLength(text.ptr())) <= n) return py::str("");
    return py::str(text[py::int_(n)]);
}

py::list parse_file_changes(py::object file_changes) {
    require_text(file_changes, "file_changes");
    // Whatever a str may hold gets through; what is no UTF-8 ends up replaced.
    PyObject *raw = PyUnicode_AsEncodedString(file_changes.ptr(), "utf-8", "surrogatepass");
    if (raw == nullptr) throw py::error_already_set();
    std::string text = py::reinterpret_steal<py::bytes>(raw);
    while (!text.empty() && text.back() == '\n') text.pop_back();

    py::list changes;
    size_t line_start = 0;
    while (line_start <= text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos) line_end = text.size();
        std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;

        size_t code_start = 0;
        while (code_start < line.size() && is_blank(line[code_start])) ++code_start;
        if (code_start == line.size()) continue;  // no words
        size_t code_end = code_start;
        while (code_end < line.size() && !is_blank(line[code_end])) ++code_end;
        std::string code = line.substr(code_start, code_end - code_start);

        // Attributes alone: nothing to transfer.
        if (code[0] == '.') continue;
        const char *status;
        if (code.compare(0, 4, "*del") == 0) {
            status = DELETED;
        } else {
            // The third character tells a new entry; a code without one cannot be told.
            py::str third = char_at(code, 2);
            if (py::len(third) == 0) continue;
            status = third.equal(py::str("+")) ? ADDED : EDITED;
        }

        // The path starts at the first non-blank after the code, or at rsync's
        // path column when that comes first (a name may begin with blanks).
        size_t first_word = code_end;
        while (first_word < line.size() && is_blank(line[first_word])) ++first_word;
        size_t column = std::max(offset_of_char(line, PATH_COLUMN), std::min(code_end + 1, line.size()));
        size_t path_start = std::min(first_word, column);

        py::dict record;
        record["path"] = decode_replacing(unescape(line.substr(path_start)));
        record["status"] = py::str(status);
        changes.append(record);
    }
    return changes;
}

// ---------------------------------------------------------------------------
// The endpoints

py::object server_root() {
    return import_attr("zorv_plexa.server.misc", "JupyterHostServerFacts")().attr("root_dir");
}

py::dict does_not_exist(py::object path) {
    py::dict result;
    result["message"] = path + py::str(DOES_NOT_EXIST);
    return result;
}

py::dict dataset_entry(py::object name, py::object version, py::object changes) {
    py::dict entry;
    entry["dataset_name"] = name;
    entry["current_version"] = version;
    entry["changes"] = changes;
    return entry;
}

// One plain folder name: not empty, not "." or "..", no path separator.
bool is_plain_name(const py::str &name) {
    if (py::len(name) == 0 || name.equal(py::str(".")) || name.equal(py::str(".."))) return false;
    py::object os = py::module_::import("os");
    for (const char *attr : {"sep", "altsep"}) {
        py::object separator = os.attr(attr);
        if (!separator.is_none() && name.attr("__contains__")(separator).cast<bool>()) return false;
    }
    return true;
}

void all_datasets(py::object self) {
    py::object status = http_status("OK");
    py::object root = server_root();
    py::object join = os_path("join");
    py::object dataset_root = join(root, DATASET_DIR);
    if (!py::bool_(os_path("exists")(dataset_root))) {
        self.attr("_finish_with_result")(py::arg("status_code") = status,
                                         py::arg("result") = does_not_exist(dataset_root));
        return;
    }

    py::object isdir = os_path("isdir");
    py::list listing = import_attr("os", "listdir")(dataset_root);
    py::dict cmds, current_versions;
    for (py::handle name : listing) {
        if (py::str(name).attr("startswith")(".").cast<bool>()) continue;
        if (!py::bool_(isdir(join(dataset_root, name)))) continue;
        cmds[name] = self.attr("_rsync_cmd")(root, name);
        current_versions[name] = self.attr("_current_version")(dataset_root, name);
    }

    // One worker per dataset, all at once: the request waits for the slowest
    // comparison, not for their sum.
    py::dict thread_results;
    py::list threads;
    py::object thread_class = import_attr("threading", "Thread");
    py::object run = self.attr("_run_rsync");
    for (auto item : cmds) {
        py::object worker = thread_class(
            py::arg("target") = run,
            py::arg("args") = py::make_tuple(item.second, thread_results, item.first));
        worker.attr("start")();
        threads.append(worker);
    }
    for (py::handle worker : threads) worker.attr("join")();

    // In the order the runs ended; the first failure ends the walk.
    py::dict result;
    py::list datasets;
    py::object parse = self.attr("_parse_file_changes");
    for (auto item : thread_results) {
        py::tuple outcome = py::reinterpret_borrow<py::tuple>(item.second);
        if (!py::bool_(outcome[0])) {
            status = http_status("INTERNAL_SERVER_ERROR");
            result["message"] = outcome[1];
            break;
        }
        datasets.append(dataset_entry(py::reinterpret_borrow<py::object>(item.first),
                                      current_versions[item.first], parse(outcome[1])));
    }
    result["datasets"] = datasets;
    self.attr("_finish_with_result")(py::arg("status_code") = status, py::arg("result") = result);
}

void one_dataset(py::object self) {
    py::object facts = import_attr("zorv_plexa.server.misc", "JupyterHostServerFacts")();
    py::str name = self.attr("get_query_argument")("dataset_name");
    py::object root = facts.attr("root_dir");
    py::object join = os_path("join");
    py::object dataset_root = join(root, DATASET_DIR);
    py::object folder = join(dataset_root, name);
    // A name with a NUL byte exists nowhere.
    if (!is_plain_name(name) || !py::bool_(os_path("exists")(folder))) {
        self.attr("_finish_with_result")(py::arg("status_code") = http_status("OK"),
                                         py::arg("result") = does_not_exist(folder));
        return;
    }
    py::object cmd = self.attr("_rsync_cmd")(root, name);
    py::object version = self.attr("_current_version")(dataset_root, name);
    py::dict results;
    self.attr("_run_rsync")(cmd, results, name);
    py::tuple outcome = py::reinterpret_borrow<py::tuple>(results[name]);
    if (!py::bool_(outcome[0])) {
        py::dict failure;
        failure["message"] = outcome[1];
        self.attr("_finish_with_result")(
            py::arg("status_code") = http_status("INTERNAL_SERVER_ERROR"),
            py::arg("result") = failure);
        return;
    }
    py::object changes = self.attr("_parse_file_changes")(outcome[1]);
    self.attr("_finish_with_result")(py::arg("status_code") = http_status("OK"),
                                     py::arg("result") = dataset_entry(name, version, changes));
}

}  // namespace

PYBIND11_MODULE(volume_delta_route, m) {
    m.doc() = "Dataset difference endpoints (rsync dry run between staged and stored folders).";
    py::module_::import("tornado");
    py::object api_handler = import_attr("jupyter_server.base.handlers", "APIHandler");
    // Loading fails without the server facts.
    import_attr("zorv_plexa.server.misc", "JupyterHostServerFacts");

    m.attr("RSYNC_TIMEOUT_SECONDS") = py::int_(RSYNC_TIMEOUT_SECONDS);

    py::object base = plexa::make_class(
        m, "DataSetDiffRootRoute", py::make_tuple(api_handler, import_attr("abc", "ABC")),
        "Common base of the dataset difference endpoints: the rsync dry run and its parse.");
    plexa::bind_finish_with_result(base, plexa::ResultForm::ExactDict);
    plexa::def_static(base, "_rsync_cmd", &rsync_cmd, py::arg("base_path"),
                      py::arg("dataset_name"),
                      "The rsync dry-run argument list comparing a staged dataset with its "
                      "stored version.");
    plexa::def_static(base, "_current_version", &current_version, py::arg("dataset_path"),
                      py::arg("dataset_name"),
                      "The highest N of the entries vN of a stored dataset, or 0.");
    // Reads the module's RSYNC_TIMEOUT_SECONDS at every run, importing the module by name.
    plexa::def_static(
        base, "_run_rsync",
        [](py::object cmd, py::object results, py::object key) {
            run_rsync(py::module_::import(MODULE), cmd, results, key);
        },
        py::arg("cmd"), py::arg("results"), py::arg("key"),
        "Runs rsync (GIL released) and stores (True, output) or (False, error text) "
        "under results[key].");
    plexa::def_static(base, "_parse_file_changes", &parse_file_changes, py::arg("file_changes"),
                      "Change records {\"path\", \"status\"} of rsync's itemized output.");

    py::object all_cls = plexa::make_class(
        m, "VolumeDeltaRoute", py::make_tuple(base),
        "GET: the differences of every stored dataset with its staged copy.");
    plexa::def_authenticated(all_cls, "get", &all_datasets);

    py::object one_cls = plexa::make_class(
        m, "SingleVolumeDeltaRoute", py::make_tuple(base),
        "GET ?dataset_name=...: the differences of one stored dataset with its staged copy.");
    plexa::def_authenticated(one_cls, "get", &one_dataset);

    m.attr("DataSetDiffRootRoute") = base;
    m.attr("VolumeDeltaRoute") = all_cls;
    m.attr("SingleVolumeDeltaRoute") = one_cls;
}
