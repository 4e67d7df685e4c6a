#include "plexa/archive_disk_writer.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plexa {
namespace unpacking {

[[noreturn]] void cannot_write(const std::string &name, int err) {
    throw ArchiveReadError(Kind::Write, "Cannot write " + in_quotes(name) + ": " + std::strerror(err));
}

namespace {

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

Times step_times(const Step &step) {
    Times times;
    if (step.has_mtime) {
        times.t[1].tv_sec = static_cast<time_t>(step.mtime);
        times.t[1].tv_nsec = step.mtime_nsec;
    } else {
        times.t[1].tv_sec = 0;
        times.t[1].tv_nsec = UTIME_OMIT;
    }
    times.t[0] = times.t[1];
    return times;
}

// Removes what lies at `leaf` so that a member can take its place: 0, or the errno.
int clear(int dir, const char *leaf) {
    struct stat st;
    if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (::unlinkat(dir, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) return errno;
    return 0;
}

// Creates the file `leaf` in `dir` (replacing what lies there, never following
// a link): its descriptor, or minus the errno.
int create_file(int dir, const char *leaf, unsigned perm) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, leaf, flags, perm);
    if (fd < 0 && errno == EEXIST) {
        if (int err = clear(dir, leaf)) return -err;
        fd = ::openat(dir, leaf, flags, perm);
    }
    return fd < 0 ? -errno : fd;
}

// 0, or the errno.
int write_at(int fd, const char *p, std::size_t len, std::int64_t offset) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += n;
    }
    return 0;
}

// Mode (where the umask took bits away), time, and the close, whose failure
// means the data may not have been written: 0, or the errno.
int finish_file(int fd, unsigned perm, unsigned umask, const Times &times) {
    if ((perm & ~umask) != perm) ::fchmod(fd, perm);
    ::futimens(fd, times.t);
    return ::close(fd) != 0 ? errno : 0;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: the folder `rel` below
// `root`, the kernel refusing links and escapes on the way.
int openat2_beneath(int root, const char *rel) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, root, rel, &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);  // EAGAIN: a rename raced the walk
    }
}

// Whether an errno of openat2 means the call itself is not there: an old kernel
// (ENOSYS, or E2BIG for a larger open_how than it knows), or a seccomp filter
// that refuses it (EPERM: systemd-nspawn, older container profiles).
bool openat2_refused(int err) { return err == ENOSYS || err == EPERM || err == E2BIG; }

// Whether openat2 works here: tried once on the destination itself.
bool openat2_works(int root) {
    int fd = openat2_beneath(root, ".");
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- DirHandle

DirHandle::DirHandle(int fd, bool owned, unsigned lane, std::atomic<int> *live)
    : fd(fd), lane(lane), owned_(owned), live_(live) {
    if (live_) live_->fetch_add(1);
}
DirHandle::~DirHandle() {
    if (owned_) ::close(fd);
    if (live_) live_->fetch_sub(1);
}

// ---------------------------------------------------------------- WritePool

WritePool::WritePool(unsigned umask, const PathNodes &paths) : umask_(umask), paths_(paths) {
    unsigned cores = std::thread::hardware_concurrency();
    lanes_ = std::max(1u, std::min(4u, cores ? cores : 1u));
}
WritePool::~WritePool() {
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

void WritePool::submit(FileJob job) {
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

void WritePool::settle() {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return jobs_ == 0; });
    if (error_) std::rethrow_exception(error_);
}

void WritePool::wait_for_handles(int limit) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return live_.load() < limit || jobs_ == 0; });
}

void WritePool::start() {
    for (unsigned i = 0; i < lanes_; ++i) lane_state_.push_back(std::make_unique<Lane>());
    for (auto &lane : lane_state_) {
        Lane *l = lane.get();
        l->thread = std::thread([this, l] { work(*l); });
    }
}

void WritePool::work(Lane &lane) {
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

void WritePool::fail(std::size_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_ || index < error_index_) {
        error_ = error;
        error_index_ = index;
    }
}

