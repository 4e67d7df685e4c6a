// Writing checked archive members to disk: below an open folder, one path
// element at a time (so paths of any length are written and the working
// directory never moves), never through a link, with set-id and sticky bits
// dropped and no ownership restored. Small files are written by a few threads
// while the archive is read on.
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
    // Throws ArchiveReadError(Damaged) with the stream's own account.
    [[noreturn]] virtual void damaged() = 0;

   protected:
    ~MemberData() = default;
};

// Access and modification time of a member, as utimensat takes them.
struct Times {
    struct timespec t[2];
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

    explicit WritePool(unsigned umask);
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

    // Folders are known by their nodes in `nodes`; `making` is told the node
    // of every folder before the cursor creates it.
    Cursor(int root_fd, WritePool &pool, PathNodes &nodes, std::function<void(PathNodes::Id)> making);
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    // The folder `parts[0..n)`, missing folders created; `member` names the
    // member in messages.
    const Dir &enter(const Path &parts, std::size_t n, const std::string &member);

    // The node of the folder the cursor is in.
    PathNodes::Id node() const { return node_; }

   private:
    int current_fd() const { return current_ ? current_->fd : root_->fd; }
    Dir hold(int fd);
    void before_open();
    void step_down(const std::string &name, const std::string &member);
    void step_up(const std::string &member);

    Dir root_;
    WritePool &pool_;
    PathNodes &nodes_;
    std::function<void(PathNodes::Id)> making_;
    Dir current_;  // the folder at names_; null for the destination itself
    Path names_;
    PathNodes::Id node_ = PathNodes::ROOT;  // names_' node
    std::vector<std::pair<dev_t, ino_t>> ids_;  // of the destination and each folder in names_
    unsigned next_lane_ = 0;
};

// Writes checked members below an open, empty folder, never through a link.
class DiskWriter {
   public:
    static constexpr std::int64_t SMALL_FILE = 256 << 10;  // handed to the pool whole

    // `budget`: the bytes the files may take together (the survey's total);
    // writing more is a failure.
    DiskWriter(int root_fd, std::uint64_t budget);

    // Writes the member `plan` (checked), whose header is `entry` and whose
    // data `data` gives.
    void write(const Plan &plan, archive_entry *entry, MemberData &data);

    // Waits for the files handed to the pool; throws the earliest failure among them.
    void settle() { pool_.settle(); }

    // Folder modes and times, set once their contents are written: deepest first.
    void finish();

   private:
    struct Folder {
        unsigned perm;
        Times times;
    };

    enum Placed : std::uint8_t { NOTHING, FILE, FOLDER };

    // Before the cursor creates the folder `node`: a file the archive put there
    // may still be being written.
    void making_folder(PathNodes::Id node);
    // A folder opened from the destination step by step (for hard links, which
    // are rare: the cursor stays where it is).
    int open_folder(const Path &parts, std::size_t n, const std::string &member);
    // Counts `bytes` about to be written for `member` against the budget.
    void spend(std::uint64_t bytes, const std::string &member);
    // A small member's data, holes (of a sparse member) as zeros.
    void read_whole(std::string &out, std::size_t size, const std::string &member, MemberData &data);
    void write_file(const Plan &plan, int dir, const char *leaf, unsigned perm, const Times &times,
                    archive_entry *entry, MemberData &data);

    int root_;
    std::uint64_t budget_;
    std::uint64_t spent_ = 0;
    unsigned umask_;
    WritePool pool_;
    PathNodes nodes_;  // every path written to, a node per element
    Cursor cursor_;
    std::size_t count_ = 0;
    std::map<PathNodes::Id, Folder> folders_;  // a child's id is above its parent's
    NodeData<Placed> placed_;                    // what this archive put at each path
};

}  // namespace unpacking
}  // namespace plexa
