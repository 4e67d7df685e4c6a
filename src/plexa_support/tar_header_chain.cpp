#include "plexa/tar_header_chain.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace plexa {
namespace {

constexpr std::size_t BLOCK = 512;

// Where the fields of a header block lie.
constexpr std::size_t NAME = 0, MODE = 100, UID = 108, GID = 116, SIZE = 124, MTIME = 136, CHKSUM = 148,
                      TYPEFLAG = 156, LINKNAME = 157, MAGIC = 257, DEVMAJOR = 329, DEVMINOR = 337, PREFIX = 345;
// An old GNU header's sparse fields: four regions (an offset and a size of 12
// bytes each), the flag that extension blocks follow, and the real size. An
// extension block holds 21 regions and its own flag.
constexpr std::size_t GNU_SPARSE = 386, GNU_EXTENDED = 482, GNU_REALSIZE = 483;
constexpr int GNU_HEADER_REGIONS = 4, GNU_BLOCK_REGIONS = 21;
constexpr std::size_t GNU_BLOCK_EXTENDED = 504;

// A numeric header field as libarchive's tar_atol reads it: base 256 (two's
// complement) when its first byte has the high bit set, else octal after
// leading blanks, with a sign; INT64_MAX or INT64_MIN past the range.
std::int64_t field_number(const unsigned char *p, std::size_t len) {
    if (p[0] & 0x80) {
        const unsigned char neg = (p[0] & 0x40) ? 0xff : 0;
        std::uint64_t value = neg ? ~std::uint64_t(0) : 0;
        unsigned char c = neg ? (p[0] | 0x80) : (p[0] & 0x7f);
        for (; len > sizeof(std::int64_t); --len) {
            if (c != neg) return neg ? INT64_MIN : INT64_MAX;
            c = *++p;
        }
        if ((c ^ neg) & 0x80) return neg ? INT64_MIN : INT64_MAX;
        while (--len > 0) {
            value = (value << 8) | c;
            c = *++p;
        }
        return static_cast<std::int64_t>((value << 8) | c);
    }
    while (len > 0 && (*p == ' ' || *p == '\t')) ++p, --len;
    const bool negative = len > 0 && *p == '-';
    if (negative) ++p, --len;
    // Accumulated as a magnitude: INT64_MIN's is one past INT64_MAX.
    const std::uint64_t limit = negative ? std::uint64_t(1) << 60 : std::uint64_t(INT64_MAX) / 8;
    const std::uint64_t last_digit = negative ? 0 : std::uint64_t(INT64_MAX) % 8;
    std::uint64_t value = 0;
    for (; len > 0 && *p >= '0' && *p <= '7'; ++p, --len) {
        const std::uint64_t digit = *p - '0';
        if (value > limit || (value == limit && digit >= last_digit)) return negative ? INT64_MIN : INT64_MAX;
        value = value * 8 + digit;
    }
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// The forms of a numeric field that GNU tar, Python's tar module and
// libarchive all read as the same number.
enum Form : unsigned {
    OCTAL = 1,     // blanks, octal digits, then NULs or blanks to the field's end (blanks:
                   // spaces and tabs, which all three pass over)
    EMPTY = 2,     // no digit, and a NUL ends the blanks after at most one leading NUL (NULs
                   // alone, or blanks and a NUL): 0 to all three
    BLANK = 4,     // blanks to the field's end, after at most one NUL: 0 to libarchive and
                   // Python's tar module, an error to tar
    BASE256 = 8,   // 0x80, then a big-endian number that fits 63 bits
    NEGATIVE = 16, // 0xff, then a two's complement number that fits 64 bits
    ANY = OCTAL | EMPTY | BLANK | BASE256 | NEGATIVE,  // what Python's tar module reads at all
};

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

bool well_formed(const unsigned char *p, std::size_t len, unsigned forms) {
    if (p[0] == 0x80 || p[0] == 0xff) {
        const bool negative = p[0] == 0xff;
        if (!(forms & (negative ? NEGATIVE : BASE256))) return false;
        // The bytes before the last eight repeat the sign, and the first of
        // the last eight agrees with it (libarchive's range).
        const unsigned char fill = negative ? 0xff : 0;
        if (len > 8) {
            for (std::size_t i = 1; i < len - 8; ++i) {
                if (p[i] != fill) return false;
            }
            if ((p[len - 8] ^ fill) & 0x80) return false;
        }
        return true;
    }
    std::size_t i = 0, digits = 0;
    while (i < len && blank(p[i])) ++i;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) ++digits;
    while (i < len && (blank(p[i]) || p[i] == 0)) ++i;
    if (i != len) return false;
    if (digits > 0) return (forms & OCTAL) != 0;
    // Only NULs and blanks. tar passes over one leading NUL, then blanks, and
    // fails on a field that ends there; a NUL after them ends the number (0).
    std::size_t k = p[0] == 0 ? 1 : 0;
    while (k < len && blank(p[k])) ++k;
    return (forms & (k == len ? BLANK : EMPTY)) != 0;
}

// A NUL-terminated field of at most `len` bytes.
std::string field_text(const unsigned char *p, std::size_t len) {
    const void *nul = std::memchr(p, 0, len);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - p) : len;
    return std::string(reinterpret_cast<const char *>(p), n);
}

