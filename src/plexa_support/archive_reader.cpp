#include "plexa/archive_reader.hpp"

#include "plexa/gzip_inflater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace plexa {
namespace {

using Kind = ArchiveReadError::Kind;
using Path = std::vector<std::string>;

constexpr unsigned PERM_MASK = 0777;  // no set-uid, set-gid or sticky bit
constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t SHOWN_NAME = 200;  // longer names are shortened in messages
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string in_quotes(const std::string &name) { return "'" + shown_name(name) + "'"; }

[[noreturn]] void refuse(const std::string &name, const std::string &why) {
    throw ArchiveReadError(Kind::Refused, "Refused archive member " + in_quotes(name) + ": " + why);
}

[[noreturn]] void cannot_write(const std::string &name, int err) {
    throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(name) + ": " + std::strerror(err));
}

la_ssize_t read_source(archive *a, void *client, const void **block) {
    auto *source = static_cast<GzipInflater *>(client);
    std::size_t size = 0;
    if (!source->next(block, &size)) {
        archive_set_error(a, EIO, "%s", source->error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

// The tar stream of an archive held in memory.
struct ReadArchive {
    GzipInflater source;
    archive *a = archive_read_new();
    ReadArchive(const void *data, std::size_t size)
        : source(static_cast<const unsigned char *>(data), size) {}
    ~ReadArchive() { archive_read_free(a); }
};

std::string error_text(archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// Opens the archive and reads its first header. Anything that fails here means
// the bytes are no gzip-compressed tar at all. Returns false for an archive
// without members.
bool open_first(ReadArchive &r, archive_entry **entry) {
    const char *not_archive = "not a gzip-compressed tar archive";
    archive_read_support_format_tar(r.a);
    if (archive_read_open(r.a, &r.source, nullptr, read_source, nullptr) != ARCHIVE_OK) {
        throw ArchiveReadError(Kind::NotAnArchive, not_archive);
    }
    int rc = archive_read_next_header(r.a, entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::NotAnArchive, error_text(r.a, not_archive));
    return true;
}

// Next header after the first; false at the end of the archive.
bool next_header(ReadArchive &r, archive_entry **entry) {
    int rc = archive_read_next_header(r.a, entry);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
    return true;
}

[[noreturn]] void damaged(ReadArchive &r) {
    throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
}

// Hands each data block of the current member to `use(block, length, offset)`.
template <typename Use>
void read_blocks(ReadArchive &r, Use use) {
    const void *block;
    size_t len;
    la_int64_t offset;
    for (;;) {
        int rc = archive_read_data_block(r.a, &block, &len, &offset);
        if (rc == ARCHIVE_EOF) return;
        if (rc < ARCHIVE_WARN) damaged(r);
        use(static_cast<const char *>(block), len, offset);
    }
}

// ---------------------------------------------------------------- names and paths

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

// ---------------------------------------------------------------- the rules

// What this archive has put into the destination so far, by physical path
// (relative to the destination, no link inside): which paths are symbolic
// links (and where they lead), which are regular files, which folders are
// known to be reached without a link, and which paths a link's target went
// through. A path a link target went through must keep its meaning, or a link
// that was inside when it was checked could lead out later (a link "s" ->
// "d1/d2" and a link "a" -> "s/../.." stay inside only while "s" stays a link).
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

    // Does the way to the folder `parts[0..n)` pass through a link of this archive?
    bool through_link(const Path &parts, std::size_t n) {
        if (n == 0 || links_.empty()) return false;
        if (clean_.count(join(parts, n))) return false;
        std::size_t known = n - 1;
        while (known > 0 && !clean_.count(join(parts, known))) --known;
        for (std::size_t i = known + 1; i <= n; ++i) {
            std::string key = join(parts, i);
            if (links_.count(key)) return true;
            clean_.insert(std::move(key));
        }
        return false;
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
        forget_folder(key);
        links_[key] = std::move(target);
    }
    void put_regular(const std::string &key) {
        links_.erase(key);
        forget_folder(key);
        regular_.insert(key);
    }
    void put_folder(const std::string &key) {
        links_.erase(key);
        regular_.erase(key);
        if (!key.empty()) clean_.insert(key);
    }
    bool is_regular(const std::string &key) const { return regular_.count(key) > 0; }

   private:
    // `key` is no folder any more: neither it nor what lay below it is known.
    void forget_folder(const std::string &key) {
        clean_.erase(key);
        auto from = clean_.lower_bound(key + "/");
        auto to = clean_.lower_bound(key + "0");  // '0' follows '/'
        clean_.erase(from, to);
    }

    std::map<std::string, Path> links_;
    std::set<std::string> regular_;
    std::set<std::string> clean_;
    std::map<std::string, bool> used_;  // path -> it was a link when used
};

enum class MemberKind { Entry, Regular, Directory, Link, Hardlink };

// One member, checked.
struct Plan {
    MemberKind kind = MemberKind::Regular;
    std::string name;   // as in the archive (for messages)
    Path parts;         // its path below the destination
    std::string key;    // the same, joined
    Path hardlink;      // a hard link's target, below the destination
};

// The rules every member must pass, in archive order. The same walk decides
// for the survey and for the unpacking, so both passes agree.
class Rules {
   public:
    Rules(std::string skip, std::string root) : skip_(std::move(skip)), root_(std::move(root)) {
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    }

    Plan check(archive_entry *entry) {
        Plan plan;
        const char *raw = archive_entry_pathname(entry);
        if (!raw) throw ArchiveReadError(Kind::Refused, "Refused archive member without a usable name");
        plan.name = name_of(raw);
        const std::string &name = plan.name;
        if (name == skip_) {
            if (skipped_) refuse(name, "a second " + in_quotes(skip_) + " at the root");
            skipped_ = true;
            plan.kind = MemberKind::Entry;
            return plan;
        }
        if (name.empty()) refuse(name, "empty name");
        if (name[0] == '/') refuse(name, "absolute name");
        if (has_dotdot(name)) refuse(name, "name leads out of the destination");

        plan.parts = split(name);
        plan.key = join(plan.parts);
        for (const std::string &part : plan.parts) {
            if (part.size() > NAME_MAX) refuse(name, "a path element is longer than the system allows");
        }
        const char *hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink) {
            plan.kind = MemberKind::Hardlink;
        } else if (type == AE_IFREG) {
            plan.kind = MemberKind::Regular;
        } else if (type == AE_IFDIR) {
            plan.kind = MemberKind::Directory;
        } else if (type == AE_IFLNK) {
            plan.kind = MemberKind::Link;
        } else {
            refuse(name, type_name(type));
        }
        const std::size_t depth = plan.parts.size();
        if (depth == 0 && plan.kind != MemberKind::Directory) refuse(name, "names the destination itself");
        if (depth > 0 && tree_.through_link(plan.parts, depth - 1)) refuse(name, "its path passes through a link");
        if (const char *why = tree_.conflict(plan.key, plan.kind == MemberKind::Link)) refuse(name, why);

        Path parent(plan.parts.begin(), depth ? plan.parts.end() - 1 : plan.parts.end());
        switch (plan.kind) {
            case MemberKind::Link: {
                const char *target_raw = archive_entry_symlink(entry);
                std::string target = target_raw ? target_raw : "";
                if (target.empty()) refuse(name, "link without a target");
                Path base = parent;
                if (target[0] == '/') {
                    // An absolute target is accepted only when it lies in the destination.
                    if (target.compare(0, root_.size(), root_) != 0 ||
                        (target.size() > root_.size() && target[root_.size()] != '/')) {
                        refuse(name, "link target " + in_quotes(target) + " lies outside the destination");
                    }
                    target = target.substr(root_.size());
                    base.clear();
                }
                Path resolved;
                if (!tree_.resolve(base, target, true, resolved)) {
                    refuse(name, "link target " + in_quotes(target_raw) + " lies outside the destination");
                }
                tree_.put_link(plan.key, std::move(resolved));
                break;
            }
            case MemberKind::Hardlink: {
                std::string target = hardlink;
                if (target.empty() || target[0] == '/' || has_dotdot(target)) {
                    refuse(name, "hard link target " + in_quotes(hardlink) + " lies outside the destination");
                }
                if (!tree_.resolve(Path(), target, false, plan.hardlink) ||
                    !tree_.is_regular(join(plan.hardlink))) {
                    refuse(name, "hard link target " + in_quotes(hardlink) +
                                     " is no regular file unpacked from this archive");
                }
                tree_.put_regular(plan.key);
                break;
            }
            case MemberKind::Regular:
                tree_.put_regular(plan.key);
                break;
            default:
                tree_.put_folder(plan.key);
        }
        return plan;
    }

   private:
    std::string skip_;
    std::string root_;
    bool skipped_ = false;
    Tree tree_;
};

// ---------------------------------------------------------------- writing

unsigned process_umask() {
    // Read without changing it (umask(2) would, for every thread at once).
    FILE *f = std::fopen("/proc/self/status", "re");
    unsigned mask = 0777;  // unknown: every mode is set explicitly
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned value;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = value & 0777;
            break;
        }
    }
    std::fclose(f);
    return mask;
}

