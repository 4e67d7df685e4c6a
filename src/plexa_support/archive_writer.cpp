#include "plexa/archive_writer.hpp"

#include "plexa/json_weight.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plexa {

struct ArchiveCallbacks {
    static la_ssize_t write(struct archive *a, void *client, const void *buffer,
                            std::size_t length) {
        auto *self = static_cast<ArchiveWriter *>(client);
        if (self->discard_) return static_cast<la_ssize_t>(length);
        try {
            self->gzip_->write(buffer, length);
        } catch (...) {
            self->callback_error_ = std::current_exception();
            archive_set_error(a, EIO, "writing the compressed stream failed");
            return -1;
        }
        return static_cast<la_ssize_t>(length);
    }
};

namespace {

// libarchive converts names from the locale's charset to UTF-8 for the pax records; a UTF-8
// locale on the writing thread makes that a copy, byte for byte, whatever locale the process
// runs in (its setters that take UTF-8, archive_entry_update_*_utf8, would compose it to NFC).
class Utf8Locale {
public:
    Utf8Locale() {
        loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (loc_) old_ = uselocale(loc_);
    }
    ~Utf8Locale() {
        if (loc_) {
            uselocale(old_);
            freelocale(loc_);
        }
    }
    Utf8Locale(const Utf8Locale &) = delete;
    Utf8Locale &operator=(const Utf8Locale &) = delete;

private:
    locale_t loc_ = static_cast<locale_t>(0);
    locale_t old_ = static_cast<locale_t>(0);
};

// Whether `text` is strict UTF-8 (RFC 3629). libarchive's copy of UTF-8 also takes a surrogate
// pair written as two three-byte forms (CESU-8), and writes the one character instead.
bool is_utf8(const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::uint32_t cp;
        const std::size_t n = utf8_char(p, end, cp);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string join_name(const std::string &base, const std::string &child) {
    if (base.empty() || base.back() == '/') return base + child;
    return base + "/" + child;
}

}  // namespace

ArchiveWriter::ArchiveWriter(const std::string &path, unsigned threads) : path_(path) {
    Utf8Locale utf8;
    buffer_.resize(1 << 20);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw ArchiveError::from_errno(errno, path);
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        self_dev_ = st.st_dev;
        self_ino_ = st.st_ino;
    }
    try {
        gzip_ = std::make_unique<GzipBlockCompressor>(fd_, 9, GzipBlockCompressor::DEFAULT_BLOCK_SIZE,
                                                      threads);
    } catch (ArchiveError &e) {
        ::close(fd_);
        fd_ = -1;
        if (e.filename.empty()) e.filename = path;
        throw;
    } catch (...) {  // no thread could be started, or no memory: the file is not kept open
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    archive_ = archive_write_new();
    if (!archive_ || archive_write_set_format_pax(archive_) != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(archive_, 0) != ARCHIVE_OK ||
        archive_write_open(archive_, this, nullptr, &ArchiveCallbacks::write, nullptr) !=
            ARCHIVE_OK) {
        std::string message = archive_ ? archive_error_string(archive_) ? archive_error_string(archive_)
                                                                        : "cannot start the archive"
                                       : "out of memory";
        abandon();
        throw ArchiveError(0, message, path);
    }
}

ArchiveWriter::~ArchiveWriter() { abandon(); }

struct archive *ArchiveWriter::binary_writer() {
    if (binary_) return binary_;
    binary_ = archive_write_new();
    if (!binary_ || archive_write_set_format_pax(binary_) != ARCHIVE_OK ||
        archive_write_set_format_option(binary_, "pax", "hdrcharset", "BINARY") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(binary_, 0) != ARCHIVE_OK ||
        archive_write_open(binary_, this, nullptr, &ArchiveCallbacks::write, nullptr) != ARCHIVE_OK) {
        const char *text = binary_ ? archive_error_string(binary_) : "out of memory";
        std::string message = text ? text : "cannot start the archive";
        free_binary_writer();
        throw ArchiveError(0, message, path_);
    }
    return binary_;
}

void ArchiveWriter::free_binary_writer() noexcept {
    if (!binary_) return;
    const bool discarding = discard_;
    discard_ = true;  // its end-of-archive blocks: the archive goes on in the other writer
    archive_write_free(binary_);
    binary_ = nullptr;
    discard_ = discarding;
}

void ArchiveWriter::check(struct archive *writer, int status, const std::string &path) {
    if (status >= ARCHIVE_WARN) return;
    if (callback_error_) {
        std::exception_ptr e = callback_error_;
        callback_error_ = nullptr;
        try {
            std::rethrow_exception(e);
        } catch (ArchiveError &err) {
            if (err.filename.empty()) err.filename = path_;
            throw;
        }
    }
    const char *message = archive_error_string(writer);
    int errnum = archive_errno(writer);
    throw ArchiveError(errnum, message ? message : "archive error", path);
}

const std::string &ArchiveWriter::user_name(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    struct passwd pw, *result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result) name = pw.pw_name;
    return users_.emplace(uid, name).first->second;
}

const std::string &ArchiveWriter::group_name(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    struct group gr, *result = nullptr;
    std::vector<char> buf(16384);
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &result) == 0 && result) name = gr.gr_name;
    return groups_.emplace(gid, name).first->second;
}

