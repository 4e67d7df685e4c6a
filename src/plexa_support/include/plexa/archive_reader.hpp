// Reading a cache archive: a gzip-compressed tar held in memory.
//
// Archives come from uploads, so every member is treated as hostile: nothing is
// ever written outside the destination, links may not point out of it (also
// through links an earlier member made), nothing is written through a link,
// devices, FIFOs and sockets are refused, set-id and sticky bits are dropped
// and ownership is never restored. Paths are bounded as the file system bounds
// them: 4,095 bytes of path and 255 of each name, 4,095 bytes of link target.
// Members are written relative to an open folder, so the process's working
// directory is never touched.
//
// Reading an archive takes two passes over the same bytes: `survey` reads it to
// its end with libarchive without writing anything (the first root member of a
// given name into memory, every other member checked, the total size of what
// would be written, the gzip stream's own check at its end) and notes what
// unpacking will write and where each file's data lies in the tar stream (a
// manifest); `extract_all` then inflates the stream again and writes the
// manifest, reading each file's data from where the survey found it. The
// members' headers are read once, and what is written is what was checked.
//
// Sizes in headers are claims. A member's data must fit the size its header
// declares (every block inside it, and all of them together no more than it),
// else the archive is damaged; nothing is ever written past that size. After
// the tar end-of-archive marker at most END_SLACK zero bytes may follow until
// the gzip stream ends (tar's record padding); more is damage, and is not
// inflated to find out how much more.
//
// libarchive reads a member's headers (pax records, long names, a sparse map)
// whole, and keeps a record per sparse map entry, before any check of ours
// runs. So reading one member's headers and sparse map may take at most
// HEADER_LIMIT bytes of the tar stream; a member that needs more is damaged.
// Likewise it turns a member's ACLs into entries in time that grows as the
// square of their count: each member's chain of header blocks is followed as
// it is handed over (TarHeaderChain), and a member whose ACLs pass
// ACL_ENTRY_LIMIT, or that takes the archive's ACLs past ACL_WEIGHT_LIMIT, is
// damaged before libarchive parses them.
//
// One archive, one view: each member's headers are read as GNU tar and Python's
// tar module read them too (TarHeaderChain), and libarchive must read the next
// header where they do. A member that the three readers would take apart (its
// type, name, size or sparse map) is damage: what the import writes is what
// `tar -tvf` shows.
//
// After the end-of-archive marker only zero bytes may follow (tar's padding):
// a lone zero block in the middle of an archive, which libarchive takes for
// the end, leaves the rest of the archive there, and that is damage.
//
// Pure C++ (no Python): callers may run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace plexa {

class ArchiveReadError : public std::runtime_error {
   public:
    enum class Kind {
        NotAnArchive,  // not a gzip-compressed tar at all, or no such member
        Damaged,       // a readable archive whose stream breaks further on
        Refused,       // a member that may not be unpacked (the text names it)
        Write,         // the destination could not be written
    };
    ArchiveReadError(Kind kind, const std::string &message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
};

struct ArchiveMember {
    std::string data;    // the member's contents
    unsigned perm = 0;   // permission bits, set-id and sticky bits already dropped
    long long mtime = 0; // modification time (seconds)
    bool has_mtime = false;
};

// Inflated bytes that may follow the tar end-of-archive marker before the
// gzip stream ends: tar's record padding. A record is 512 bytes times tar's
// blocking factor (-b): 10 KiB by default, 1 MiB at -b 2048, as tape users
// set it. Inflating 1 MiB of zeros takes about a millisecond.
constexpr std::size_t END_SLACK = 1 << 20;

// Tar stream bytes that reading one member's headers may take: a member's
// pax records, long names and sparse map (GNU old and pax 1.0 keep theirs
// beside the header blocks) together. libarchive's own limit for one pax
// header (1 MiB), with room for the blocks around it.
constexpr std::size_t HEADER_LIMIT = (1 << 20) + (64 << 10);

// ACL entries one member may list: the most a Linux file system stores in one
// ACL (a 64 KiB extended attribute, 8 bytes an entry, after its 4-byte header).
constexpr std::uint64_t ACL_ENTRY_LIMIT = 8191;
// libarchive adds each ACL entry by walking the member's entries before it: a
// member's ACL costs the square of its entries. All members' together may cost
// what one ACL of ACL_ENTRY_LIMIT entries costs.
constexpr std::uint64_t ACL_WEIGHT_LIMIT = ACL_ENTRY_LIMIT * ACL_ENTRY_LIMIT;

namespace unpacking {
struct Manifest;  // what unpacking writes (archive_disk_writer.hpp)
}

struct ArchiveSurvey {
    ArchiveMember entry;             // the root member asked for
    bool found = false;              // the entry was met (always, unless too_large)
    // What unpacking may write, the entry included: for each member the larger
    // of the size a regular file's header declares and the bytes the archive
    // stores for it. Every member's unless too_large, else up to the member
    // that took it past the limit.
    std::uint64_t declared_size = 0;
    bool too_large = false;          // declared_size passed the limit: reading stopped there
    // The first refusal or damage met after the entry was found (an
    // ArchiveReadError); null when every member passes and the stream reads to
    // its end.
    std::exception_ptr fault;
    // When there is no fault and the archive is not too large: what unpacking
    // writes.
    std::shared_ptr<const unpacking::Manifest> manifest;
};

class ArchiveReader {
   public:
    // `data` must stay alive and unchanged while the reader is used.
    ArchiveReader(const void *data, std::size_t size) : data_(data), size_(size) {}

    // Reads the whole archive without writing anything. `name` is the root
    // member to read into memory (the first of that name; a second one is a
    // fault); `root` the absolute path of the folder the members will finally
    // live in (absolute link targets must lie inside it). The sizes the members
    // declare are added up as their headers come: once the total passes
    // `limit`, reading stops there with `too_large` (the entry found or not).
    // Otherwise throws NotAnArchive when the bytes are no gzip-compressed tar or
    // hold no such member, Refused when that member is not a regular file or
    // its header declares more than `entry_limit` bytes (before any of its data
    // is read), Damaged when the stream breaks before it is found; what goes
    // wrong after it is kept in `fault`.
    ArchiveSurvey survey(const std::string &name, const std::string &root,
                         std::uint64_t limit = UINT64_MAX,
                         std::uint64_t entry_limit = UINT64_MAX) const;

    // Unpacks what the survey (of these bytes, with no fault) found into the
    // existing, empty folder `dest`. Small files are written by a few threads
    // of its own while the archive is read on; all of them have ended when it
    // returns or throws. Stops at the first error (the earliest member in
    // archive order that failed), leaving what was written, which may include
    // small files of members after it: callers unpack into a folder of their
    // own and delete it on failure. The bytes written are counted against the
    // survey's `declared_size`, and passing it is a failure.
    void extract_all(const std::string &dest, const ArchiveSurvey &survey) const;

   private:
    const void *data_;
    std::size_t size_;
};

// Write `member` as the file `path`, replacing a file or link that lies there
// (never following it). Throws ArchiveReadError(Write) on failure.
void write_member_file(const std::string &path, const ArchiveMember &member);

// A member name fit for a message: long names keep their start and end.
std::string shown_name(const std::string &name);

}  // namespace plexa