bool ends_in_slash(const std::string &name) { return !name.empty() && name.back() == '/'; }

// A pax number that every reader takes alike: decimal digits, no sign or
// blank, short enough for 64 bits; -2 for anything else.
std::int64_t pax_number(const char *p, std::size_t len) {
    if (len == 0 || len > 18) return -2;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (p[i] < '0' || p[i] > '9') return -2;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// The numbers Python's tar module finds in a pax header's bytes for a GNU pax
// 0.0 record of `key` ("offset=" or "numbytes="): each match of
// rb"\d+ GNU.sparse.<key>(\d+)\n", left to right ('.' any byte but a line
// break); numbers past 18 digits as UINT64_MAX.
std::vector<std::uint64_t> pattern_numbers(const std::string &raw, const std::string &key) {
    std::vector<std::uint64_t> found;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t n = raw.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && digit(raw[j])) ++j;
        if (j == i) {
            ++i;
            continue;
        }
        // "<digits> GNU?sparse?<key><digits>\n"
        std::size_t k = j;
        bool match = k + 12 + key.size() <= n && raw[k] == ' ' && raw.compare(k + 1, 3, "GNU") == 0 &&
                     raw[k + 4] != '\n' && raw.compare(k + 5, 6, "sparse") == 0 && raw[k + 11] != '\n' &&
                     raw.compare(k + 12, key.size(), key) == 0;
        std::uint64_t value = 0;
        if (match) {
            k += 12 + key.size();
            const std::size_t first = k;
            for (; k < n && digit(raw[k]); ++k) {
                value = k - first < 18 ? value * 10 + static_cast<std::uint64_t>(raw[k] - '0') : UINT64_MAX;
            }
            match = k > first && k < n && raw[k] == '\n';
        }
        if (match) {
            found.push_back(value);
            i = k + 1;
        } else {
            i = j;  // a match that starts inside these digits ends as this one did
        }
    }
    return found;
}

// A pax time that every reader takes alike: seconds in digits, then a '.' and
// at most 9 digits of fraction (all zeros on a negative time, to which
// libarchive adds its fraction), then blanks. tar and libarchive read that
// much and pass over what follows; Python's tar module reads a float (also
// 1e3, 1_0 or +1) and takes 0 for what is none.
bool pax_time(const char *p, std::size_t len) {
    while (len > 0 && blank(static_cast<unsigned char>(p[len - 1]))) --len;
    std::size_t i = 0;
    const bool negative = len > 0 && p[0] == '-';
    i += negative;
    const std::size_t start = i;
    while (i < len && p[i] >= '0' && p[i] <= '9') ++i;
    if (i == start || i - start > 18) return false;
    if (i < len && p[i] == '.') {
        const std::size_t fraction = ++i;
        for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i) {
            if (negative && p[i] != '0') return false;
        }
        if (i - fraction > 9) return false;
    }
    return i == len;
}

// The entries of an ACL text as libarchive's parser meets them: one more than
// the separators (',' or a line break) before the text's first NUL.
std::uint64_t acl_text_entries(const char *text, std::size_t len) {
    const void *nul = std::memchr(text, 0, len);
    if (nul) len = static_cast<std::size_t>(static_cast<const char *>(nul) - text);
    if (len == 0) return 0;
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < len; ++i) n += (text[i] == ',' || text[i] == '\n');
    return n;
}