void WritePool::write(const FileJob &job) {
    // The paths are not changed while the pool works: read here for messages only.
    const auto failed = [&](int err) { cannot_write(paths_.joined(job.node), err); };
    int fd = create_file(job.dir->fd, paths_.name(job.node).c_str(), job.perm);
    if (fd < 0) failed(-fd);
    FdCloser closer{fd};
    if (int err = write_at(fd, job.data.data(), job.data.size(), 0)) failed(err);
    closer.fd = -1;
    if (int err = finish_file(fd, job.perm, umask_, job.times)) failed(err);
}

// ---------------------------------------------------------------- DiskWriter

DiskWriter::DiskWriter(int root_fd, std::uint64_t budget, const PathNodes &paths)
    : root_(root_fd),
      budget_(budget),
      umask_(process_umask()),
      paths_(paths),
      pool_(umask_, paths),
      root_dir_(std::make_shared<const DirHandle>(root_fd, false, 0, nullptr)),
      openat2_(openat2_works(root_fd)) {
    struct stat st;
    if (::fstat(root_fd, &st) == 0) root_dev_ = st.st_dev;
}

void DiskWriter::cannot_write(PathNodes::Id member, int err) const {
    unpacking::cannot_write(paths_.joined(member), err);
}

void DiskWriter::write(const Step &step, MemberData &data) {
    const Times times = step_times(step);
    const std::size_t index = count_++;
    const PathNodes::Id node = step.node;
    if (node == PathNodes::ROOT) {  // the destination itself: only its mode (less the owner's rights) and time
        folders_[node] = {step.perm, times};
        return;
    }
    const Dir dir = folder(paths_.parent(node), node);
    const char *leaf = paths_.name(node).c_str();
    // What this archive put at the same path before: unknown to the pool
    // threads, so anything there is dealt with once they are done.
    const Placed placed = placed_.get(node);
    const bool fresh = placed == NOTHING;
    if (step.kind != MemberKind::Directory) {
        folders_.erase(node);  // a folder it replaces
        if (placed == FOLDER) forget(node);
    }
    switch (step.kind) {
        case MemberKind::Directory: {
            if (!fresh && placed != FOLDER) pool_.settle();
            struct stat st;
            bool seen = false;
            if (::mkdirat(dir->fd, leaf, 0700) != 0) {
                int err = errno;
                if (err != EEXIST || ::fstatat(dir->fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) cannot_write(node, err);
                seen = S_ISDIR(st.st_mode);
                if (!seen) {
                    pool_.settle();  // its contents may still be being written
                    if (int e = clear(dir->fd, leaf)) cannot_write(node, e);
                    if (::mkdirat(dir->fd, leaf, 0700) != 0) cannot_write(node, errno);
                }
            }
            if (!openat2_) {
                seen = seen || ::fstatat(dir->fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
                made(node, seen ? &st : nullptr);
            }
            folders_[node] = {step.perm, times};
            placed_.at(paths_, node) = FOLDER;
            return;
        }
        case MemberKind::Link: {
            pool_.settle();
            const std::string target = data.link();
            if (::symlinkat(target.c_str(), dir->fd, leaf) != 0) {
                if (errno != EEXIST) cannot_write(node, errno);
                if (int e = clear(dir->fd, leaf)) cannot_write(node, e);
                if (::symlinkat(target.c_str(), dir->fd, leaf) != 0) cannot_write(node, errno);
            }
            ::utimensat(dir->fd, leaf, times.t, AT_SYMLINK_NOFOLLOW);
            break;
        }
        case MemberKind::Hardlink: {
            pool_.settle();
            const Dir target_dir = folder(paths_.parent(step.target), node);
            const char *target = paths_.name(step.target).c_str();
            int rc = ::linkat(target_dir->fd, target, dir->fd, leaf, 0);
            if (rc != 0 && errno == EEXIST) {
                if (int e = clear(dir->fd, leaf)) cannot_write(node, e);
                rc = ::linkat(target_dir->fd, target, dir->fd, leaf, 0);
            }
            if (rc != 0) cannot_write(node, errno);
            break;
        }
        default: {
            if (!fresh) pool_.settle();
            if (fresh && step.size <= static_cast<std::uint64_t>(SMALL_FILE)) {
                FileJob job;
                job.dir = dir;
                job.node = node;
                job.perm = step.perm;
                job.times = times;
                job.index = index;
                if (step.size > 0) read_whole(job.data, static_cast<std::size_t>(step.size), node, data);
                pool_.submit(std::move(job));
            } else {
                write_file(step, dir->fd, times, data);
            }
        }
    }
    placed_.at(paths_, node) = FILE;
}

void DiskWriter::finish() {
    pool_.settle();
    kept_.clear();
    // Deepest first, each opened from the destination: a folder's mode may
    // keep everyone out of it, and the folders above it still have theirs
    // from when they were made.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        const bool destination = it->first == PathNodes::ROOT;
        const int fd = destination ? root_ : open_folder(it->first, it->first);
        // The destination itself stays its owner's to write: the next import
        // writes its archive's pipeline.json there first.
        ::fchmod(fd, destination ? it->second.perm | S_IRWXU : it->second.perm);
        ::futimens(fd, it->second.times.t);
        if (fd != root_) ::close(fd);
    }
}

Dir DiskWriter::folder(PathNodes::Id node, PathNodes::Id member) {
    if (node == PathNodes::ROOT) return root_dir_;
    for (Kept &kept : kept_) {
        if (kept.node == node) {
            kept.used = ++uses_;
            return kept.dir;
        }
    }
    Dir dir;
    if (placed_.get(node) == FOLDER) {
        dir = hold(open_folder(node, member));
    } else {
        // Made from the nearest folder above it that exists, one by one.
        std::vector<PathNodes::Id> missing{node};
        PathNodes::Id at = paths_.parent(node);
        for (; at != PathNodes::ROOT && placed_.get(at) != FOLDER; at = paths_.parent(at)) missing.push_back(at);
        dir = folder(at, member);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            const char *name = paths_.name(*it).c_str();
            making_folder(*it);
            if (::mkdirat(dir->fd, name, 0777) != 0 && errno != EEXIST) cannot_write(member, errno);
            if (static_cast<int>(pool_.live_handles().load()) >= MAX_OPEN_FOLDERS) {
                pool_.wait_for_handles(MAX_OPEN_FOLDERS);
            }
            int fd = ::openat(dir->fd, name, DIR_FLAGS);
            if (fd < 0) {
                // A link where a folder is due is refused like the rules do.
                if (errno == ELOOP) refuse(paths_.joined(member), "its path passes through a link");
                cannot_write(member, errno);
            }
            dir = hold(fd);
            if (!openat2_) {
                struct stat st;
                made(*it, ::fstat(fd, &st) == 0 ? &st : nullptr);
            }
        }
    }
    keep(node, dir);
    return dir;
}

