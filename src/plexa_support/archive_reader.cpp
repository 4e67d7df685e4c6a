#include "plexa/archive_reader.hpp"

#include "plexa/archive_disk_writer.hpp"
#include "plexa/archive_rules.hpp"
#include "plexa/gzip_inflater.hpp"
#include "plexa/tar_header_chain.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plexa {

using namespace unpacking;

namespace {

la_ssize_t read_source(archive *a, void *client, const void **block);

// Headers that libarchive reads otherwise than the chain follows them.
constexpr const char *UNFOLLOWED = "Damaged archive: a member's headers cannot be followed";
// The tar stream found elsewhere than where the reading expected it.
constexpr const char *LOST_PLACE = "Damaged archive: the reader lost its place in the tar stream";

std::string error_text(archive *a, const char *fallback) {
    const char *text = archive_error_string(a);
    return text && *text ? text : fallback;
}

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + "B"; }

// A limit as a message gives it: "67108864B (64 MiB)".
std::string limit_text(std::uint64_t n) {
    constexpr std::uint64_t MIB = 1 << 20;
    if (n < MIB || n % MIB != 0) return bytes_text(n);
    return bytes_text(n) + " (" + std::to_string(n / MIB) + " MiB)";
}

// The tar stream of an archive held in memory.
struct ReadArchive {
    using Use = MemberData::Use;
    GzipInflater source;
    archive *a = archive_read_new();
    archive_entry *current = nullptr;  // the member being read
    bool in_data = false;              // a header was read; its data may be partly unread
    std::uint64_t handed = 0;          // inflated bytes handed to libarchive so far
    // The inflated block being handed over, from `rest` on; it starts at
    // `block` and at `block_at` in the tar stream.
    const unsigned char *block = nullptr;
    std::uint64_t block_at = 0;
    const unsigned char *rest = nullptr;
    std::size_t rest_size = 0;
    // While a header is read: the most `handed` may reach (HEADER_LIMIT past
    // where the header starts); `header_too_long` once libarchive asked for more.
    std::uint64_t step_end = UINT64_MAX;
    bool header_too_long = false;
    // While a header is read: its chain of header blocks, followed as the
    // bytes are handed over, and why it is refused once it is.
    TarHeaderChain chain;
    bool following = false;
    std::string chain_fault;
    std::uint64_t acl_weight = 0;  // each member's ACL entries squared, added up
    std::uint64_t header_at = 0;   // where the last member's headers began in the tar stream
    std::uint64_t next_at = 0;     // where tar reads the next header
    ReadArchive(const void *data, std::size_t size)
        : source(static_cast<const unsigned char *>(data), size) {}
    ~ReadArchive() { archive_read_free(a); }

    [[noreturn]] void damaged() {
        throw ArchiveReadError(Kind::Damaged, error_text(a, "damaged archive"));
    }

    // The current member's name and link target as its headers give them.
    std::string name() const { return name_of(chain.name().c_str()); }
    const std::string &link() const { return chain.link(); }

    // The size the current member's header declares.
    std::uint64_t declared() const {
        const la_int64_t size = archive_entry_size(current);
        return size > 0 ? static_cast<std::uint64_t>(size) : 0;
    }

    // Every block must lie inside the declared size, and all of them together
    // may hold no more than it: a header (a pax size record, a sparse map) that
    // says less than the archive stores is damage, found at the first block
    // that does not fit.
    void read_blocks(const Use &use) {
        const std::uint64_t size = declared();
        std::uint64_t stored = 0;
        const void *block;
        size_t len;
        la_int64_t offset;
        for (;;) {
            int rc = archive_read_data_block(a, &block, &len, &offset);
            if (rc == ARCHIVE_EOF) return;
            if (rc < ARCHIVE_WARN) damaged();
            stored += len;
            if (offset < 0 || len > size || static_cast<std::uint64_t>(offset) > size - len || stored > size) {
                throw ArchiveReadError(Kind::Damaged, "Damaged archive member " + in_quotes(name()) +
                                                          ": it stores data past the " + bytes_text(size) +
                                                          " that its header declares");
            }
            use(static_cast<const char *>(block), len, offset);
        }
    }