bool is_acl_key(const char *key, std::size_t len) {
    static const char *const KEYS[] = {"SCHILY.acl.access", "SCHILY.acl.default", "SCHILY.acl.ace"};
    for (const char *k : KEYS) {
        if (std::strlen(k) == len && std::memcmp(k, key, len) == 0) return true;
    }
    return false;
}

// The block's checksum as libarchive checks it: the field holds only blanks,
// NULs and octal digits, and gives the sum of the block's bytes with the field
// counted as blanks, unsigned or signed (as old tars counted). `sum` is the sum
// of the block's bytes, `high` how many of them have the high bit set.
bool checksum_matches(const unsigned char *b, std::uint32_t sum, std::uint32_t high) {
    std::int64_t unsigned_sum = sum + 8 * ' ';
    for (std::size_t i = CHKSUM; i < CHKSUM + 8; ++i) {
        if (b[i] != ' ' && b[i] != 0 && (b[i] < '0' || b[i] > '7')) return false;
        unsigned_sum -= b[i];  // none of these has the high bit set
    }
    const std::int64_t signed_sum = unsigned_sum - 256 * static_cast<std::int64_t>(high);
    const std::int64_t recorded = field_number(b + CHKSUM, 8);
    return recorded == unsigned_sum || recorded == signed_sum;
}

}  // namespace

void TarHeaderChain::SparseMap::add(std::uint64_t offset, std::uint64_t bytes) {
    if (empty_region) bad = true;  // tar truncates the file at a region of no bytes
    if (bytes == 0) {
        empty_region = true;
        empty_at = offset;
    } else {
        // tar reads a region's data from the block after the last region's
        if (part_block) bad = true;
        part_block = bytes % BLOCK != 0;
    }
    if (offset > UINT64_MAX - bytes || sum > UINT64_MAX - bytes) {
        bad = true;
        return;
    }
    end = std::max(end, offset + bytes);
    sum += bytes;
}

bool TarHeaderChain::SparseMap::fits(std::uint64_t real_size, std::uint64_t stored) const {
    if (bad || sum != stored) return false;
    // Data past the real size is damage that the unpacking finds (libarchive
    // hands it over past the declared size).
    if (end > real_size || sum > real_size) return !empty_region || empty_at == real_size;
    // tar leaves the file where its last region ends (truncated at a last
    // region of no bytes); the others give it its real size.
    return empty_region ? empty_at == real_size : end == real_size;
}

void TarHeaderChain::start() {
    *this = TarHeaderChain();
}

void TarHeaderChain::feed(const unsigned char *data, std::size_t size) {
    while (size > 0 && end_ == End::Open) {
        if (in_body_) {
            if (body_left_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, size));
                body_.append(reinterpret_cast<const char *>(data), take);
                body_left_ -= take;
                length_ += take;
                data += take;
                size -= take;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pad_left_, size));
            padding_.append(reinterpret_cast<const char *>(data), take);
            pad_left_ -= take;
            length_ += take;
            data += take;
            size -= take;
            if (pad_left_ == 0) body_done();
            continue;
        }
        const std::size_t take = std::min(BLOCK - in_block_, size);
        std::memcpy(block_ + in_block_, data, take);
        in_block_ += take;
        length_ += take;
        data += take;
        size -= take;
        if (in_block_ == BLOCK) header_done();
    }
    // A body that ends with the bytes fed (no padding) is complete already.
    if (end_ == End::Open && in_body_ && body_left_ == 0 && pad_left_ == 0) body_done();
    // What follows the member's headers: its sparse map, when it keeps one there.
    for (; size > 0 && map_.pending; ++data, --size) map_byte(*data);
}