struct Times {
    struct timespec t[2];
};

Times member_times(archive_entry *entry) {
    Times times;
    if (archive_entry_mtime_is_set(entry)) {
        times.t[1].tv_sec = archive_entry_mtime(entry);
        times.t[1].tv_nsec = archive_entry_mtime_nsec(entry);
    } else {
        times.t[1].tv_sec = 0;
        times.t[1].tv_nsec = UTIME_OMIT;
    }
    times.t[0] = times.t[1];
    return times;
}

// Removes what lies at `leaf` so that a member can take its place.
void clear(int dir, const char *leaf, const std::string &member) {
    struct stat st;
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) cannot_write(member, errno);
    if (::unlinkat(dir, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) cannot_write(member, errno);
}

// Creates the file `leaf` in `dir` (replacing what lies there, never following
// a link) and returns its descriptor.
int create_file(int dir, const char *leaf, unsigned perm, const std::string &member) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, leaf, flags, perm);
    if (fd < 0 && errno == EEXIST) {
        clear(dir, leaf, member);
        fd = ::openat(dir, leaf, flags, perm);
    }
    if (fd < 0) cannot_write(member, errno);
    return fd;
}

void write_at(int fd, const char *p, std::size_t len, la_int64_t offset, const std::string &member) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            cannot_write(member, errno);
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += n;
    }
}

