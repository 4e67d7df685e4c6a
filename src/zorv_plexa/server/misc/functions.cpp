// Shared functions of the server: directory size, graph revisions and the
// parsing of platform (Corvane) request errors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plexa/class_layer.hpp"

namespace py = pybind11;
using plexa::import_attr;

namespace {

constexpr const char *STATUS_CODE_PATTERN = R"(response=<Response \[(\d+)\]>)";
constexpr const char *RESPONSE_TEXT_PATTERN = R"(response\.text=({.*?})(?:,|$))";

// ---------------------------------------------------------------- get_dir_size

// Beyond this many nested directories the walk gives up with an error.
constexpr int MAX_DIR_DEPTH = 256;

struct WalkFailure {
    int error = 0;           // errno of the failing call
    bool too_deep = false;   // MAX_DIR_DEPTH exceeded
    std::string path;        // the path it failed on
};

using DirId = std::pair<dev_t, ino_t>;

class DirSizer {
   public:
    // Total bytes of the regular files below `path` (links followed); false on failure.
    bool run(const std::string &path, std::uint64_t &total) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(errno, path);
        return walk(path, fd, 0, total);
    }

    WalkFailure failure;

   private:
    // The directories of the current descent, so that a link back to one of
    // them is not followed into a loop.
    std::vector<DirId> path_stack_;

    bool fail(int error, const std::string &path) {
        failure.error = error;
        failure.path = path;
        return false;
    }

    bool on_current_path(const DirId &id) const {
        for (const DirId &d : path_stack_)
            if (d == id) return true;
        return false;
    }

    // Takes ownership of `fd`, an open directory.
    bool walk(const std::string &path, int fd, int depth, std::uint64_t &total) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            return fail(error, path);
        }
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            int error = errno;
            ::close(fd);
            return fail(error, path);
        }
        path_stack_.emplace_back(st.st_dev, st.st_ino);
        bool ok = walk_entries(path, dir, depth, total);
        path_stack_.pop_back();
        ::closedir(dir);
        return ok;
    }

    bool walk_entries(const std::string &path, DIR *dir, int depth, std::uint64_t &total) {
        const int dfd = ::dirfd(dir);
        while (true) {
            errno = 0;
            struct dirent *entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) return fail(errno, path);
                return true;
            }
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            std::string child = path;
            if (child.empty() || child.back() != '/') child += '/';
            child += name;

            struct stat st;
            switch (entry->d_type) {
                case DT_REG:
                    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, child);
                    total += static_cast<std::uint64_t>(st.st_size);
                    break;
                case DT_DIR:
                    if (!descend(child, depth, total)) return false;
                    break;
                case DT_LNK:
                case DT_UNKNOWN:
                    // The kind is that of what the entry points at.
                    if (::fstatat(dfd, name, &st, 0) != 0) {
                        int error = errno;
                        // A link that points at nothing (or only at links, or
                        // through a file) adds nothing.
                        if (error == ENOENT || error == ELOOP || error == ENOTDIR) {
                            struct stat lst;
                            if (::fstatat(dfd, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(lst.st_mode))
                                break;
                        }
                        return fail(error, child);
                    }
                    if (S_ISREG(st.st_mode)) {
                        total += static_cast<std::uint64_t>(st.st_size);
                    } else if (S_ISDIR(st.st_mode)) {
                        if (!descend(child, depth, total)) return false;
                    }
                    break;
                default:  // device, pipe, socket
                    break;
            }
        }
    }

    bool descend(const std::string &child, int depth, std::uint64_t &total) {
        if (depth + 1 > MAX_DIR_DEPTH) {
            failure.too_deep = true;
            failure.path = child;
            return false;
        }
        int fd = ::open(child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(errno, child);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            return fail(error, child);
        }
        if (on_current_path({st.st_dev, st.st_ino})) {
            // A link back to a directory we are inside: its files are already being counted.
            ::close(fd);
            return true;
        }
        return walk(child, fd, depth + 1, total);
    }
};

py::object get_dir_size(py::object path) {
    if (!PyUnicode_Check(path.ptr())) {
        throw py::type_error("path must be str, not " + std::string(Py_TYPE(path.ptr())->tp_name));
    }
    py::bytes encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) throw py::error_already_set();
    std::string raw = encoded;
    if (raw.find('\0') != std::string::npos) throw py::value_error("embedded null byte");

    DirSizer sizer;
    std::uint64_t total = 0;
    bool ok;
    {
        py::gil_scoped_release release;
        ok = sizer.run(raw, total);
    }
    if (!ok) {
        py::object filename = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
            sizer.failure.path.data(), static_cast<Py_ssize_t>(sizer.failure.path.size())));
        if (!filename) throw py::error_already_set();
        if (sizer.failure.too_deep) {
            // Formatted in Python: the name may hold bytes that are not UTF-8.
            py::str message = py::str("directories nested too deeply: {}").format(filename);
            PyErr_SetObject(PyExc_RecursionError, message.ptr());
            throw py::error_already_set();
        }
        errno = sizer.failure.error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        throw py::error_already_set();
    }
    return py::int_(total);
}

// ---------------------------------------------------------- graph revisions

