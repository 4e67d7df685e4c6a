#include "plexa/dir_size.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace plexa {
namespace {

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
    // Every directory walked so far. Links may reach one directory along many
    // paths (a ladder of two links per level reaches the last one 2^n times) or
    // lead back into the descent; each is walked once, so the work is bounded by
    // the distinct directories and the total is the bytes they hold.
    std::set<DirId> walked_;

    bool fail(int error, const std::string &path) {
        failure.error = error;
        failure.path = path;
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
        walked_.emplace(st.st_dev, st.st_ino);
        bool ok = walk_entries(path, dir, depth, total);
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
        if (walked_.count({st.st_dev, st.st_ino}) != 0) {
            // Reached before, through a link or its own entry: already counted.
            ::close(fd);
            return true;
        }
        return walk(child, fd, depth + 1, total);
    }
};

}  // namespace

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

}  // namespace plexa