// Mode (where the umask took bits away), time, and the close, whose failure
// means the data may not have been written.
void finish_file(int fd, unsigned perm, unsigned umask, const Times &times, const std::string &member) {
    if ((perm & ~umask) != perm) ::fchmod(fd, perm);
    ::futimens(fd, times.t);
    if (::close(fd) != 0) cannot_write(member, errno);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A folder held open for writing into: shared by the cursor and the pending
// writes into it, closed with the last of them. `lane` is the writing thread
// its small files go to.
class DirHandle {
   public:
    DirHandle(int fd, bool owned, unsigned lane, std::atomic<int> *live)
        : fd(fd), lane(lane), owned_(owned), live_(live) {
        if (live_) live_->fetch_add(1);
    }
    ~DirHandle() {
        if (owned_) ::close(fd);
        if (live_) live_->fetch_sub(1);
    }
    DirHandle(const DirHandle &) = delete;
    DirHandle &operator=(const DirHandle &) = delete;

    const int fd;
    const unsigned lane;

   private:
    bool owned_;
    std::atomic<int> *live_;
};
using Dir = std::shared_ptr<const DirHandle>;

// A small file read whole from the archive, to be written by a pool thread.
struct FileJob {
    Dir dir;
    std::string leaf;
    std::string member;  // its name in the archive, for messages
    std::string data;
    unsigned perm = 0;
    Times times{};
    std::size_t index = 0;  // its place in the archive
};

// Threads that write small files while the archive is read on: creating a
// file costs far more than reading it from the archive, and files in
// different folders are created side by side (in one folder the file system
// takes them one at a time). Each folder's files go to one thread, in archive
// order. Only files at paths nothing else in the archive has touched yet are
// handed over, so no two writes meet; everything else waits for `settle`.
class WritePool {
   public:
    static constexpr std::size_t MAX_JOBS = 4096;
    static constexpr std::size_t MAX_BYTES = 64u << 20;

    explicit WritePool(unsigned umask) : umask_(umask) {
        unsigned cores = std::thread::hardware_concurrency();
        lanes_ = std::max(1u, std::min(4u, cores ? cores : 1u));
    }
    ~WritePool() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            cancelled_ = true;  // nothing queued is written any more
        }
        for (auto &lane : lane_state_) lane->cv.notify_all();
        for (auto &lane : lane_state_) {
            if (lane->thread.joinable()) lane->thread.join();  // one that failed to start has none
        }
    }
    WritePool(const WritePool &) = delete;
    WritePool &operator=(const WritePool &) = delete;

    unsigned lanes() const { return lanes_; }
    std::atomic<int> &live_handles() { return live_; }

    void submit(FileJob job) {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] { return error_ || (jobs_ < MAX_JOBS && bytes_ < MAX_BYTES); });
        if (error_) {
            lock.unlock();
            settle();  // throws the failure
        }
        if (lane_state_.empty()) start();
        jobs_ += 1;
        bytes_ += job.data.size();
        Lane &lane = *lane_state_[job.dir->lane % lanes_];
        lane.queue.push_back(std::move(job));
        lane.cv.notify_one();
    }

    // Waits until every handed-over file is written; throws the failure of the
    // earliest member that could not be.
    void settle() {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] { return jobs_ == 0; });
        if (error_) std::rethrow_exception(error_);
    }

    // Waits until fewer than `limit` folders are held open, or nothing is pending.
    void wait_for_handles(int limit) {
        std::unique_lock<std::mutex> lock(mu_);
        done_cv_.wait(lock, [&] { return live_.load() < limit || jobs_ == 0; });
    }

   private:
    struct Lane {
        std::deque<FileJob> queue;
        std::condition_variable cv;
        std::thread thread;
    };

    void start() {
        for (unsigned i = 0; i < lanes_; ++i) lane_state_.push_back(std::make_unique<Lane>());
        for (auto &lane : lane_state_) {
            Lane *l = lane.get();
            l->thread = std::thread([this, l] { work(*l); });
        }
    }

    void work(Lane &lane) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            lane.cv.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
            if (lane.queue.empty()) return;
            FileJob job = std::move(lane.queue.front());
            lane.queue.pop_front();
            // After a failure only earlier members are still written: the
            // earliest failure in archive order is the one reported.
            const bool skip = cancelled_ || (error_ && job.index > error_index_);
            lock.unlock();
            const std::size_t size = job.data.size();
            if (!skip) {
                try {
                    write(job);
                } catch (const ArchiveReadError &) {
                    fail(job.index, std::current_exception());
                }
            }
            job = FileJob();  // lets go of the folder
            lock.lock();
            jobs_ -= 1;
            bytes_ -= size;
            done_cv_.notify_all();
        }
    }

    void fail(std::size_t index, std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!error_ || index < error_index_) {
            error_ = error;
            error_index_ = index;
        }
    }

    void write(const FileJob &job) {
        int fd = create_file(job.dir->fd, job.leaf.c_str(), job.perm, job.member);
        FdCloser closer{fd};
        write_at(fd, job.data.data(), job.data.size(), 0, job.member);
        closer.fd = -1;
        finish_file(fd, job.perm, umask_, job.times, job.member);
    }

    unsigned umask_;
    unsigned lanes_;
    std::vector<std::unique_ptr<Lane>> lane_state_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    std::size_t jobs_ = 0;
    std::size_t bytes_ = 0;
    bool stopping_ = false;
    bool cancelled_ = false;
    std::exception_ptr error_;
    std::size_t error_index_ = 0;
    std::atomic<int> live_{0};
};

