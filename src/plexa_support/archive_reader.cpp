#include "plexa/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace plexa {
namespace {

namespace fs = std::filesystem;
using Kind = ArchiveReadError::Kind;
using Path = std::vector<std::string>;

constexpr unsigned PERM_MASK = 0777;  // no set-uid, set-gid or sticky bit
constexpr int MAX_LINK_HOPS = 40;

struct ReadArchive {
    archive *a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

struct WriteDisk {
    archive *w = archive_write_disk_new();
    ~WriteDisk() { archive_write_free(w); }
};

std::string error_text(archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    return text && *text ? text : fallback;
}

std::string in_quotes(const std::string &name) { return "'" + name + "'"; }

[[noreturn]] void refuse(const std::string &name, const std::string &why) {
    throw ArchiveReadError(Kind::Refused, "Refused archive member " + in_quotes(name) + ": " + why);
}

// Opens the archive and reads its first header. Anything that fails here means
// the bytes are no gzip-compressed tar at all. Returns false for an archive
// without members.
bool open_first(ReadArchive &r, const void *data, std::size_t size, archive_entry **entry) {
    archive_read_support_filter_gzip(r.a);
    archive_read_support_format_tar(r.a);
    const char *not_archive = "not a gzip-compressed tar archive";
    if (size == 0 || archive_read_open_memory(r.a, data, size) != ARCHIVE_OK) {
        throw ArchiveReadError(Kind::NotAnArchive, not_archive);
    }
    int rc = archive_read_next_header(r.a, entry);
    if (rc == ARCHIVE_EOF) {
        // An empty tar stream: accepted as an archive only when it was gzip.
        if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP)
            throw ArchiveReadError(Kind::NotAnArchive, not_archive);
        return false;
    }
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::NotAnArchive, error_text(r.a, not_archive));
    // Exactly one gzip layer over the tar: a plain tar, or gzip over gzip, is refused.
    if (archive_filter_count(r.a) != 2 || archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) {
        throw ArchiveReadError(Kind::NotAnArchive, not_archive);
    }
    return true;
}

// Next header after the first; false at the end of the archive.
bool next_header(ReadArchive &r, archive_entry **entry) {
    int rc = archive_read_next_header(r.a, entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
    return true;
}

// A member's name as tar readers give it: a folder's trailing "/" removed.
std::string name_of(const char *raw) {
    std::string name = raw;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

Path split(const std::string &name) {
    Path parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

std::string join(const Path &parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}
std::string join(const Path &parts) { return join(parts, parts.size()); }

bool has_dotdot(const std::string &name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

const char *type_name(mode_t type) {
    switch (type) {
        case AE_IFCHR: return "character device";
        case AE_IFBLK: return "block device";
        case AE_IFIFO: return "FIFO";
        case AE_IFSOCK: return "socket";
        default: return "unsupported member type";
    }
}

// What this archive has put into the destination so far, by physical path
// (relative to the destination, no link inside): which paths are symbolic
// links (and where they lead), which are regular files, and which paths a
// link's target went through. A path a link target went through must keep its
// meaning, or a link that was inside when it was checked could lead out later
// (a link "s" -> "d1/d2" and a link "a" -> "s/../.." stay inside only while
// "s" stays a link).
class Tree {
   public:
    // Resolve `rel` from the directory `base`. False when it leads out of the
    // destination. With `follow_last` a link in the last element is followed.
    bool resolve(Path base, const std::string &rel, bool follow_last, Path &out) {
        const Path parts = split(rel);  // keeps "..": only empty and "." elements go
        Path stack = std::move(base);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string &part = parts[i];
            if (part == "..") {
                if (stack.empty()) return false;
                stack.pop_back();
                continue;
            }
            stack.push_back(part);
            bool last = i + 1 == parts.size();
            if (last && !follow_last) break;
            std::string through = join(stack);
            if (!last) used_.emplace(through, links_.count(through) > 0);
            int hops = 0;
            for (auto it = links_.find(through); it != links_.end(); it = links_.find(through)) {
                if (++hops > MAX_LINK_HOPS) return false;
                stack = it->second;
                through = join(stack);
                if (!last) used_.emplace(through, links_.count(through) > 0);
            }
        }
        out = std::move(stack);
        return true;
    }

    // May a member of this kind be put at `key`?
    const char *conflict(const std::string &key, bool is_link) const {
        auto it = used_.find(key);
        if (it == used_.end()) return nullptr;
        if (it->second) return "replaces a link that an earlier link leads through";
        if (is_link) return "turns a folder that an earlier link leads through into a link";
        return nullptr;
    }

    void put_link(const std::string &key, Path target) {
        regular_.erase(key);
        links_[key] = std::move(target);
    }
    void put_regular(const std::string &key) {
        links_.erase(key);
        regular_.insert(key);
    }
    void put_other(const std::string &key) {
        links_.erase(key);
        regular_.erase(key);
    }
    bool is_regular(const std::string &key) const { return regular_.count(key) > 0; }

   private:
    std::map<std::string, Path> links_;
    std::set<std::string> regular_;
    std::map<std::string, bool> used_;  // path -> it was a link when used
};

}  // namespace

ArchiveMember ArchiveReader::read_member(const std::string &name) const {
    ReadArchive r;
    archive_entry *entry = nullptr;
    bool more = open_first(r, data_, size_, &entry);
    while (more) {
        const char *path = archive_entry_pathname(entry);
        if (path && name == name_of(path)) {
            if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) != AE_IFREG) {
                refuse(name, "not a regular file");
            }
            ArchiveMember member;
            member.perm = archive_entry_perm(entry) & PERM_MASK;
            member.has_mtime = archive_entry_mtime_is_set(entry);
            member.mtime = member.has_mtime ? archive_entry_mtime(entry) : 0;
            char buf[65536];
            for (;;) {
                la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
                if (n < 0) throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
                if (n == 0) break;
                member.data.append(buf, static_cast<std::size_t>(n));
            }
            return member;
        }
        more = next_header(r, &entry);
    }
    throw ArchiveReadError(Kind::NotAnArchive, "no member " + in_quotes(name));
}