    // After the end-of-archive marker only tar's padding may follow: zero
    // bytes, up to END_SLACK of them, and the gzip stream must end there with
    // its check passed. Nothing past that is read. (A zero block in the middle
    // of an archive reads as its end: what follows it is found here.)
    void end_of_archive() {
        const std::uint64_t end = consumed();
        auto zeros = [&](const unsigned char *p, std::size_t n, std::uint64_t at) {
            const unsigned char *stop = p + n;
            const unsigned char *nonzero = std::find_if(p, stop, [](unsigned char c) { return c != 0; });
            if (nonzero != stop) {
                throw ArchiveReadError(Kind::Damaged, "Damaged archive: data after the end of the tar archive, at byte " +
                                                          std::to_string(at + static_cast<std::uint64_t>(nonzero - p)) +
                                                          " of the tar stream");
            }
        };
        zeros(handed_since(end), static_cast<std::size_t>(handed - end), end);
        zeros(rest, rest_size, handed);
        std::uint64_t at = handed + rest_size;
        while (at - end <= END_SLACK) {
            const void *next;
            std::size_t size = 0;
            if (!source.next(&next, &size)) throw ArchiveReadError(Kind::Damaged, source.error());
            if (size == 0) return;
            zeros(static_cast<const unsigned char *>(next), size, at);
            at += size;
        }
        throw ArchiveReadError(Kind::Damaged, "Damaged archive: more than " + bytes_text(END_SLACK) +
                                                  " of data after the end of the tar archive");
    }

    // The bytes of the tar stream from `from` (not before the last header
    // read) up to `handed`: libarchive holds them already, and so does the
    // current block.
    const unsigned char *handed_since(std::uint64_t from) const {
        if (from >= handed) return rest;
        if (from < block_at) {
            throw ArchiveReadError(Kind::Damaged, LOST_PLACE);
        }
        return block + (from - block_at);
    }

    // Follows the header chain through the bytes libarchive is about to get;
    // once the chain has reached its member's own header, weighs that
    // member's ACLs. False when the member is refused (why: `chain_fault`).
    bool follow(const unsigned char *p, std::size_t n) {
        using End = TarHeaderChain::End;
        if (!following || !chain.wants_bytes()) return true;
        const bool open = chain.end() == End::Open;
        chain.feed(p, n);
        if (chain.end() == End::TooMany) {
            chain_fault = "Damaged archive: a member has more than " +
                          std::to_string(TarHeaderChain::MAX_HEADERS - 1) + " extension headers";
            return false;
        }
        if (chain.end() == End::Foreign) {
            chain_fault = UNFOLLOWED;
            return false;
        }
        if (!open || chain.end() != End::Member) return true;
        const std::uint64_t entries = chain.acl_entries();
        if (entries == 0) return true;
        const std::string member = "Damaged archive member " + in_quotes(name_of(chain.name().c_str()));
        if (entries > ACL_ENTRY_LIMIT) {
            chain_fault = member + ": its ACL is too long: " + std::to_string(entries) + " entries, more than the " +
                          std::to_string(ACL_ENTRY_LIMIT) + " a file system stores";
            return false;
        }
        acl_weight += entries * entries;
        if (acl_weight > ACL_WEIGHT_LIMIT) {
            chain_fault = member + ": its ACL is too long: with those before it, the archive's ACLs weigh more than " +
                          std::to_string(ACL_WEIGHT_LIMIT) + " (each member's entries squared, added up)";
            return false;
        }
        return true;
    }

    // Tar stream bytes that libarchive has used so far (never more than handed).
    std::uint64_t consumed() const {
        const la_int64_t used = archive_filter_bytes(a, 0);
        return used > 0 ? std::min(static_cast<std::uint64_t>(used), handed) : 0;
    }

    // Passes over what is left of the current member's data, so that the next
    // header's reading starts at that header.
    void skip_data() {
        if (!in_data) return;
        in_data = false;
        if (archive_read_data_skip(a) < ARCHIVE_WARN) damaged();
    }