void TarHeaderChain::header_done() {
    in_block_ = 0;
    if (old_sparse_ext_) {  // an extension block of an old GNU sparse member's map
        sparse_entries(block_, GNU_BLOCK_REGIONS, block_[GNU_BLOCK_EXTENDED]);
        if (!block_[GNU_BLOCK_EXTENDED]) {
            old_sparse_ext_ = false;
            if (!sparse_.fits(real_size_, span_)) unfollowed_ = true;
            end_ = End::Member;
        }
        return;
    }
    std::uint32_t sum = 0, high = 0;  // one pass, which the compiler vectorizes
    for (std::size_t i = 0; i < BLOCK; ++i) {
        sum += block_[i];
        high += block_[i] >> 7;
    }
    if (sum == 0) {
        end_ = End::Zero;
        return;
    }
    if (++headers_ > MAX_HEADERS) {
        end_ = End::TooMany;
        return;
    }
    if (!checksum_matches(block_, sum, high)) {
        // libarchive takes this for no header at all, and says so.
        unfollowed_ = true;
        end_ = End::Member;
        return;
    }
    // The size and the checksum decide where headers lie; Python's tar module
    // reads every other number too, and ends the archive at one it cannot.
    const unsigned char *b = block_;
    if (!well_formed(b + CHKSUM, 8, OCTAL) || !well_formed(b + SIZE, 12, OCTAL | EMPTY | BASE256) ||
        !well_formed(b + DEVMAJOR, 8, ANY) || !well_formed(b + DEVMINOR, 8, ANY)) {
        unfollowed_ = true;
    }
    const char type = static_cast<char>(b[TYPEFLAG]);
    switch (type) {
        case 'x':
        case 'X':
        case 'g':
        case 'L':
        case 'K':
            extension_done();
            return;
        case 'V':  // tar skips a volume label and its body, Python's tar module writes it as a
                   // file, libarchive reads its body as members
        case 'A':  // a Solaris ACL: a file to tar and Python's tar module, the next member's ACL
                   // to libarchive
        case 'D':  // a GNU dump folder: a folder to tar and libarchive, a file to Python's
        case 'M':  // a GNU multi-volume continuation, which tar does not extract
            end_ = End::Foreign;
            return;
        default:  // a type of POSIX, a GNU sparse file, or one all three take for a file
            member_done(type);
    }
}

void TarHeaderChain::extension_done() {
    const unsigned char *b = block_;
    if (!well_formed(b + MODE, 8, ANY) || !well_formed(b + MTIME, 12, ANY) || !well_formed(b + UID, 8, ANY) ||
        !well_formed(b + GID, 8, ANY)) {
        unfollowed_ = true;
    }
    const std::int64_t size = field_number(b + SIZE, 12);
    if (size < 0 || static_cast<std::uint64_t>(size) > MAX_BODY) {
        end_ = End::Unreadable;
        return;
    }
    body_type_ = static_cast<char>(b[TYPEFLAG]);
    // libarchive reads every pax body of a member into one buffer, and tar and
    // Python's tar module apply them in opposite orders.
    if ((body_type_ == 'x' || body_type_ == 'X') && ++pax_bodies_ > 1) unfollowed_ = true;
    body_left_ = static_cast<std::uint64_t>(size);
    pad_left_ = (BLOCK - body_left_ % BLOCK) % BLOCK;
    body_.clear();
    padding_.clear();
    in_body_ = true;
    if (body_left_ == 0) body_done();
}

void TarHeaderChain::body_done() {
    in_body_ = false;
    // tar and Python's tar module read a body with its padding, libarchive
    // without: the padding may add nothing to what they take of it (the
    // writers pad with NULs).
    const bool padded_with_nul = padding_.empty() || padding_[0] == '\0';
    if (body_type_ == 'x' || body_type_ == 'X' || body_type_ == 'g') {
        // Python's tar module reads records on into the padding.
        if (!padded_with_nul) unfollowed_ = true;
        pax_records(body_type_ == 'g');
    } else {
        // 'L' and 'K': each copies the last body of its kind, up to its first
        // NUL (tar and Python's tar module past the body, into the padding).
        std::string &last = body_type_ == 'L' ? long_name_ : long_link_;
        int &count = body_type_ == 'L' ? long_names_ : long_links_;
        std::string text = field_text(reinterpret_cast<const unsigned char *>(body_.data()), body_.size());
        if (text.size() == body_.size() && !padded_with_nul) unfollowed_ = true;
        if (count++ > 0 && text != last) unfollowed_ = true;
        last = std::move(text);
    }
    body_.clear();
    body_.shrink_to_fit();
}