void ArchiveReader::extract_all(const std::string &dest, const std::string &skip) const {
    // The destination's own path holds no link: every check below is made on it.
    std::error_code ec;
    fs::path root_path = fs::canonical(dest, ec);
    if (ec) throw ArchiveReadError(Kind::Write, "Cannot use " + in_quotes(dest) + ": " + ec.message());
    const std::string root = root_path.string();

    ReadArchive r;
    WriteDisk w;
    // Ownership is never restored (no ARCHIVE_EXTRACT_OWNER), nor ACLs, flags or
    // extended attributes. Nothing is written through a link, and no name with
    // ".." is accepted. Absolute names are refused below before the destination
    // is put in front of every name.
    archive_write_disk_set_options(w.w, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    archive_entry *entry = nullptr;
    bool more = open_first(r, data_, size_, &entry);
    bool skipped = false;
    Tree tree;
    for (; more; more = next_header(r, &entry)) {
        const char *raw = archive_entry_pathname(entry);
        if (!raw) throw ArchiveReadError(Kind::Refused, "Refused archive member without a usable name");
        const std::string name = name_of(raw);
        if (name == skip) {
            if (skipped) refuse(name, "a second " + in_quotes(skip) + " at the root");
            skipped = true;
            continue;
        }
        if (name.empty()) refuse(name, "empty name");
        if (name[0] == '/') refuse(name, "absolute name");
        if (has_dotdot(name)) refuse(name, "name leads out of the destination");

        const Path parts = split(name);
        const std::string key = join(parts);
        const char *hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        Path parent(parts.begin(), parts.empty() ? parts.end() : parts.end() - 1);

        enum { Regular, Directory, Link, Hardlink } kind;
        if (hardlink) {
            kind = Hardlink;
        } else if (type == AE_IFREG) {
            kind = Regular;
        } else if (type == AE_IFDIR) {
            kind = Directory;
        } else if (type == AE_IFLNK) {
            kind = Link;
        } else {
            refuse(name, type_name(type));
        }
        if (parts.empty() && kind != Directory) refuse(name, "names the destination itself");
        if (const char *why = tree.conflict(key, kind == Link)) refuse(name, why);

        if (kind == Link) {
            const char *target_raw = archive_entry_symlink(entry);
            std::string target = target_raw ? target_raw : "";
            if (target.empty()) refuse(name, "link without a target");
            Path base = parent;
            if (target[0] == '/') {
                // An absolute target is accepted only when it lies in the destination.
                if (target.compare(0, root.size(), root) != 0 ||
                    (target.size() > root.size() && target[root.size()] != '/')) {
                    refuse(name, "link target " + in_quotes(target) + " lies outside the destination");
                }
                target = target.substr(root.size());
                base.clear();
            }
            Path resolved;
            if (!tree.resolve(base, target, true, resolved)) {
                refuse(name, "link target " + in_quotes(target_raw) + " lies outside the destination");
            }
            tree.put_link(key, std::move(resolved));
        } else if (kind == Hardlink) {
            std::string target = hardlink;
            if (target.empty() || target[0] == '/' || has_dotdot(target)) {
                refuse(name, "hard link target " + in_quotes(hardlink) + " lies outside the destination");
            }
            Path resolved;
            if (!tree.resolve(Path(), target, false, resolved) || !tree.is_regular(join(resolved))) {
                refuse(name, "hard link target " + in_quotes(hardlink) +
                                 " is no regular file unpacked from this archive");
            }
            archive_entry_set_hardlink(entry, (root + "/" + join(resolved)).c_str());
            tree.put_regular(key);
        } else if (kind == Regular) {
            tree.put_regular(key);
        } else {
            tree.put_other(key);
        }

        archive_entry_set_pathname(entry, key.empty() ? root.c_str() : (root + "/" + key).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & PERM_MASK);

        if (archive_write_header(w.w, entry) < ARCHIVE_WARN) {
            refuse(name, error_text(w.w, "cannot be written"));
        }
        if (archive_entry_size(entry) > 0 && kind != Link) {
            const void *block;
            size_t len;
            la_int64_t offset;
            for (;;) {
                int rc = archive_read_data_block(r.a, &block, &len, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN)
                    throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
                if (archive_write_data_block(w.w, block, len, offset) < ARCHIVE_WARN) {
                    throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(name) + ": " +
                                                        error_text(w.w, "write failed"));
                }
            }
        }
        if (archive_write_finish_entry(w.w) < ARCHIVE_WARN) {
            throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(name) + ": " +
                                                error_text(w.w, "write failed"));
        }
    }
    if (archive_write_close(w.w) < ARCHIVE_WARN) {
        throw ArchiveReadError(Kind::Write, error_text(w.w, "Cannot finish unpacking"));
    }
}

void write_member_file(const std::string &path, const ArchiveMember &member) {
    auto fail = [&](int err) {
        throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(path) + ": " + std::strerror(err));
    };
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        if (unlink(path.c_str()) != 0) fail(errno);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno);
    const char *p = member.data.data();
    std::size_t left = member.data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            fail(err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    fchmod(fd, member.perm);
    if (member.has_mtime) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(member.mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(fd, times);
    }
    if (close(fd) != 0) fail(errno);
}

}  // namespace plexa