// The open folder members are written into. It moves from folder to folder as
// the archive goes (usually one step down or a few up), holding one descriptor
// beside the destination's own whatever the depth (pending writes may keep a
// few more, up to MAX_OPEN_FOLDERS); ".." is taken only to a folder whose
// identity was noted on the way down.
class Cursor {
   public:
    static constexpr int MAX_OPEN_FOLDERS = 16;

    // `making` is told the path of every folder before the cursor creates it.
    Cursor(int root_fd, WritePool &pool, std::function<void(const std::string &)> making)
        : root_(std::make_shared<const DirHandle>(root_fd, false, 0, nullptr)),
          pool_(pool),
          making_(std::move(making)) {
        struct stat st;
        if (::fstat(root_fd, &st) == 0) ids_.push_back({st.st_dev, st.st_ino});
        else ids_.push_back({0, 0});
    }
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    // The folder `parts[0..n)`, missing folders created; `member` names the
    // member in messages.
    const Dir &enter(const Path &parts, std::size_t n, const std::string &member) {
        std::size_t common = 0;
        while (common < names_.size() && common < n && names_[common] == parts[common]) ++common;
        std::size_t up = names_.size() - common;
        if (up > 0) {
            if (up <= common) {
                for (; up > 0; --up) step_up(member);
            } else {
                current_.reset();
                names_.clear();
                ids_.resize(1);
                common = 0;
            }
        }
        for (std::size_t i = common; i < n; ++i) step_down(parts[i], member);
        return current_ ? current_ : root_;
    }