int DiskWriter::open_folder(PathNodes::Id node, PathNodes::Id member) {
    if (pool_.live_handles().load() >= MAX_OPEN_FOLDERS) pool_.wait_for_handles(MAX_OPEN_FOLDERS);
    if (openat2_) {
        int fd = openat2_beneath(root_, paths_.joined(node).c_str());
        if (fd >= 0) return fd;
        if (!openat2_refused(errno)) {
            if (errno == ELOOP) refuse(paths_.joined(member), "its path passes through a link");
            cannot_write(member, errno);
        }
        openat2_ = false;  // the folders made so far are opened one element at a time
    } else if (const ino_t ino = made_.get(node)) {
        // Without openat2: in one call with its path, as tar opens it. The
        // kernel follows links on the way, so what it opened must be the folder
        // this writer made there; anything else is left to the walk below.
        int fd = ::openat(root_, paths_.joined(node).c_str(), DIR_FLAGS);
        if (fd >= 0) {
            struct stat st;
            if (::fstat(fd, &st) == 0 && st.st_ino == ino && st.st_dev == root_dev_) return fd;
            ::close(fd);
        }
    }
    // One element at a time, never following a link: for a folder this writer
    // has no record of, and to tell what stands in the way.
    std::vector<PathNodes::Id> way;
    for (PathNodes::Id at = node; at != PathNodes::ROOT; at = paths_.parent(at)) way.push_back(at);
    int fd = root_;
    for (auto it = way.rbegin(); it != way.rend(); ++it) {
        int next = ::openat(fd, paths_.name(*it).c_str(), DIR_FLAGS);
        int err = errno;
        if (fd != root_) ::close(fd);
        if (next < 0) {
            if (err == ELOOP) refuse(paths_.joined(member), "its path passes through a link");
            cannot_write(member, err);
        }
        fd = next;
    }
    return fd == root_ ? ::dup(root_) : fd;
}

