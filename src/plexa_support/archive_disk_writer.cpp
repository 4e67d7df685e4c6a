#include "plexa/archive_disk_writer.hpp"

#include <archive_entry.h>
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

WritePool::WritePool(unsigned umask) : umask_(umask) {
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
    int fd = create_file(job.dir->fd, job.leaf.c_str(), job.perm, job.member);
    FdCloser closer{fd};
    write_at(fd, job.data.data(), job.data.size(), 0, job.member);
    closer.fd = -1;
    finish_file(fd, job.perm, umask_, job.times, job.member);
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(int root_fd, WritePool &pool, PathNodes &nodes, std::function<void(PathNodes::Id)> making)
    : root_(std::make_shared<const DirHandle>(root_fd, false, 0, nullptr)),
      pool_(pool),
      nodes_(nodes),
      making_(std::move(making)) {
    struct stat st;
    if (::fstat(root_fd, &st) == 0) ids_.push_back({st.st_dev, st.st_ino});
    else ids_.push_back({0, 0});
}

const Dir &Cursor::enter(const Path &parts, std::size_t n, const std::string &member) {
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
            node_ = PathNodes::ROOT;
            common = 0;
        }
    }
    for (std::size_t i = common; i < n; ++i) step_down(parts[i], member);
    return current_ ? current_ : root_;
}

Dir Cursor::hold(int fd) {
    return std::make_shared<const DirHandle>(fd, true, next_lane_++ % pool_.lanes(), &pool_.live_handles());
}

void Cursor::before_open() {
    if (pool_.live_handles().load() >= MAX_OPEN_FOLDERS) pool_.wait_for_handles(MAX_OPEN_FOLDERS);
}

void Cursor::step_down(const std::string &name, const std::string &member) {
    before_open();
    int at = current_fd();
    const PathNodes::Id node = nodes_.child(node_, name);
    int fd = ::openat(at, name.c_str(), DIR_FLAGS);
    if (fd < 0 && errno == ENOENT) {
        making_(node);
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
    node_ = node;
}

void Cursor::step_up(const std::string &member) {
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
    node_ = nodes_.parent(node_);
    current_ = names_.empty() ? Dir() : std::move(parent);
}

// ---------------------------------------------------------------- DiskWriter

DiskWriter::DiskWriter(int root_fd, std::uint64_t budget)
    : root_(root_fd),
      budget_(budget),
      umask_(process_umask()),
      pool_(umask_),
      cursor_(root_fd, pool_, nodes_, [this](PathNodes::Id node) { making_folder(node); }) {}

void DiskWriter::write(const Plan &plan, archive_entry *entry, MemberData &data) {
    const std::size_t depth = plan.parts.size();
    const unsigned perm = archive_entry_perm(entry) & PERM_MASK;
    const Times times = member_times(entry);
    const std::size_t index = count_++;
    if (depth == 0) {  // the destination itself: only its mode and time
        folders_[PathNodes::ROOT] = {perm, times};
        return;
    }
    const Dir &dir = cursor_.enter(plan.parts, depth - 1, plan.name);
    const char *leaf = plan.parts.back().c_str();
    const PathNodes::Id node = nodes_.child(cursor_.node(), plan.parts.back());
    // What this archive put at the same path before: unknown to the pool
    // threads, so anything there is dealt with once they are done.
    const Placed placed = placed_.get(node);
    const bool fresh = placed == NOTHING;
    const bool folder_there = placed == FOLDER;
    if (plan.kind != MemberKind::Directory) folders_.erase(node);  // a folder it replaces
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
            folders_[node] = {perm, times};
            placed_.at(nodes_, node) = FOLDER;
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
                if (size > 0) read_whole(job.data, static_cast<std::size_t>(size), plan.name, data);
                pool_.submit(std::move(job));
            } else {
                write_file(plan, dir->fd, leaf, perm, times, entry, data);
            }
        }
    }
    placed_.at(nodes_, node) = FILE;
}

void DiskWriter::finish() {
    pool_.settle();
    // Deepest first: a folder's mode may keep the cursor out of it.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        const Path parts = nodes_.path(it->first);
        int fd = cursor_.enter(parts, parts.size(), join(parts))->fd;
        ::fchmod(fd, it->second.perm);
        ::futimens(fd, it->second.times.t);
    }
}

void DiskWriter::making_folder(PathNodes::Id node) {
    Placed &placed = placed_.at(nodes_, node);
    if (placed == FILE) pool_.settle();
    placed = FOLDER;
}

int DiskWriter::open_folder(const Path &parts, std::size_t n, const std::string &member) {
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

void DiskWriter::spend(std::uint64_t bytes, const std::string &member) {
    if (bytes > budget_ - spent_) {
        throw ArchiveReadError(Kind::Damaged, "Damaged archive: " + in_quotes(member) +
                                                  " takes the files past the " + std::to_string(budget_) +
                                                  "B that were checked against the free space");
    }
    spent_ += bytes;
}

void DiskWriter::read_whole(std::string &out, std::size_t size, const std::string &member, MemberData &data) {
    spend(size, member);  // written whole, holes included
    out.assign(size, '\0');
    data.read_blocks([&](const char *block, std::size_t len, std::int64_t offset) {
        std::memcpy(&out[static_cast<std::size_t>(offset)], block, len);  // inside `size`: checked
    });
}

void DiskWriter::write_file(const Plan &plan, int dir, const char *leaf, unsigned perm,
                            const Times &times, archive_entry *entry, MemberData &data) {
    int fd = create_file(dir, leaf, perm, plan.name);
    FdCloser closer{fd};
    const la_int64_t size = archive_entry_size(entry);
    la_int64_t end = 0;
    if (size > 0) {
        data.read_blocks([&](const char *block, std::size_t len, std::int64_t offset) {
            spend(len, plan.name);
            write_at(fd, block, len, offset, plan.name);
            end = std::max(end, offset + static_cast<la_int64_t>(len));
        });
        if (end < size && ::ftruncate(fd, size) != 0) cannot_write(plan.name, errno);  // sparse end
    }
    closer.fd = -1;
    finish_file(fd, perm, umask_, times, plan.name);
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