void TarHeaderChain::pax_records(bool global) {
    // Records "<length> <key>=<value>\n". libarchive stops at the first record
    // it refuses (a malformed one, or one longer than 999,999 bytes) and then
    // applies none of the body's names; tar stops at a malformed one too, but
    // applies the names before it, and Python's tar module reads on by the
    // lengths alone. So a body is followed only when every record is well
    // formed for all three, and past a record that only libarchive refuses
    // (a long one) when the body holds no name and nothing after it shapes
    // what is written. Its ACL entries are those of the records libarchive
    // reads.
    const char *p = body_.data();
    std::size_t left = body_.size();
    std::uint64_t entries = 0;
    bool stopped = false;  // where libarchive stops
    bool names = false;
    while (left > 0) {
        std::size_t length = 0, i = 0;
        while (i < left && p[i] >= '0' && p[i] <= '9' && length <= left) length = length * 10 + (p[i++] - '0');
        if (i == 0 || i == left || p[i] != ' ' || length > left) break;
        ++i;
        if (length < 1 || p[length - 1] != '\n' || i >= length) break;
        const char *key = p + i;
        const char *eq = static_cast<const char *>(std::memchr(key, '=', length - 1 - i));
        if (!eq || eq == key) break;
        const std::size_t key_len = static_cast<std::size_t>(eq - key);
        const char *value = eq + 1;
        const std::size_t value_len = static_cast<std::size_t>(p + length - 1 - value);
        if (std::memchr(key, 0, key_len)) break;
        stopped = stopped || length > 999999;
        const auto is = [&](const char *name) {
            return std::strlen(name) == key_len && std::memcmp(key, name, key_len) == 0;
        };
        // A number: tar refuses one that is not plain digits (and takes the next
        // record of the key), libarchive reads its first digits, Python's tar
        // module its own forms of a number.
        const auto number = [&](std::int64_t &field) {
            field = pax_number(value, value_len);
            if (field == -2) unfollowed_ = true;
        };
        const bool sparse = key_len > 11 && std::memcmp(key, "GNU.sparse.", 11) == 0;
        std::string *name = is("path") ? &pax_path_
                            : is("linkpath") ? &pax_link_
                            : is("GNU.sparse.name") ? &sparse_name_
                                                    : nullptr;
        const bool shaping = sparse || is("size") || is("SCHILY.realsize") || is("SUN.holesdata") || is("mtime");
        names = names || name;
        if (stopped && shaping) unfollowed_ = true;
        if (is("uid") || is("gid")) {
            // as in the header: tar refuses an id that is not plain digits or
            // past 32 bits, Python's tar module takes any number, and fails on
            // a large one as root; a global header's too, which both apply
            std::int64_t id = 0;
            number(id);
            if (id > static_cast<std::int64_t>(UINT32_MAX)) unfollowed_ = true;
        } else if (is("mtime") || is("atime") || is("ctime")) {
            // the modification time the file gets (tar keeps the header's for
            // one that starts with no digit): one rule for every pax time
            if (!pax_time(value, value_len)) unfollowed_ = true;
        }
        if (global) {
            // tar applies a global header's records to every member after
            // it, Python's tar module to those with a pax header of their own,
            // libarchive to none: none may shape what is written.
            if (name || shaping) unfollowed_ = true;
        } else if (name) {
            // libarchive takes a name as a C string and passes over an empty
            // one, Python's tar module keeps every byte and the empty name.
            if (value_len == 0 || std::memchr(value, 0, value_len)) unfollowed_ = true;
            name->assign(value, value_len);
            // tar and libarchive take GNU.sparse.name over a path, Python's
            // tar module the last of the two
            if (name != &pax_link_) path_last_ = name == &pax_path_;
        } else if (is("size")) {
            number(pax_size_);
        } else if (is("SCHILY.realsize")) {
            number(schily_realsize_);
        } else if (is("GNU.sparse.major")) {
            number(sparse_major_);
        } else if (is("GNU.sparse.minor")) {
            number(sparse_minor_);
        } else if (is("GNU.sparse.size")) {
            number(sparse_size_);
        } else if (is("GNU.sparse.realsize")) {
            number(sparse_realsize_);
        } else if (is("GNU.sparse.numblocks")) {
            // GNU pax 0.0 (and 0.1) name the count first, tar counts on it
            if (sparse_numblocks_ != -1 || !offsets_.empty()) sparse_pairs_bad_ = true;
            number(sparse_numblocks_);
        } else if (is("GNU.sparse.offset") || is("GNU.sparse.numbytes")) {
            // tar takes an offset, then its size; libarchive either way round
            const bool offset = is("GNU.sparse.offset");
            std::int64_t n = 0;
            number(n);
            if (sparse_numblocks_ == -1 || offset != (offsets_.size() == sizes_.size())) sparse_pairs_bad_ = true;
            (offset ? offsets_ : sizes_).push_back(static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0)));
        } else if (is("GNU.sparse.map")) {
            sparse_map_.assign(value, value_len);
            has_sparse_map_ = true;
        } else if (sparse || is("SUN.holesdata")) {
            other_sparse_ = true;
        } else if (!stopped && is_acl_key(key, key_len)) {
            entries += acl_text_entries(value, value_len);
        }
        p += length;
        left -= length;
    }
    if (left > 0 || (stopped && names)) unfollowed_ = true;
    if (!global) pax_entries_ += entries;
    if (!global && (!offsets_.empty() || !sizes_.empty())) {
        // Python's tar module finds GNU pax 0.0's records by a pattern
        // anywhere in the header's bytes, its padding included: it must find
        // these and no others.
        const std::string raw = body_ + padding_;
        if (pattern_numbers(raw, "offset=") != offsets_ || pattern_numbers(raw, "numbytes=") != sizes_) {
            unfollowed_ = true;
        }
    }
}

