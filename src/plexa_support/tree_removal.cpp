#include "plexa/tree_removal.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace plexa {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // Linux 6.6, the same number on every architecture; headers older than it lack it
#endif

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

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is open on the file `st` describes.
bool is(int fd, const struct stat &st) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && same_file(now, st);
}

// Gives the folder `st` (reached at `path_fd`, an O_PATH descriptor: fchmod
// refuses one) its mode `mode`, never through a link, and opens it for
// reading. Tried in turn, as the system allows:
//  - by its /proc/self/fd name, which names the folder itself;
//  - fchmodat2 with AT_EMPTY_PATH (Linux 6.6), which changes the descriptor's
//    own file: where /proc is missing or unusable (a sandbox without it, or a
//    /proc of another process namespace);
//  - by its name in `at`, a folder that no one but this process's user may
//    change (its owner, without write rights for group or others; a folder
//    of the tree loses those rights first, `at_in_tree`): there no other user
//    can put a link in the folder's place between the check and the change,
//    which then follows nothing but what this user put there.
// Each way ends in opening the folder and checking that it is the one reached
// at `path_fd`. -1 (errno set) when none can.
int give_rights(int at, bool at_in_tree, const char *name, int path_fd, const struct stat &st, mode_t mode) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", path_fd);
    if (::chmod(self, mode) == 0) {
        int fd = ::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && is(fd, st)) return fd;
        if (fd >= 0) ::close(fd);
    }
    bool changed = ::syscall(SYS_fchmodat2, path_fd, "", mode, AT_EMPTY_PATH) == 0;
    if (!changed) {
        struct stat holder;
        const mode_t others = S_IWGRP | S_IWOTH;
        bool alone = ::fstat(at, &holder) == 0 && holder.st_uid == ::geteuid();
        if (alone && (holder.st_mode & others) != 0) {
            alone = at_in_tree && ::fchmod(at, holder.st_mode & 07777 & ~others) == 0;
        }
        changed = alone && ::fchmodat(at, name, mode, 0) == 0;
    }
    if (!changed) return -1;
    int fd = ::openat(at, name, DIR_FLAGS);
    if (fd >= 0 && !is(fd, st)) {
        ::close(fd);
        fd = -1;
        errno = ENOENT;  // what was there has gone
    }
    return fd;
}

// Opens `name` in the folder `at` when the folder itself refuses its owner
// reading (mode 0000, 0300...): the folder is reached without following a link
// (O_PATH, which needs no right on it), given rwx through that descriptor, and
// opened again, so what is opened is what was changed.
int open_unreadable(int at, bool at_in_tree, const char *name) {
    int path_fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd < 0) return -1;
    int fd = -1;
    struct stat st;
    if (::fstat(path_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        fd = give_rights(at, at_in_tree, name, path_fd, st, (st.st_mode & 07777) | S_IRWXU);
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
    if (fd < 0 && errno == EACCES) fd = open_unreadable(at, true, name);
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
        if (fd < 0 && errno == EACCES) {
            // Reached from the folder that holds it, as every folder below it is.
            std::string holder = path, name;
            while (holder.size() > 1 && holder.back() == '/') holder.pop_back();
            const std::size_t slash = holder.rfind('/');
            name = slash == std::string::npos ? holder : holder.substr(slash + 1);
            holder = slash == std::string::npos ? "." : slash == 0 ? "/" : holder.substr(0, slash);
            int at = ::open(holder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (at >= 0) {
                fd = open_unreadable(at, false, name.c_str());
                ::close(at);
            }
        }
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