   private:
    int current_fd() const { return current_ ? current_->fd : root_->fd; }

    Dir hold(int fd) {
        return std::make_shared<const DirHandle>(fd, true, next_lane_++ % pool_.lanes(), &pool_.live_handles());
    }

    void before_open() {
        if (pool_.live_handles().load() >= MAX_OPEN_FOLDERS) pool_.wait_for_handles(MAX_OPEN_FOLDERS);
    }

    void step_down(const std::string &name, const std::string &member) {
        before_open();
        int at = current_fd();
        int fd = ::openat(at, name.c_str(), DIR_FLAGS);
        if (fd < 0 && errno == ENOENT) {
            Path path = names_;
            path.push_back(name);
            making_(join(path));
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) cannot_write(member, errno);
            fd = ::openat(at, name.c_str(), DIR_FLAGS);
        }
        if (fd < 0) {
            // A link where a folder is due is refused like the rules do.
            if (errno == ELOOP) refuse(member, "its path passes through a link");
            cannot_write(member, errno);
        }
        Dir next = hold(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) cannot_write(member, errno);
        current_ = std::move(next);
        names_.push_back(name);
        ids_.push_back({st.st_dev, st.st_ino});
    }

    void step_up(const std::string &member) {
        before_open();
        int fd = ::openat(current_fd(), "..", DIR_FLAGS);
        if (fd < 0) cannot_write(member, errno);
        Dir parent = hold(fd);
        struct stat st;
        const auto &expected = ids_[ids_.size() - 2];
        if (::fstat(fd, &st) != 0 || st.st_dev != expected.first || st.st_ino != expected.second) {
            throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(member) +
                                                    ": the destination changed while unpacking");
        }
        names_.pop_back();
        ids_.pop_back();
        current_ = names_.empty() ? Dir() : std::move(parent);
    }

    Dir root_;
    WritePool &pool_;
    std::function<void(const std::string &)> making_;
    Dir current_;  // the folder at names_; null for the destination itself
    Path names_;
    std::vector<std::pair<dev_t, ino_t>> ids_;  // of the destination and each folder in names_
    unsigned next_lane_ = 0;
};

// Writes checked members below an open, empty folder, never through a link.
class DiskWriter {
   public:
    static constexpr la_int64_t SMALL_FILE = 256 << 10;  // handed to the pool whole

    explicit DiskWriter(int root_fd)
        : root_(root_fd),
          umask_(process_umask()),
          pool_(umask_),
          cursor_(root_fd, pool_, [this](const std::string &key) { making_folder(key); }) {}

