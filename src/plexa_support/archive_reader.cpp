#include "plexa/archive_reader.hpp"

#include "plexa/archive_disk_writer.hpp"
#include "plexa/archive_rules.hpp"
#include "plexa/gzip_inflater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plexa {

using namespace unpacking;

namespace {

la_ssize_t read_source(archive *a, void *client, const void **block) {
    auto *source = static_cast<GzipInflater *>(client);
    std::size_t size = 0;
    if (!source->next(block, &size)) {
        archive_set_error(a, EIO, "%s", source->error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(size);
}

std::string error_text(archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// The tar stream of an archive held in memory.
struct ReadArchive final : MemberData {
    GzipInflater source;
    archive *a = archive_read_new();
    ReadArchive(const void *data, std::size_t size)
        : source(static_cast<const unsigned char *>(data), size) {}
    ~ReadArchive() { archive_read_free(a); }

    [[noreturn]] void damaged() override {
        throw ArchiveReadError(Kind::Damaged, error_text(a, "damaged archive"));
    }

    void read_blocks(const Use &use) override {
        const void *block;
        size_t len;
        la_int64_t offset;
        for (;;) {
            int rc = archive_read_data_block(a, &block, &len, &offset);
            if (rc == ARCHIVE_EOF) return;
            if (rc < ARCHIVE_WARN) damaged();
            use(static_cast<const char *>(block), len, offset);
        }
    }
};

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

}  // namespace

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
                    if (n < 0) r.damaged();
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
            if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.damaged();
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
                if (archive_read_data_skip(r.a) < ARCHIVE_WARN) r.damaged();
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

}  // namespace plexa
