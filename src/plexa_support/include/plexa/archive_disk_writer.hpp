// Writing checked archive members to disk: below an open folder (the working
// directory never moves), never through a link, with set-id and sticky bits
// dropped and no ownership restored. A member's folder is opened in one call
// with its path from the destination (openat2: the kernel refuses links and
// escapes on the way; where openat2 is missing or refused, openat, and the
// folder opened must be the one this writer made there), and the last few
// folders stay open for the members that follow; a missing folder is made from
// its nearest existing one. Small files are written by a few threads while the
// archive is read on.
//
// Pure C++ (no Python).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plexa/archive_rules.hpp"
#include "plexa/path_nodes.hpp"

struct archive_entry;

namespace plexa {
namespace unpacking {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Throws the failure to write the member `name` (errno `err`).
[[noreturn]] void cannot_write(const std::string &name, int err);

// The data of the member being written, as the archive being read gives it.
class MemberData {
   public:
    using Use = std::function<void(const char *block, std::size_t length, std::int64_t offset)>;
    // Hands each data block of the current member to `use`: every block lies
    // inside the size the member's header declares, and together they hold no
    // more than it. Throws ArchiveReadError(Damaged) when the stream breaks or
    // the member's data does not fit its header.
    virtual void read_blocks(const Use &use) = 0;
    // A symbolic link's target.
    virtual std::string link() = 0;
    // Throws ArchiveReadError(Damaged) with the stream's own account.
    [[noreturn]] virtual void damaged() = 0;

   protected:
    ~MemberData() = default;
};

// Access and modification time of a member, as utimensat takes them.
struct Times {
    struct timespec t[2];
};

// What unpacking does for one member, as the survey found it: the rules have
// passed it, and its data is known by where it lies in the tar stream.
struct Step {
    MemberKind kind = MemberKind::Regular;  // Regular, Directory, Link or Hardlink
    PathNodes::Id node = PathNodes::ROOT;   // its path
    PathNodes::Id target = PathNodes::NONE; // Hardlink: the regular file it links to
    unsigned perm = 0;                      // permission bits, set-id and sticky bits dropped
    bool has_mtime = false;
    std::int64_t mtime = 0;
    long mtime_nsec = 0;
    std::uint64_t size = 0;     // Regular: as its header declares (Link: its target's length)
    std::uint64_t data_at = 0;  // Regular: where its stored data begins in the tar stream
                                // (Link: where its headers begin, which give its target)
    std::uint64_t stored = 0;   // Regular: the bytes the archive stores for it, from data_at on
    std::uint32_t first_run = 0, runs = 0;  // Regular: its pieces in the manifest (none: one at 0)
};

// A piece of a member's stored data: `length` bytes for the file's offset
// `offset`. A member's pieces lie one after the other in the tar stream.
struct Run {
    std::uint64_t offset;
    std::uint64_t length;
};

// Everything unpacking writes, in archive order, and the paths it writes to.
struct Manifest {
    // The most pieces of sparse members' data a manifest keeps (16 MiB).
    static constexpr std::size_t MAX_RUNS = 1u << 20;

    Manifest(std::string skip, std::string root) : rules(std::move(skip), std::move(root)) {}
    Rules rules;  // its paths() name every step's path
    std::vector<Step> steps;
    std::vector<Run> runs;
};

// A folder held open for writing into: shared by the cursor and the pending
// writes into it, closed with the last of them. `lane` is the writing thread
// its small files go to.
class DirHandle {
   public:
    DirHandle(int fd, bool owned, unsigned lane, std::atomic<int> *live);
    ~DirHandle();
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
    PathNodes::Id node = PathNodes::ROOT;  // its path, for messages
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

    WritePool(unsigned umask, const PathNodes &paths);
    ~WritePool();
    WritePool(const WritePool &) = delete;
    WritePool &operator=(const WritePool &) = delete;