void TarHeaderChain::sparse_entries(const unsigned char *regions, int count, unsigned char extended) {
    // Each reader stops at another kind of unused entry (libarchive at an
    // offset that starts with a NUL, tar at such a size, Python's tar module
    // at neither in the header block): only unused entries of NULs alone may
    // follow the last region, and no extension block after them.
    for (int i = 0; i < count; ++i) {
        const unsigned char *r = regions + 24 * i;
        if (std::all_of(r, r + 24, [](unsigned char c) { return c == 0; })) {
            sparse_unused_ = true;
            continue;
        }
        if (sparse_unused_ || !well_formed(r, 12, OCTAL | BASE256) || !well_formed(r + 12, 12, OCTAL | BASE256)) {
            unfollowed_ = true;
            continue;
        }
        sparse_.add(static_cast<std::uint64_t>(field_number(r, 12)), static_cast<std::uint64_t>(field_number(r + 12, 12)));
    }
    if (extended && sparse_unused_) unfollowed_ = true;
}

void TarHeaderChain::member_done(char type) {
    const unsigned char *b = block_;
    // The owner too: tar refuses an id past 32 bits, and Python's tar module,
    // run as root, fails on one past them. (node tar leaves the ids it omits
    // NULs, 0 to all three.)
    const auto id = [&](std::size_t at) {
        return well_formed(b + at, 8, OCTAL | EMPTY | BASE256) && field_number(b + at, 8) <= UINT32_MAX;
    };
    if (!well_formed(b + MODE, 8, OCTAL | EMPTY) || !well_formed(b + MTIME, 12, OCTAL | EMPTY | BASE256 | NEGATIVE) ||
        !id(UID) || !id(GID)) {
        unfollowed_ = true;
    }
    mode_ = static_cast<std::uint32_t>(field_number(b + MODE, 8));
    const bool posix = std::memcmp(b + MAGIC, "ustar\0", 6) == 0;
    const bool gnu = std::memcmp(b + MAGIC, "ustar  \0", 8) == 0;

    // The name: tar takes the prefix under the POSIX magic alone, libarchive
    // under any magic that starts with "ustar" but GNU's, Python's tar module
    // under any (the types of GNU's own headers aside).
    std::string name = field_text(b + NAME, 100);
    const bool name_slash = ends_in_slash(name);
    if (b[PREFIX] && type != 'S') {
        if (!posix) unfollowed_ = true;
        name = field_text(b + PREFIX, 155) + "/" + name;
    }
    header_name_ = std::move(name);
    header_link_ = field_text(b + LINKNAME, 100);
    // libarchive reads the old sparse fields and the real size of a GNU header
    // of any type, tar and Python's tar module only those of a sparse member.
    if (gnu && type != 'S' && (b[GNU_SPARSE] || b[GNU_REALSIZE])) unfollowed_ = true;
    // Of a GNU.sparse.name and a pax path after it, Python's tar module takes
    // the path, tar and libarchive the sparse name: taken as tar takes them on
    // a GNU 1.0 sparse member alone, where GNU tar writes a made-up path after
    // the real name (whose file Python's tar module names by that path).
    if (path_last_ && !sparse_name_.empty() && sparse_name_ != pax_path_ && sparse_major_ == -1) unfollowed_ = true;
    // Of a pax name and a GNU long name (or long link), tar takes the pax
    // one, libarchive and Python's tar module the outermost: only equal ones
    // are followed.
    const std::string &pax_name = sparse_name_.empty() ? pax_path_ : sparse_name_;
    if ((!pax_name.empty() && long_names_ > 0 && pax_name != long_name_) ||
        (!pax_link_.empty() && long_links_ > 0 && pax_link_ != long_link_)) {
        unfollowed_ = true;
    }

    // The data's size: a pax "size" record overrides the header's for all
    // three (a record that is no plain number, for some of them only: see
    // pax_records).
    const std::uint64_t header_size = static_cast<std::uint64_t>(std::max<std::int64_t>(field_number(b + SIZE, 12), 0));
    const std::uint64_t size = pax_size_ >= 0 ? static_cast<std::uint64_t>(pax_size_) : header_size;

    // A name that ends in "/" makes a folder of a file for tar and libarchive
    // (the name the headers give), for Python's tar module only when the type
    // is '\0' and the name field of the header ends so: all three agree only
    // on both, with no data (an old tar's folder).
    const bool file_type = type < '1' || type > '6';
    const bool folder_by_name = ends_in_slash(this->name());
    const bool folder_by_field = type == '\0' && name_slash;
    bool old_folder = false;
    if (file_type && (folder_by_name || folder_by_field)) {
        old_folder = folder_by_name && folder_by_field && size == 0;
        if (!old_folder) unfollowed_ = true;
    }

    // What each reader passes over before the next header: tar a member's size,
    // but for a folder's (its -x reads no data of a link, device or FIFO, so
    // those must have none), Python's tar module only a file's.
    std::uint64_t by_tar = size, by_python = 0;
    switch (type) {
        case '1':
            type_ = Type::Hardlink;
            by_tar = pax_size_ >= 0 ? size : 0;  // tar reads no size from a hard link's header
            break;
        case '2': type_ = Type::Symlink; break;
        case '3': type_ = Type::CharDevice; break;
        case '4': type_ = Type::BlockDevice; break;
        case '6': type_ = Type::Fifo; break;
        case '5':
            type_ = Type::Directory;
            by_tar = 0;
            break;
        default:  // '0', '\0', '7', 'S', and the types all three readers take for files
            type_ = old_folder ? Type::Directory : Type::Regular;
            by_python = old_folder ? 0 : size;
    }
    if (by_tar != by_python) unfollowed_ = true;
    span_ = by_python;

    // libarchive alone gives a regular file SCHILY.realsize as its size.
    if (schily_realsize_ >= 0 && type_ == Type::Regular &&
        (type == 'S' || has_sparse_map_ || sparse_major_ != -1 || static_cast<std::uint64_t>(schily_realsize_) > span_)) {
        unfollowed_ = true;
    }

    const bool pairs = !offsets_.empty() || !sizes_.empty();
    const bool pax_sparse = has_sparse_map_ || pairs || other_sparse_ || sparse_major_ != -1 || sparse_minor_ != -1 ||
                            sparse_size_ != -1 || sparse_realsize_ != -1 || sparse_numblocks_ != -1;
    if (type == 'S') {
        // Old GNU sparse: under the GNU magic alone (tar and libarchive read
        // no map under another), without pax records (Python's tar module
        // then takes a pax size for the real size).
        if (!gnu || pax_bodies_ > 0 || !well_formed(b + GNU_REALSIZE, 12, OCTAL | EMPTY | BASE256)) unfollowed_ = true;
        real_size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(field_number(b + GNU_REALSIZE, 12), 0));
        sparse_entries(b + GNU_SPARSE, GNU_HEADER_REGIONS, b[GNU_EXTENDED]);
        if (b[GNU_EXTENDED]) {
            old_sparse_ext_ = true;  // the chain reads on through the extension blocks
            return;
        }
        if (!sparse_.fits(real_size_, span_)) unfollowed_ = true;
    } else if (pax_sparse) {
        // GNU pax sparse: on a file under the POSIX magic and not in star's
        // layout (tar reads no pax map otherwise, and makes a file of any other
        // type that has one; libarchive refuses a map on a file type other than
        // '0' until it has met a '0' member), version 0.1 (a map
        // record and the real size as GNU.sparse.size) or 1.0 (the map at the
        // start of the data and GNU.sparse.realsize), never with a pax size
        // (Python's tar module then places the next header by the real size).
        const bool star = b[475] == 0 && b[476] >= '0' && b[476] <= '7' && b[487] == ' ' && b[488] >= '0' &&
                          b[488] <= '7' && b[499] == ' ';
        if (type_ != Type::Regular || !posix || star || other_sparse_ || pax_size_ != -1) unfollowed_ = true;
        if (pairs) {
            // 0.0: the regions in GNU.sparse.offset and GNU.sparse.numbytes
            // records, as many as GNU.sparse.numblocks says, the real size in
            // GNU.sparse.size.
            if (has_sparse_map_ || sparse_major_ != -1 || sparse_minor_ != -1 || sparse_realsize_ != -1 ||
                sparse_size_ < 0 || sparse_pairs_bad_ || offsets_.size() != sizes_.size() ||
                static_cast<std::uint64_t>(sparse_numblocks_) != offsets_.size()) {
                unfollowed_ = true;
            }
            real_size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(sparse_size_, 0));
            for (std::size_t i = 0; i < std::min(offsets_.size(), sizes_.size()); ++i) sparse_.add(offsets_[i], sizes_[i]);
            if (!sparse_.fits(real_size_, span_)) unfollowed_ = true;
        } else if (has_sparse_map_) {
            if (sparse_major_ != -1 || sparse_minor_ != -1 || sparse_realsize_ != -1 || sparse_size_ < 0) {
                unfollowed_ = true;
            }
            real_size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(sparse_size_, 0));
            // "<offset>,<size>,...": an even count of plain numbers.
            std::size_t start = 0, count = 0;
            std::uint64_t offset = 0;
            for (;;) {
                std::size_t stop = sparse_map_.find(',', start);
                if (stop == std::string::npos) stop = sparse_map_.size();
                const std::int64_t number = pax_number(sparse_map_.data() + start, stop - start);
                if (number < 0) {
                    unfollowed_ = true;
                    break;
                }
                if (count++ % 2 == 0) {
                    offset = static_cast<std::uint64_t>(number);
                } else {
                    sparse_.add(offset, static_cast<std::uint64_t>(number));
                }
                if (stop == sparse_map_.size()) break;
                start = stop + 1;
            }
            if (count % 2 != 0 || !sparse_.fits(real_size_, span_) ||
                (sparse_numblocks_ != -1 && static_cast<std::uint64_t>(sparse_numblocks_) != count / 2)) {
                unfollowed_ = true;
            }
        } else {
            if (sparse_major_ != 1 || sparse_minor_ != 0 || sparse_realsize_ < 0 || sparse_size_ != -1 ||
                sparse_numblocks_ != -1) {
                unfollowed_ = true;
            }
            real_size_ = static_cast<std::uint64_t>(std::max<std::int64_t>(sparse_realsize_, 0));
            map_.pending = true;  // read from the start of the data
        }
    }
    end_ = End::Member;
}