    void write(const Plan &plan, archive_entry *entry, ReadArchive &r) {
        const std::size_t depth = plan.parts.size();
        const unsigned perm = archive_entry_perm(entry) & PERM_MASK;
        const Times times = member_times(entry);
        const std::size_t index = count_++;
        if (depth == 0) {  // the destination itself: only its mode and time
            folders_[plan.key] = {perm, times};
            return;
        }
        const Dir &dir = cursor_.enter(plan.parts, depth - 1, plan.name);
        const char *leaf = plan.parts.back().c_str();
        // What this archive put at the same path before: unknown to the pool
        // threads, so anything there is dealt with once they are done.
        auto placed = placed_.find(plan.key);
        const bool fresh = placed == placed_.end();
        const bool folder_there = !fresh && placed->second;
        if (plan.kind != MemberKind::Directory) folders_.erase(plan.key);  // a folder it replaces
        switch (plan.kind) {
            case MemberKind::Directory: {
                if (!fresh && !folder_there) pool_.settle();
                if (::mkdirat(dir->fd, leaf, 0700) != 0) {
                    int err = errno;
                    struct stat st;
                    if (err != EEXIST || ::fstatat(dir->fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        cannot_write(plan.name, err);
                    if (!S_ISDIR(st.st_mode)) {
                        pool_.settle();  // its contents may still be being written
                        clear(dir->fd, leaf, plan.name);
                        if (::mkdirat(dir->fd, leaf, 0700) != 0) cannot_write(plan.name, errno);
                    }
                }
                folders_[plan.key] = {perm, times};
                placed_[plan.key] = true;
                return;
            }
            case MemberKind::Link: {
                pool_.settle();
                const char *target = archive_entry_symlink(entry);
                if (::symlinkat(target, dir->fd, leaf) != 0) {
                    if (errno != EEXIST) cannot_write(plan.name, errno);
                    clear(dir->fd, leaf, plan.name);
                    if (::symlinkat(target, dir->fd, leaf) != 0) cannot_write(plan.name, errno);
                }
                ::utimensat(dir->fd, leaf, times.t, AT_SYMLINK_NOFOLLOW);
                break;
            }
            case MemberKind::Hardlink: {
                pool_.settle();
                const Path &target = plan.hardlink;
                int target_dir = open_folder(target, target.size() - 1, plan.name);
                int rc = ::linkat(target_dir, target.back().c_str(), dir->fd, leaf, 0);
                if (rc != 0 && errno == EEXIST) {
                    clear(dir->fd, leaf, plan.name);
                    rc = ::linkat(target_dir, target.back().c_str(), dir->fd, leaf, 0);
                }
                int err = errno;
                if (target_dir != root_) ::close(target_dir);
                if (rc != 0) cannot_write(plan.name, err);
                break;
            }
            default: {
                if (!fresh) pool_.settle();
                const la_int64_t size = archive_entry_size(entry);
                if (fresh && size <= SMALL_FILE) {
                    FileJob job;
                    job.dir = dir;
                    job.leaf = plan.parts.back();
                    job.member = plan.name;
                    job.perm = perm;
                    job.times = times;
                    job.index = index;
                    if (size > 0) read_whole(job.data, static_cast<std::size_t>(size), r);
                    pool_.submit(std::move(job));
                } else {
                    write_file(plan, dir->fd, leaf, perm, times, entry, r);
                }
            }
        }
        placed_[plan.key] = false;
    }

    // Waits for the files handed to the pool; throws the earliest failure among them.
    void settle() { pool_.settle(); }

    // Folder modes and times, set once their contents are written: deepest first.
    void finish() {
        pool_.settle();
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
            const Path parts = split(it->first);
            int fd = cursor_.enter(parts, parts.size(), it->first)->fd;
            ::fchmod(fd, it->second.perm);
            ::futimens(fd, it->second.times.t);
        }
    }

   private:
    struct Folder {
        unsigned perm;
        Times times;
    };

    // Before the cursor creates the folder `key`: a file the archive put there
    // may still be being written.
    void making_folder(const std::string &key) {
        auto placed = placed_.find(key);
        if (placed != placed_.end() && !placed->second) pool_.settle();
        placed_[key] = true;
    }

    // A folder opened from the destination step by step (for hard links, which
    // are rare: the cursor stays where it is).
    int open_folder(const Path &parts, std::size_t n, const std::string &member) {
        int fd = root_;
        for (std::size_t i = 0; i < n; ++i) {
            int next = ::openat(fd, parts[i].c_str(), DIR_FLAGS);
            int err = errno;
            if (fd != root_) ::close(fd);
            if (next < 0) cannot_write(member, err);
            fd = next;
        }
        return fd;
    }

    // A small member's data, holes (of a sparse member) as zeros.
    static void read_whole(std::string &data, std::size_t size, ReadArchive &r) {
        data.assign(size, '\0');
        read_blocks(r, [&](const char *block, std::size_t len, la_int64_t offset) {
            if (offset < 0 || static_cast<std::size_t>(offset) > size) damaged(r);
            const std::size_t fits = std::min(len, size - static_cast<std::size_t>(offset));
            std::memcpy(&data[static_cast<std::size_t>(offset)], block, fits);
        });
    }

    void write_file(const Plan &plan, int dir, const char *leaf, unsigned perm, const Times &times,
                    archive_entry *entry, ReadArchive &r) {
        int fd = create_file(dir, leaf, perm, plan.name);
        FdCloser closer{fd};
        const la_int64_t size = archive_entry_size(entry);
        la_int64_t end = 0;
        if (size > 0) {
            read_blocks(r, [&](const char *block, std::size_t len, la_int64_t offset) {
                write_at(fd, block, len, offset, plan.name);
                end = std::max(end, offset + static_cast<la_int64_t>(len));
            });
            if (end < size && ::ftruncate(fd, size) != 0) cannot_write(plan.name, errno);  // sparse end
        }
        closer.fd = -1;
        finish_file(fd, perm, umask_, times, plan.name);
    }

    int root_;
    unsigned umask_;
    WritePool pool_;
    Cursor cursor_;
    std::size_t count_ = 0;
    std::map<std::string, Folder> folders_;
    std::unordered_map<std::string, bool> placed_;  // path -> it is a folder
};

}  // namespace