    // Reads the next header (`open` first for the first one) with at most
    // HEADER_LIMIT bytes of the stream; libarchive's result.
    template <typename Open>
    int read_header(archive_entry **entry, Open open) {
        skip_data();
        const std::uint64_t start = consumed();
        // tar and Python's tar module read the next header where the last
        // member's data ends; libarchive must read it there too.
        if (start != next_at) throw ArchiveReadError(Kind::Damaged, UNFOLLOWED);
        header_at = start;
        step_end = start + HEADER_LIMIT;
        chain.start();
        chain_fault.clear();
        following = true;
        // What libarchive holds already of this header is followed first.
        if (!follow(handed_since(start), static_cast<std::size_t>(handed - start))) {
            throw ArchiveReadError(Kind::Damaged, chain_fault);
        }
        int rc = open();
        if (rc == ARCHIVE_OK) rc = archive_read_next_header(a, entry);
        step_end = UINT64_MAX;
        following = false;
        if (!chain_fault.empty()) throw ArchiveReadError(Kind::Damaged, chain_fault);
        if (header_too_long) {
            // Past its headers, in its sparse map, the member has its name.
            const bool named = chain.end() == TarHeaderChain::End::Member && !chain.name().empty();
            const std::string tail = "header or sparse map is longer than " + bytes_text(HEADER_LIMIT);
            if (named) {
                throw ArchiveReadError(Kind::Damaged, "Damaged archive member " + in_quotes(name()) + ": its " + tail);
            }
            throw ArchiveReadError(Kind::Damaged, "Damaged archive: a member's " + tail);
        }
        if (rc == ARCHIVE_RETRY) damaged();  // a block that is no header, where one should be
        // Extension headers that belong to no member, before the end: libarchive
        // passes over a global pax header there, Python's tar module fails.
        if (rc == ARCHIVE_EOF && chain.headers() > 0) throw ArchiveReadError(Kind::Damaged, UNFOLLOWED);
        if (rc == ARCHIVE_OK || rc == ARCHIVE_WARN) {
            // libarchive read the member's header where the chain did: else
            // the two read the stream apart, and the ACLs went unweighed.
            // And the readers must agree on the member, whose name, link
            // target and type are taken from the chain: else a member could be
            // written as its headers do not give it.
            if (chain.end() != TarHeaderChain::End::Member || !chain.followed()) {
                throw ArchiveReadError(Kind::Damaged, UNFOLLOWED);
            }
            const std::uint64_t data_at = header_at + chain.length();
            next_at = data_at + (chain.data_span() + 511) / 512 * 512;
            // The permission bits the header declares, whatever an ACL made of them.
            archive_entry_set_perm(*entry, static_cast<mode_t>(chain.mode()) & 07777);
            current = *entry;
            in_data = true;
        }
        return rc;
    }
};

// Hands libarchive the inflated stream: whole blocks, but while a header is
// read no byte past its step_end, and none of a header chain whose member is
// refused.
la_ssize_t read_source(archive *a, void *client, const void **block) {
    auto *r = static_cast<ReadArchive *>(client);
    if (r->handed >= r->step_end) {
        r->header_too_long = true;
        archive_set_error(a, EFBIG, "header too long");
        return -1;
    }
    if (r->rest_size == 0) {
        const void *next = nullptr;
        if (!r->source.next(&next, &r->rest_size)) {
            archive_set_error(a, EIO, "%s", r->source.error().c_str());
            return -1;
        }
        r->rest = static_cast<const unsigned char *>(next);
        r->block = r->rest;
        r->block_at = r->handed;
    }
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(r->rest_size, r->step_end - r->handed));
    if (!r->follow(r->rest, size)) {
        archive_set_error(a, EINVAL, "%s", r->chain_fault.c_str());
        return -1;
    }
    *block = r->rest;
    r->rest += size;
    r->rest_size -= size;
    r->handed += size;
    return static_cast<la_ssize_t>(size);
}

// Opens the archive and reads its first header. Anything that fails here means
// the bytes are no gzip-compressed tar at all. Returns false for an archive
// without members.
bool open_first(ReadArchive &r, archive_entry **entry) {
    const char *not_archive = "not a gzip-compressed tar archive";
    archive_read_support_format_tar(r.a);
    bool opened = false;
    int rc = r.read_header(entry, [&] {
        opened = archive_read_open(r.a, &r, nullptr, read_source, nullptr) == ARCHIVE_OK;
        return opened ? ARCHIVE_OK : ARCHIVE_FATAL;
    });
    if (!opened) throw ArchiveReadError(Kind::NotAnArchive, not_archive);
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::NotAnArchive, error_text(r.a, not_archive));
    return true;
}

// Next header after the first; false at the end of the archive.
bool next_header(ReadArchive &r, archive_entry **entry) {
    int rc = r.read_header(entry, [] { return ARCHIVE_OK; });
    if (rc == ARCHIVE_EOF) return false;
    if (rc < ARCHIVE_WARN) throw ArchiveReadError(Kind::Damaged, error_text(r.a, "damaged archive"));
    return true;
}

// Bytes that unpacking the member writes, as its header declares them: a
// regular file's size (hard links and everything else write no data).
std::uint64_t writes(const ReadArchive &r) {
    return r.chain.type() == TarHeaderChain::Type::Regular ? r.declared() : 0;
}