void ArchiveWriter::add(const std::string &path, const std::string &arcname) {
    if (!archive_) throw ArchiveError(0, "the archive is closed", path_);
    Utf8Locale utf8;
    std::string name = arcname;
    name.erase(0, name.find_first_not_of('/') == std::string::npos ? name.size()
                                                                    : name.find_first_not_of('/'));
    add_entry(path, name);
}

void ArchiveWriter::add_entry(const std::string &path, const std::string &name) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw ArchiveError::from_errno(errno, path);
    // Never put the archive into itself.
    if (st.st_dev == self_dev_ && st.st_ino == self_ino_) return;

    const bool is_file = S_ISREG(st.st_mode), is_dir = S_ISDIR(st.st_mode),
               is_link = S_ISLNK(st.st_mode);
    // A cache archive holds files, folders and links: a FIFO, a device or a socket holds no
    // data of a cache, and the import would refuse it.
    if (!is_file && !is_dir && !is_link) return;

    // Open a file before its header goes out, so that an unreadable file leaves no member.
    int data_fd = -1;
    if (is_file) {
        data_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (data_fd < 0) throw ArchiveError::from_errno(errno, path);
    }
    struct FdGuard {
        int fd;
        ~FdGuard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{data_fd};

    std::string target;
    if (is_link) {
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) throw ArchiveError::from_errno(errno, path);
            if (static_cast<std::size_t>(n) < buf.size()) {
                target.assign(buf.data(), static_cast<std::size_t>(n));
                break;
            }
            buf.resize(buf.size() * 2);
        }
    }

    struct archive_entry *entry = archive_entry_new();
    if (!entry) throw ArchiveError(ENOMEM, "out of memory", path);
    struct EntryGuard {
        struct archive_entry *e;
        ~EntryGuard() { archive_entry_free(e); }
    } entry_guard{entry};

    archive_entry_copy_stat(entry, &st);
    // The pax writer adds an extended header only for a value that the ustar fields cannot
    // hold, the modification time's fraction of a second included (the restricted variant
    // would drop that fraction); access and change times are not stored, so they force none.
    archive_entry_unset_atime(entry);
    archive_entry_unset_ctime(entry);
    archive_entry_unset_birthtime(entry);
    archive_entry_set_nlink(entry, 1);
    if (!is_file) archive_entry_set_size(entry, 0);
    // Names and link targets are written byte for byte as the file system gives them: two
    // names that differ only in their composition stay two members. The pax records say
    // hdrcharset=BINARY for a member whose names are not all UTF-8.
    archive_entry_copy_pathname(entry, name.c_str());
    if (is_link) archive_entry_copy_symlink(entry, target.c_str());
    const std::string &user = user_name(st.st_uid);
    if (!user.empty()) archive_entry_copy_uname(entry, user.c_str());
    const std::string &group = group_name(st.st_gid);
    if (!group.empty()) archive_entry_copy_gname(entry, group.c_str());
    const bool utf8 = is_utf8(name) && is_utf8(target) && is_utf8(user) && is_utf8(group);
    struct archive *writer = utf8 ? archive_ : binary_writer();

    check(writer, archive_write_header(writer, entry), path);
    if (is_file && st.st_size > 0) write_file_data(writer, data_fd, path, st.st_size);
    check(writer, archive_write_finish_entry(writer), path);

    if (!is_dir) return;
    DIR *dir = ::opendir(path.c_str());
    if (!dir) throw ArchiveError::from_errno(errno, path);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *d = ::readdir(dir)) {
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        names.emplace_back(d->d_name);
    }
    int err = errno;
    ::closedir(dir);
    if (err) throw ArchiveError::from_errno(err, path);
    std::sort(names.begin(), names.end());
    for (const auto &child : names) add_entry(join_name(path, child), join_name(name, child));
}

void ArchiveWriter::write_file_data(struct archive *writer, int fd, const std::string &path, std::int64_t size) {
    std::int64_t left = size;
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer_.size())));
        ssize_t n = ::read(fd, buffer_.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ArchiveError::from_errno(errno, path);
        }
        if (n == 0) throw ArchiveError(0, "unexpected end of data", path);  // the file shrank
        la_ssize_t written = archive_write_data(writer, buffer_.data(), static_cast<std::size_t>(n));
        if (written < 0) check(writer, static_cast<int>(written), path);
        left -= n;
    }
}

void ArchiveWriter::close() {
    if (!archive_) throw ArchiveError(0, "the archive is closed", path_);
    Utf8Locale utf8;
    free_binary_writer();
    int status = archive_write_close(archive_);
    if (status < ARCHIVE_WARN) {
        try {
            check(archive_, status, path_);
        } catch (...) {
            abandon();
            throw;
        }
    }
    archive_write_free(archive_);
    archive_ = nullptr;
    std::exception_ptr failure;
    try {
        gzip_->finish();
    } catch (ArchiveError &e) {
        if (e.filename.empty()) e.filename = path_;
        failure = std::current_exception();
    }
    gzip_.reset();
    int rc = ::close(fd_);
    int close_errno = errno;
    fd_ = -1;
    if (failure) std::rethrow_exception(failure);
    if (rc != 0) throw ArchiveError::from_errno(close_errno, path_);
}

void ArchiveWriter::abandon() noexcept {
    discard_ = true;  // whatever libarchive still writes (its end blocks) is dropped
    free_binary_writer();
    if (archive_) {
        archive_write_free(archive_);
        archive_ = nullptr;
    }
    if (gzip_) {
        try {
            gzip_->finish();
        } catch (...) {
        }
        gzip_.reset();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace plexa
