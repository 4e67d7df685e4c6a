// Writing cache archives: a tar stream (libarchive, POSIX pax interchange format with
// extended headers only where the ustar fields cannot hold a value: long or non-ASCII names
// and link targets, large sizes or ids, modification times with fractions of a second)
// compressed as ONE gzip stream by the parallel block compressor (gzip_compressor.hpp).
// Names and link targets are kept byte for byte as the file system gives them; a member
// whose names are not all UTF-8 says hdrcharset=BINARY in its pax header.
//
// Nothing here touches Python: the writer may be used with the GIL released.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plexa/gzip_compressor.hpp"

struct archive;

namespace plexa {

// A gzip-compressed tar archive being written. Members are added with `add`; `close` ends the
// archive properly, `abandon` finishes the compressed stream at once without the
// end-of-archive blocks (what was written before stays readable).
class ArchiveWriter {
public:
    // Creates (or replaces) the file at `path`; throws ArchiveError when it cannot.
    explicit ArchiveWriter(const std::string &path, unsigned threads = 0);
    ~ArchiveWriter();  // abandons an archive that was neither closed nor abandoned
    ArchiveWriter(const ArchiveWriter &) = delete;
    ArchiveWriter &operator=(const ArchiveWriter &) = delete;

    // Adds what lies at `path` under the member name `arcname` (leading "/" removed):
    // a file, a symbolic link (as a link, never followed) or a directory with everything
    // below it, entries of each directory in ascending byte order of their names.
    // Permission bits, owner (ids and names) and modification time are kept.
    void add(const std::string &path, const std::string &arcname);

    // Writes the end-of-archive blocks and finishes the compressed stream.
    void close();
    // Finishes the compressed stream without the end-of-archive blocks. Never throws.
    void abandon() noexcept;

private:
    void add_entry(const std::string &path, const std::string &name);
    void write_file_data(struct archive *writer, int fd, const std::string &path, std::int64_t size);
    void check(struct archive *writer, int status, const std::string &path);
    // The writer of members whose names are not all UTF-8 (made at the first one).
    struct archive *binary_writer();
    void free_binary_writer() noexcept;
    const std::string &user_name(uid_t uid);
    const std::string &group_name(gid_t gid);
    friend struct ArchiveCallbacks;

    std::string path_;
    int fd_ = -1;
    dev_t self_dev_ = 0;
    ino_t self_ino_ = 0;
    std::unique_ptr<GzipBlockCompressor> gzip_;
    struct archive *archive_ = nullptr;
    // A second pax writer of the same stream, with hdrcharset=BINARY: libarchive's pax writer
    // chooses the charset once per archive, and takes its UTF-8 names through a copy that
    // rewrites CESU-8. Both write through at once, one member after the other; only
    // `archive_` ends the archive.
    struct archive *binary_ = nullptr;
    bool discard_ = false;  // set while abandoning: libarchive's closing output is dropped
    std::exception_ptr callback_error_;
    std::map<uid_t, std::string> users_;
    std::map<gid_t, std::string> groups_;
    std::vector<char> buffer_;
};

}  // namespace plexa