// identifier -> revision component, in pipeline order (a repeated identifier
// keeps the later component).
py::dict revision_table(py::handle pipeline, py::handle component_model) {
    py::dict table;
    py::str id_key("id");
    py::tuple empty_args(0);
    for (py::handle component : pipeline.attr("graph").attr("components")) {
        py::list parent_ids;
        for (py::handle parent : component.attr("parents")) parent_ids.append(parent[id_key]);
        py::dict fields;
        py::object identifier = component.attr("identifier");
        fields["identifier"] = identifier;
        fields["name"] = component.attr("name");
        fields["metadata"] = component.attr("metadata");
        fields["execution_status"] = component.attr("execution_status");
        fields["diskcache_status"] = component.attr("diskcache_status");
        fields["diskcache_dir"] = component.attr("diskcache_dir");
        fields["summary"] = component.attr("summary");
        fields["captured"] = component.attr("captured");
        fields["parent_ids"] = parent_ids;
        PyObject *built = PyObject_Call(component_model.ptr(), empty_args.ptr(), fields.ptr());
        if (!built) throw py::error_already_set();
        table[identifier] = py::reinterpret_steal<py::object>(built);
    }
    return table;
}

py::object get_graph_revision_info(py::object prev_dag_info, py::object curr_dag_info) {
    py::object models = py::module_::import("zorv_plexa.server.misc.models");
    py::object component_model = models.attr("ZORVPlexaGraphRevisionComponentModel");
    py::dict previous = revision_table(prev_dag_info, component_model);
    py::dict current = revision_table(curr_dag_info, component_model);

    py::dict added;
    py::dict revised;
    py::list deleted;
    for (auto item : current) {
        PyObject *before = PyDict_GetItemWithError(previous.ptr(), item.first.ptr());
        if (!before) {
            if (PyErr_Occurred()) throw py::error_already_set();
            added[item.first] = item.second;
            continue;
        }
        // Equal models (same type, same field values) have equal dict() forms;
        // only the others need their dict() forms compared.
        py::handle before_model(before);
        if (before_model.equal(item.second)) continue;
        py::object before_form = before_model.attr("model_dump")();
        py::object after_form = item.second.attr("model_dump")();
        if (!before_form.equal(after_form)) revised[item.first] = item.second;
    }
    for (auto item : previous) {
        if (!current.contains(item.first)) deleted.append(item.first);
    }

    py::object update = models.attr("ZORVPlexaComponentUpdateModel")(
        py::arg("added") = added, py::arg("revised") = revised, py::arg("deleted") = deleted);
    return models.attr("ZORVPlexaGraphRevisionModel")(
        py::arg("identifier") = curr_dag_info.attr("identifier"),
        py::arg("updated_components") = update);
}

// ------------------------------------------------------- platform errors

py::tuple parse_corvane_exception(py::object error_str) {
    if (!PyUnicode_Check(error_str.ptr())) {
        throw py::type_error("error_str must be str, not " +
                             std::string(Py_TYPE(error_str.ptr())->tp_name));
    }
    py::object HTTPStatus = import_attr("http", "HTTPStatus");
    py::tuple fallback = py::make_tuple(HTTPStatus.attr("INTERNAL_SERVER_ERROR"), error_str);
    py::object search = import_attr("re", "search");
    py::object status_match = search(STATUS_CODE_PATTERN, error_str);
    py::object text_match = search(RESPONSE_TEXT_PATTERN, error_str);
    if (status_match.is_none() || text_match.is_none()) return fallback;

    py::object status;
    try {
        status = HTTPStatus(py::int_(status_match.attr("group")(1)));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError)) return fallback;
        throw;
    }

    py::object message = text_match.attr("group")(1);
    // The shortest braced text stops at the first "}," - inside a nested object
    // that cuts the body short. Then the whole object starting at that brace is
    // the message, when the text holds one. A body nested too deeply to decode
    // keeps the braced text: every text gives a pair.
    try {
        import_attr("json", "loads")(message);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_RecursionError)) return py::make_tuple(status, message);
        if (!e.matches(import_attr("json", "JSONDecodeError"))) throw;
        py::object start = text_match.attr("start")(1);
        try {
            py::tuple decoded = import_attr("json", "JSONDecoder")().attr("raw_decode")(error_str, start);
            if (PyDict_Check(decoded[0].ptr())) {
                py::object end = decoded[1];
                message = error_str[py::slice(start, end, py::none())];
            }
        } catch (py::error_already_set &inner) {
            if (!inner.matches(import_attr("json", "JSONDecodeError")) &&
                !inner.matches(PyExc_RecursionError))
                throw;
        }
    }
    return py::make_tuple(status, message);
}

}  // namespace

PYBIND11_MODULE(functions, m) {
    m.doc() = "Shared functions of the server.";
    // Loading fails when the core package or the revision models are missing.
    py::module_::import("zorv_plexa_core.misc.models");
    py::object models = py::module_::import("zorv_plexa.server.misc.models");
    models.attr("ZORVPlexaComponentUpdateModel");
    models.attr("ZORVPlexaGraphRevisionComponentModel");
    models.attr("ZORVPlexaGraphRevisionModel");

    m.def("get_dir_size", &get_dir_size, py::arg("path"),
          "Bytes held by the regular files below the directory `path` (links followed).");
    m.def("get_graph_revision_info", &get_graph_revision_info, py::arg("prev_dag_info"),
          py::arg("curr_dag_info"),
          "The revision (added, revised, deleted components) from `prev_dag_info` to "
          "`curr_dag_info`.");
    m.def("parse_corvane_exception", &parse_corvane_exception, py::arg("error_str"),
          "(HTTPStatus, message) read from the text of a failed platform request.");
}