// The tar stream inflated a second time, read forward only: the data of the
// steps of a manifest, from where the survey found it.
class Replay final : public MemberData {
   public:
    Replay(const void *data, std::size_t size, const Manifest &manifest)
        : source_(static_cast<const unsigned char *>(data), size), manifest_(manifest) {}

    // The step whose data read_blocks gives.
    void at(const Step &step) { step_ = &step; }

    void read_blocks(const Use &use) override {
        const Step &step = *step_;
        std::uint64_t at = step.data_at;
        const auto piece = [&](std::uint64_t offset, std::uint64_t length) {
            while (length > 0) {
                reach(at);
                const std::uint64_t n = std::min<std::uint64_t>(length, block_at_ + block_size_ - at);
                use(reinterpret_cast<const char *>(block_) + (at - block_at_), static_cast<std::size_t>(n),
                    static_cast<std::int64_t>(offset));
                at += n;
                offset += n;
                length -= n;
            }
        };
        if (step.runs == 0) {
            piece(0, step.stored);
            return;
        }
        for (std::uint32_t i = 0; i < step.runs; ++i) {
            const Run &run = manifest_.runs[step.first_run + i];
            piece(run.offset, run.length);
        }
    }

    std::string link() override {
        const Step &step = *step_;
        TarHeaderChain chain;
        chain.start();
        for (std::uint64_t at = step.data_at; chain.end() == TarHeaderChain::End::Open;) {
            reach(at);
            const std::uint64_t n = block_at_ + block_size_ - at;
            chain.feed(block_ + (at - block_at_), static_cast<std::size_t>(n));
            at += n;
        }
        std::string target = chain.link();
        if (chain.end() != TarHeaderChain::End::Member || target.size() != step.size) {
            throw ArchiveReadError(Kind::Damaged, LOST_PLACE);
        }
        return target;
    }

    [[noreturn]] void damaged() override { throw ArchiveReadError(Kind::Damaged, source_.error()); }

   private:
    // Moves on until the block in hand holds the stream's byte `at`.
    void reach(std::uint64_t at) {
        while (at >= block_at_ + block_size_) {
            block_at_ += block_size_;
            const void *next = nullptr;
            if (!source_.next(&next, &block_size_)) damaged();
            if (block_size_ == 0) {
                throw ArchiveReadError(Kind::Damaged, "Damaged archive: the tar stream ended early");
            }
            block_ = static_cast<const unsigned char *>(next);
        }
    }

    GzipInflater source_;
    const Manifest &manifest_;
    const Step *step_ = nullptr;
    const unsigned char *block_ = nullptr;
    std::size_t block_size_ = 0;
    std::uint64_t block_at_ = 0;
};

}  // namespace

