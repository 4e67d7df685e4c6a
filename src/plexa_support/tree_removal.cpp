#include "plexa/tree_removal.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace plexa {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One folder of the descent: its name in its parent, its identity (to make
// sure that ".." leads back to it) and the subfolders still to be deleted.
struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> subfolders;
    bool listed = false;
    bool opened_up = false;  // its owner was given rwx on it (tried once)
};

bool identify(int fd, Level &level) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    return true;
}

// Gives the owner read, write and search rights on the folder open at `fd`, as
// a folder's owner may whatever its mode, so that it can be emptied. Tried once
// per folder, and only after an operation in it was refused: a folder of
// another owner stays as it is. Whether it worked is what it returns.
bool open_up(int fd, Level &level) {
    if (level.opened_up) return false;
    level.opened_up = true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
    return ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// Runs `op` (a call that answers -1 and errno) and, when it was refused for
// want of rights in the folder open at `fd`, once more after opening that
// folder up.
template <class Op>
int in_folder(int fd, Level &level, Op op) {
    int rc = op();
    if (rc < 0 && errno == EACCES && open_up(fd, level)) rc = op();
    return rc;
}

// Opens `name` in the folder `at` when the folder itself refuses its owner
// reading (mode 0000, 0300...): the folder is reached without following a link
// (O_PATH, which needs no right on it), given rwx through that descriptor
// (by its /proc/self/fd name: fchmod refuses an O_PATH descriptor), and opened
// through it again, so what is opened is what was changed.
int open_unreadable(int at, const char *name) {
    int path_fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return -1;
    int fd = -1;
    struct stat st;
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
    if (::fstat(path_fd, &st) == 0 && S_ISDIR(st.st_mode) &&
        ::chmod(self, (st.st_mode & 07777) | S_IRWXU) == 0) {
        fd = ::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int err = errno;
    ::close(path_fd);
    errno = err;
    return fd;
}

// Opens the subfolder `name` of the folder open at `at`, giving rights on the
// way where its owner lacks them: search in `at`, then reading `name` itself.
int open_subfolder(int at, Level &parent, const char *name) {
    int fd = in_folder(at, parent, [&] { return ::openat(at, name, DIR_FLAGS); });
    if (fd < 0 && errno == EACCES) fd = open_unreadable(at, name);
    return fd;
}

// Deletes what is not a folder in the folder open at `fd` and notes its subfolders.
void list_and_unlink(int fd, Level &level) {
    level.listed = true;
    int list_fd = ::dup(fd);
    if (list_fd < 0) return;
    DIR *dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> others;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            auto look = [&] { return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW); };
            folder = in_folder(fd, level, look) == 0 && S_ISDIR(st.st_mode);
        }
        (folder ? level.subfolders : others).emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : others) {
        // A read-only file goes like any other: only the folder's rights count.
        auto remove_file = [&] { return ::unlinkat(fd, name.c_str(), 0); };
        if (in_folder(fd, level, remove_file) != 0 && errno == EISDIR) level.subfolders.push_back(name);
    }
}

}  // namespace

void remove_tree(const std::string &path) noexcept {
    int fd = -1;
    try {
        fd = ::open(path.c_str(), DIR_FLAGS);
        if (fd < 0 && errno == EACCES) fd = open_unreadable(AT_FDCWD, path.c_str());
        if (fd < 0) return;
        std::vector<Level> levels(1);
        if (!identify(fd, levels[0])) {
            ::close(fd);
            return;
        }
        while (true) {
            Level &level = levels.back();
            if (!level.listed) list_and_unlink(fd, level);
            if (!level.subfolders.empty()) {
                std::string name = std::move(level.subfolders.back());
                level.subfolders.pop_back();
                int child = open_subfolder(fd, level, name.c_str());
                Level next;
                next.name = std::move(name);
                if (child < 0 || !identify(child, next)) {
                    if (child >= 0) ::close(child);
                    // Not openable (or replaced meanwhile): it may still be empty, or a link.
                    auto remove_folder = [&] { return ::unlinkat(fd, next.name.c_str(), AT_REMOVEDIR); };
                    if (in_folder(fd, level, remove_folder) != 0) ::unlinkat(fd, next.name.c_str(), 0);
                    continue;
                }
                ::close(fd);
                fd = child;
                levels.push_back(std::move(next));
                continue;
            }
            if (levels.size() == 1) break;
            // Back up one level. ".." must be the folder we came from: if the
            // tree was moved meanwhile, stop rather than delete elsewhere.
            int parent = in_folder(fd, level, [&] { return ::openat(fd, "..", DIR_FLAGS); });
            ::close(fd);
            fd = parent;
            if (fd < 0) return;
            Level &up = levels[levels.size() - 2];
            Level seen;
            if (!identify(fd, seen) || seen.dev != up.dev || seen.ino != up.ino) {
                ::close(fd);
                return;
            }
            in_folder(fd, up, [&] { return ::unlinkat(fd, level.name.c_str(), AT_REMOVEDIR); });
            levels.pop_back();
        }
        ::close(fd);
        fd = -1;
        ::rmdir(path.c_str());
    } catch (...) {
        // Out of memory for the names: what was deleted stays deleted.
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace plexa