    unsigned lanes() const { return lanes_; }
    std::atomic<int> &live_handles() { return live_; }

    void submit(FileJob job);

    // Waits until every handed-over file is written; throws the failure of the
    // earliest member that could not be.
    void settle();

    // Waits until fewer than `limit` folders are held open, or nothing is pending.
    void wait_for_handles(int limit);

   private:
    struct Lane {
        std::deque<FileJob> queue;
        std::condition_variable cv;
        std::thread thread;
    };

    void start();
    void work(Lane &lane);
    void fail(std::size_t index, std::exception_ptr error);
    void write(const FileJob &job);

    unsigned umask_;
    const PathNodes &paths_;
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

// Writes the steps of a manifest below an open, empty folder, never through a link.
class DiskWriter {
   public:
    static constexpr std::int64_t SMALL_FILE = 256 << 10;  // handed to the pool whole
    static constexpr std::size_t KEPT_FOLDERS = 8;         // folders kept open for the next members
    static constexpr int MAX_OPEN_FOLDERS = 16;            // with those pending writes hold

    // `budget`: the bytes the files may take together (the survey's total);
    // writing more is a failure. `paths` are the manifest's.
    DiskWriter(int root_fd, std::uint64_t budget, const PathNodes &paths);

    // Writes `step`, whose data (for a regular file) `data` gives.
    void write(const Step &step, MemberData &data);

    // Waits for the files handed to the pool; throws the earliest failure among them.
    void settle() { pool_.settle(); }

    // Folder modes and times, set once their contents are written: deepest first.
    void finish();

   private:
    struct Folder {
        unsigned perm;
        Times times;
    };
    struct Kept {
        PathNodes::Id node;
        Dir dir;
        std::uint64_t used;
    };

    enum Placed : std::uint8_t { NOTHING, FILE, FOLDER };

    // The folder `node`, opened (or kept open), made with the folders above
    // it when missing. `member` names the member in messages.
    Dir folder(PathNodes::Id node, PathNodes::Id member);
    // Opens the existing folder `node` from the destination in one call.
    int open_folder(PathNodes::Id node, PathNodes::Id member);
    // Records the folder this writer made at `node` (`st`: its status; null
    // when unknown), to tell it from what a link leads to.
    void made(PathNodes::Id node, const struct stat *st);
    // Holds `fd` as a folder handle, waiting while too many are open.
    Dir hold(int fd);
    void keep(PathNodes::Id node, const Dir &dir);
    void forget(PathNodes::Id node);
    // Before the folder `node` is made: a file the archive put there may still
    // be being written.
    void making_folder(PathNodes::Id node);
    // Counts `bytes` about to be written for `member` against the budget.
    void spend(std::uint64_t bytes, PathNodes::Id member);
    // A small member's data, holes (of a sparse member) as zeros.
    void read_whole(std::string &out, std::size_t size, PathNodes::Id member, MemberData &data);
    void write_file(const Step &step, int dir, const Times &times, MemberData &data);
    [[noreturn]] void cannot_write(PathNodes::Id member, int err) const;

    int root_;
    std::uint64_t budget_;
    std::uint64_t spent_ = 0;
    unsigned umask_;
    const PathNodes &paths_;
    WritePool pool_;
    Dir root_dir_;
    std::vector<Kept> kept_;  // at most KEPT_FOLDERS, the least recently used first out
    std::uint64_t uses_ = 0;
    unsigned next_lane_ = 0;
    std::size_t count_ = 0;
    std::map<PathNodes::Id, Folder> folders_;  // a child's id is above its parent's
    NodeData<Placed> placed_;                    // what this archive put at each path
    // Without openat2 (an old kernel, or a seccomp filter that refuses it): the
    // inode of each folder made (0: none known), all on the destination's device.
    bool openat2_;
    dev_t root_dev_ = 0;
    NodeData<ino_t> made_;
};

}  // namespace unpacking
}  // namespace plexa