ArchiveSurvey ArchiveReader::survey(const std::string &name, const std::string &root,
                                    std::uint64_t limit, std::uint64_t entry_limit) const {
    ArchiveSurvey result;
    ReadArchive r(data_, size_);
    archive_entry *entry = nullptr;
    bool checking = true;  // until the first fault: after it the rules' picture is no longer whole
    auto manifest = std::make_shared<Manifest>(name, root);
    Rules &rules = manifest->rules;
    auto fault = [&](std::exception_ptr e) {
        if (!result.fault) result.fault = e;
        checking = false;
    };
    // Adds to what unpacking may write; true once that is more than `limit`.
    auto past_limit = [&](std::uint64_t bytes) {
        result.declared_size = bytes > UINT64_MAX - result.declared_size ? UINT64_MAX
                                                                         : result.declared_size + bytes;
        result.too_large = result.declared_size > limit;
        return result.too_large;
    };
    // Reads the member's data (checked against its header) and notes where it
    // lies in the tar stream: from where its header ends, one block after the
    // other. `step` (when not null) gets its pieces. Returns the bytes stored.
    auto read_data = [&](Step *step) {
        const std::uint64_t data_at = r.consumed();
        std::uint64_t stored = 0;
        r.read_blocks([&](const char *, std::size_t len, std::int64_t offset) {
            if (r.consumed() != data_at + stored) {
                throw ArchiveReadError(Kind::Damaged, LOST_PLACE);
            }
            const auto at = static_cast<std::uint64_t>(offset);
            // Data in order from the start of the file needs no pieces; once a
            // block comes elsewhere (a sparse member), each piece is kept.
            if (step && !(step->runs == 0 && at == stored)) {
                std::vector<Run> &runs = manifest->runs;
                const auto add = [&](Run run) {
                    if (runs.size() >= Manifest::MAX_RUNS) {
                        refuse(r.name(),
                               "the archive's sparse files hold more than " + std::to_string(Manifest::MAX_RUNS) +
                                   " pieces of data");
                    }
                    if (step->runs == 0) step->first_run = static_cast<std::uint32_t>(runs.size());
                    runs.push_back(run);
                    step->runs += 1;
                };
                if (step->runs == 0 && stored > 0) add({0, stored});
                if (step->runs > 0 && runs.back().offset + runs.back().length == at) {
                    runs.back().length += len;
                } else {
                    add({at, len});
                }
            }
            stored += len;
        });
        if (step) {
            step->data_at = data_at;
            step->stored = stored;
        }
        return stored;
    };
    try {
        for (bool more = open_first(r, &entry); more; more = next_header(r, &entry)) {
            if (result.found && result.fault) break;  // the answer is known
            const bool is_entry = !result.found && name == r.name();
            if (is_entry) {
                if (r.chain.type() != TarHeaderChain::Type::Regular) refuse(name, "not a regular file");
                if (r.declared() > entry_limit) {
                    refuse(name, "its header declares " + bytes_text(r.declared()) + ", past the limit of " +
                                     limit_text(entry_limit));
                }
            }
            const std::uint64_t declared = writes(r);
            if (past_limit(declared)) return result;
            if (is_entry) {
                rules.check(r.chain.name(), r.link(), r.chain.type());  // notes that the entry was met
                ArchiveMember &member = result.entry;
                member.perm = archive_entry_perm(entry) & PERM_MASK;
                member.has_mtime = archive_entry_mtime_is_set(entry);
                member.mtime = member.has_mtime ? archive_entry_mtime(entry) : 0;
                member.data.assign(static_cast<std::size_t>(declared), '\0');  // holes read as zeros
                r.read_blocks([&](const char *block, std::size_t len, std::int64_t offset) {
                    std::memcpy(&member.data[static_cast<std::size_t>(offset)], block, len);
                });
                result.found = true;
                continue;
            }
            Step step;
            bool unpacked = false;  // a step of the unpacking
            if (checking) {
                try {
                    const Plan plan = rules.check(r.chain.name(), r.link(), r.chain.type());
                    unpacked = plan.kind != MemberKind::Entry;
                    step.kind = plan.kind;
                    step.node = plan.node;
                    step.target = plan.hardlink;
                    step.perm = archive_entry_perm(entry) & PERM_MASK;
                    step.has_mtime = archive_entry_mtime_is_set(entry);
                    step.mtime = step.has_mtime ? archive_entry_mtime(entry) : 0;
                    step.mtime_nsec = step.has_mtime ? archive_entry_mtime_nsec(entry) : 0;
                    step.size = declared;
                    if (plan.kind == MemberKind::Link) {
                        // Unpacking reads the target from the headers again, as
                        // the chain gives it: the one that was checked.
                        step.data_at = r.header_at;
                        step.size = std::strlen(plan.link);
                    }
                } catch (const ArchiveReadError &) {
                    fault(std::current_exception());
                }
            }
            const bool regular = unpacked && step.kind == MemberKind::Regular;
            const std::uint64_t stored = read_data(regular ? &step : nullptr);
            if (past_limit(stored > declared ? stored - declared : 0)) return result;
            if (unpacked && checking) manifest->steps.push_back(step);
        }
        if (!result.fault) r.end_of_archive();
    } catch (const ArchiveReadError &e) {
        if (!result.found || e.kind() == Kind::NotAnArchive) throw;
        fault(std::current_exception());
    }
    if (!result.found) throw ArchiveReadError(Kind::NotAnArchive, "no member " + in_quotes(name));
    if (!result.fault) result.manifest = std::move(manifest);
    return result;
}

void ArchiveReader::extract_all(const std::string &dest, const ArchiveSurvey &survey) const {
    if (!survey.manifest) throw std::logic_error("extract_all: the survey found a fault");
    int root_fd = ::open(dest.c_str(), DIR_FLAGS);
    if (root_fd < 0) {
        throw ArchiveReadError(Kind::Write, "Cannot use " + in_quotes(dest) + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{root_fd};

    const Manifest &manifest = *survey.manifest;
    Replay data(data_, size_, manifest);
    DiskWriter writer(root_fd, survey.declared_size, manifest.rules.paths());
    try {
        for (const Step &step : manifest.steps) {
            data.at(step);
            writer.write(step, data);
        }
        writer.finish();
    } catch (const ArchiveReadError &) {
        writer.settle();  // a failed write of an earlier member is the one to report
        throw;
    }
}

}  // namespace plexa
