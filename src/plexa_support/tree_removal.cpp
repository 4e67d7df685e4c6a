#include "plexa/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
};

bool identify(int fd, Level &level) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    return true;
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
            folder = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        (folder ? level.subfolders : others).emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : others) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno == EISDIR) level.subfolders.push_back(name);
    }
}

}  // namespace

void remove_tree(const std::string &path) noexcept {
    int fd = -1;
    try {
        fd = ::open(path.c_str(), DIR_FLAGS);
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
                int child = ::openat(fd, name.c_str(), DIR_FLAGS);
                Level next;
                next.name = std::move(name);
                if (child < 0 || !identify(child, next)) {
                    if (child >= 0) ::close(child);
                    // Not openable (or replaced meanwhile): it may still be empty, or a link.
                    if (::unlinkat(fd, next.name.c_str(), AT_REMOVEDIR) != 0)
                        ::unlinkat(fd, next.name.c_str(), 0);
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
            int parent = ::openat(fd, "..", DIR_FLAGS);
            ::close(fd);
            fd = parent;
            if (fd < 0) return;
            const Level &up = levels[levels.size() - 2];
            Level seen;
            if (!identify(fd, seen) || seen.dev != up.dev || seen.ino != up.ino) {
                ::close(fd);
                return;
            }
            ::unlinkat(fd, level.name.c_str(), AT_REMOVEDIR);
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