void TarHeaderChain::map_byte(unsigned char c) {
    ++map_.bytes;
    if (c == '\n' && map_.digits > 0) {
        map_line_done();
        return;
    }
    // libarchive also passes over lines that start with '#', and reads an
    // empty line as 0; tar and Python's tar module do neither.
    if (c < '0' || c > '9' || map_.digits == 18) {
        unfollowed_ = true;
        map_.pending = false;
        return;
    }
    map_.value = map_.value * 10 + (c - '0');
    ++map_.digits;
}

void TarHeaderChain::map_line_done() {
    if (!map_.counted) {
        map_.count = map_.value;
        map_.counted = true;
    } else if (map_.numbers++ % 2 == 0) {
        map_.offset = map_.value;
    } else {
        sparse_.add(map_.offset, map_.value);
    }
    map_.value = 0;
    map_.digits = 0;
    if (map_.numbers == 2 * map_.count) {
        map_.pending = false;
        // The data follows the map from the next whole block on.
        const std::uint64_t map_size = (map_.bytes + BLOCK - 1) / BLOCK * BLOCK;
        if (map_size > span_ || !sparse_.fits(real_size_, span_ - map_size)) unfollowed_ = true;
    }
}

const std::string &TarHeaderChain::name() const {
    if (!sparse_name_.empty()) return sparse_name_;
    if (!pax_path_.empty()) return pax_path_;
    if (long_names_ > 0) return long_name_;
    return header_name_;
}

const std::string &TarHeaderChain::link() const {
    if (!pax_link_.empty()) return pax_link_;
    if (long_links_ > 0) return long_link_;
    return header_link_;
}

}  // namespace plexa