void DiskWriter::made(PathNodes::Id node, const struct stat *st) {
    made_.at(paths_, node) = st && S_ISDIR(st->st_mode) && st->st_dev == root_dev_ ? st->st_ino : 0;
}

Dir DiskWriter::hold(int fd) {
    return std::make_shared<const DirHandle>(fd, true, next_lane_++ % pool_.lanes(), &pool_.live_handles());
}

void DiskWriter::keep(PathNodes::Id node, const Dir &dir) {
    if (kept_.size() < KEPT_FOLDERS) {
        kept_.push_back({node, dir, ++uses_});
        return;
    }
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const Kept &a, const Kept &b) { return a.used < b.used; });
    *oldest = {node, dir, ++uses_};
}

void DiskWriter::forget(PathNodes::Id node) {
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const Kept &k) { return k.node == node; }),
                kept_.end());
}

void DiskWriter::making_folder(PathNodes::Id node) {
    Placed &placed = placed_.at(paths_, node);
    if (placed == FILE) pool_.settle();
    placed = FOLDER;
}

void DiskWriter::spend(std::uint64_t bytes, PathNodes::Id member) {
    if (bytes > budget_ - spent_) {
        throw ArchiveReadError(Kind::Damaged, "Damaged archive: " + in_quotes(paths_.joined(member)) +
                                                  " takes the files past the " + std::to_string(budget_) +
                                                  "B that were checked against the free space");
    }
    spent_ += bytes;
}

void DiskWriter::read_whole(std::string &out, std::size_t size, PathNodes::Id member, MemberData &data) {
    spend(size, member);  // written whole, holes included
    out.assign(size, '\0');
    data.read_blocks([&](const char *block, std::size_t len, std::int64_t offset) {
        std::memcpy(&out[static_cast<std::size_t>(offset)], block, len);  // inside `size`: checked
    });
}

void DiskWriter::write_file(const Step &step, int dir, const Times &times, MemberData &data) {
    int fd = create_file(dir, paths_.name(step.node).c_str(), step.perm);
    if (fd < 0) cannot_write(step.node, -fd);
    FdCloser closer{fd};
    std::int64_t end = 0;
    const auto size = static_cast<std::int64_t>(step.size);
    if (size > 0) {
        data.read_blocks([&](const char *block, std::size_t len, std::int64_t offset) {
            spend(len, step.node);
            if (int err = write_at(fd, block, len, offset)) cannot_write(step.node, err);
            end = std::max(end, offset + static_cast<std::int64_t>(len));
        });
        if (end < size && ::ftruncate(fd, size) != 0) cannot_write(step.node, errno);  // sparse end
    }
    closer.fd = -1;
    if (int err = finish_file(fd, step.perm, umask_, times)) cannot_write(step.node, err);
}

}  // namespace unpacking

void write_member_file(const std::string &path, const ArchiveMember &member) {
    auto fail = [&](int err) { unpacking::cannot_write(path, err); };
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