std::string shown_name(const std::string &name) {
    if (name.size() <= SHOWN_NAME) return name;
    const std::size_t half = SHOWN_NAME / 2;
    return name.substr(0, half) + "..." + name.substr(name.size() - half);
}

ArchiveSurvey ArchiveReader::survey(const std::string &name, const std::string &root,
                                    std::uint64_t limit) const {
    ArchiveSurvey result;
    ReadArchive r(data_, size_);
    archive_entry *entry = nullptr;
    bool checking = true;  // until the first fault: after it the rules' picture is no longer whole
    Rules rules(name, root);
    auto fault = [&](std::exception_ptr e) {
        if (!result.fault) result.fault = e;
        checking = false;
    };
    // Adds what a member declares it holds; true once that is more than `limit`.
    auto past_limit = [&](archive_entry *member) {
        if (archive_entry_hardlink(member) || archive_entry_filetype(member) != AE_IFREG) return false;
        const la_int64_t size = archive_entry_size(member);
        if (size > 0) {
            const auto bytes = static_cast<std::uint64_t>(size);
            result.declared_size = bytes > UINT64_MAX - result.declared_size ? UINT64_MAX
                                                                             : result.declared_size + bytes;
        }
        result.too_large = result.declared_size > limit;
        return result.too_large;
    };
    try {
        for (bool more = open_first(r, &entry); more; more = next_header(r, &entry)) {
            if (result.found && result.fault) break;  // the answer is known
            if (past_limit(entry)) return result;
            const char *path = archive_entry_pathname(entry);
            if (!result.found && path && name == name_of(path)) {
                if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) != AE_IFREG) {
                    refuse(name, "not a regular file");
                }
                rules.check(entry);  // notes that the entry was met
                ArchiveMember &member = result.entry;
                member.perm = archive_entry_perm(entry) & PERM_MASK;
                member.has_mtime = archive_entry_mtime_is_set(entry);
                member.mtime = member.has_mtime ? archive_entry_mtime(entry) : 0;
                char buf[65536];
                for (;;) {
                    la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
                    if (n < 0) damaged(r);
                    if (n == 0) break;
                    member.data.append(buf, static_cast<std::size_t>(n));
                }
                result.found = true;
                continue;
            }
            if (checking) {
                try {
                    rules.check(entry);
                } catch (const ArchiveReadError &) {
                    fault(std::current_exception());
                }
            }
            if (archive_read_data_skip(r.a) < ARCHIVE_WARN) damaged(r);
        }
        if (!result.fault && !r.source.drain()) throw ArchiveReadError(Kind::Damaged, r.source.error());
    } catch (const ArchiveReadError &e) {
        if (!result.found || e.kind() == Kind::NotAnArchive) throw;
        fault(std::current_exception());
    }
    if (!result.found) throw ArchiveReadError(Kind::NotAnArchive, "no member " + in_quotes(name));
    return result;
}

void ArchiveReader::extract_all(const std::string &dest, const std::string &skip,
                                const std::string &root) const {
    int root_fd = ::open(dest.c_str(), DIR_FLAGS);
    if (root_fd < 0) {
        throw ArchiveReadError(Kind::Write, "Cannot use " + in_quotes(dest) + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{root_fd};

    ReadArchive r(data_, size_);
    archive_entry *entry = nullptr;
    Rules rules(skip, root);
    DiskWriter writer(root_fd);
    try {
        for (bool more = open_first(r, &entry); more; more = next_header(r, &entry)) {
            Plan plan = rules.check(entry);
            if (plan.kind == MemberKind::Entry) {
                if (archive_read_data_skip(r.a) < ARCHIVE_WARN) damaged(r);
                continue;
            }
            writer.write(plan, entry, r);
        }
        if (!r.source.drain()) throw ArchiveReadError(Kind::Damaged, r.source.error());
        writer.finish();
    } catch (const ArchiveReadError &) {
        writer.settle();  // a failed write of an earlier member is the one to report
        throw;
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
