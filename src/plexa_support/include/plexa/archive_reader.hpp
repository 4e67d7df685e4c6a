// Reading a cache archive: a gzip-compressed tar held in memory.
//
// Archives come from uploads, so every member is treated as hostile: nothing is
// ever written outside the destination, links may not point out of it (also
// through links an earlier member made), devices, FIFOs and sockets are
// refused, set-id and sticky bits are dropped and ownership is never restored.
//
// Pure C++ (no Python): callers may run it with the GIL released.
#pragma once

#include <cstddef>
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

class ArchiveReader {
   public:
    // `data` must stay alive and unchanged while the reader is used.
    ArchiveReader(const void *data, std::size_t size) : data_(data), size_(size) {}

    // The first member whose name is exactly `name` (a root member), read into
    // memory. NotAnArchive when the bytes are no gzip-compressed tar or hold no
    // such member; Refused when that member is not a regular file; Damaged when
    // the stream breaks before it is found.
    ArchiveMember read_member(const std::string &name) const;

    // Unpack every member into the existing directory `dest`, except the first
    // member named exactly `skip` (read with read_member); a second member of
    // that name is refused. Stops at the first refusal or error.
    void extract_all(const std::string &dest, const std::string &skip) const;

   private:
    const void *data_;
    std::size_t size_;
};

// Write `member` as the file `path`, replacing a file or link that lies there
// (never following it). Throws ArchiveReadError(Write) on failure.
void write_member_file(const std::string &path, const ArchiveMember &member);

}  // namespace plexa
