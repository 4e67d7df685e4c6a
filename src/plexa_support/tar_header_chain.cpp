#include "plexa/tar_header_chain.hpp"

#include <algorithm>
#include <cstring>

namespace plexa {
namespace {

constexpr std::size_t BLOCK = 512;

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

// A NUL-terminated field of at most `len` bytes.
std::string field_text(const unsigned char *p, std::size_t len) {
    const void *nul = std::memchr(p, 0, len);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - p) : len;
    return std::string(reinterpret_cast<const char *>(p), n);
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

// The ACL entries of a Solaris ACL header of `size` bytes, parsed from what the
// buffer `text` (at least `size` + 1 bytes) then holds: "<octal type and
// count>" up to the first NUL, then the ACL text up to the next NUL, neither
// past `size`. The type is not checked: where libarchive refuses it, the
// count is only too high.
std::uint64_t solaris_text_entries(const std::string &text, std::size_t size) {
    const void *nul = std::memchr(text.data(), 0, size);
    const std::size_t start = (nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - text.data()) : size) + 1;
    return start < size ? acl_text_entries(text.data() + start, size - start) : 0;
}

bool is_acl_key(const char *key, std::size_t len) {
    static const char *const KEYS[] = {"SCHILY.acl.access", "SCHILY.acl.default", "SCHILY.acl.ace"};
    for (const char *k : KEYS) {
        if (std::strlen(k) == len && std::memcmp(k, key, len) == 0) return true;
    }
    return false;
}

}  // namespace

void TarHeaderChain::start() {
    *this = TarHeaderChain();
}

void TarHeaderChain::feed(const unsigned char *data, std::size_t size) {
    while (size > 0 && end_ == End::Open) {
        if (in_body_) {
            if (body_left_ > 0) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, size));
                if (body_type_ == 'x' || body_type_ == 'X' || body_type_ == 'g' || body_type_ == 'A' ||
                    body_type_ == 'L' || body_type_ == 'K') {
                    body_.append(reinterpret_cast<const char *>(data), take);
                }
                body_left_ -= take;
                data += take;
                size -= take;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(pad_left_, size));
            pad_left_ -= take;
            data += take;
            size -= take;
            if (pad_left_ == 0) body_done();
            continue;
        }
        const std::size_t take = std::min(BLOCK - in_block_, size);
        std::memcpy(block_ + in_block_, data, take);
        in_block_ += take;
        data += take;
        size -= take;
        if (in_block_ == BLOCK) header_done();
    }
    // A body that ends with the bytes fed (no padding) is complete already.
    if (end_ == End::Open && in_body_ && body_left_ == 0 && pad_left_ == 0) body_done();
}

void TarHeaderChain::header_done() {
    in_block_ = 0;
    if (std::all_of(block_, block_ + BLOCK, [](unsigned char c) { return c == 0; })) {
        end_ = End::Zero;
        return;
    }
    if (++headers_ > MAX_HEADERS) {
        end_ = End::TooMany;
        return;
    }
    const char type = static_cast<char>(block_[156]);
    switch (type) {
        case 'V':  // a volume label: no body
            return;
        case 'x':
        case 'X':
        case 'g':
        case 'L':
        case 'K':
        case 'A': {
            const std::int64_t size = field_number(block_ + 124, 12);
            if (size < 0 || static_cast<std::uint64_t>(size) > MAX_BODY) {
                end_ = End::Unreadable;
                return;
            }
            body_type_ = type;
            body_left_ = static_cast<std::uint64_t>(size);
            pad_left_ = (BLOCK - body_left_ % BLOCK) % BLOCK;
            body_.clear();
            in_body_ = true;
            if (body_left_ == 0) body_done();
            return;
        }
        default:
            break;
    }
    // The member's own header: ustar keeps a name prefix, GNU and old tar do not.
    std::string name = field_text(block_, 100);
    if (std::memcmp(block_ + 257, "ustar", 5) == 0 && std::memcmp(block_ + 257, "ustar  \0", 8) != 0) {
        const std::string prefix = field_text(block_ + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
    }
    header_name_ = name;
    header_link_ = field_text(block_ + 157, 100);
    // Of a pax name and a GNU long name (or long link), tar takes the pax
    // one, libarchive and Python's tar module the outermost: only equal ones
    // are followed.
    const std::string &pax_name = sparse_name_.empty() ? pax_path_ : sparse_name_;
    if ((!pax_name.empty() && long_names_ > 0 && pax_name != long_name_) ||
        (!pax_link_.empty() && long_links_ > 0 && pax_link_ != long_link_)) {
        names_dropped_ = true;
    }
    mode_ = static_cast<std::uint32_t>(field_number(block_ + 100, 8));
    solaris_entries_ = 0;
    for (const std::size_t size : solaris_sizes_) solaris_entries_ += solaris_text_entries(solaris_, size);
    std::string().swap(solaris_);
    end_ = End::Member;
}

void TarHeaderChain::body_done() {
    in_body_ = false;
    const char *p = body_.data();
    std::size_t left = body_.size();
    if (body_type_ == 'x' || body_type_ == 'X' || body_type_ == 'g') {
        // Records "<length> <key>=<value>\n". libarchive stops at the first
        // record it refuses (a malformed one, or one longer than 999,999
        // bytes) and then applies none of the body's names; its ACL entries
        // are those of the records before it. The records past such a long
        // one are still read here, for the names they give.
        const bool global = body_type_ == 'g';
        std::uint64_t entries = 0;
        bool stopped = false;  // where libarchive stops
        bool names = false;
        while (left > 0) {
            std::size_t length = 0, i = 0;
            while (i < left && p[i] >= '0' && p[i] <= '9' && length <= left) length = length * 10 + (p[i++] - '0');
            if (i == left || p[i] != ' ' || length > left) break;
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
            std::string *kept = is("path") ? &pax_path_
                                : is("linkpath") ? &pax_link_
                                : is("GNU.sparse.name") ? &sparse_name_
                                                        : nullptr;
            if (kept) {
                names = true;
                // libarchive takes a name as a C string and passes over an
                // empty one, Python's tar module keeps every byte and the
                // empty name, and a global header's names are applied by tar
                // and Python's tar module to the members after it, never by
                // libarchive: none of these is followed.
                if (global || value_len == 0 || std::memchr(value, 0, value_len)) names_dropped_ = true;
                if (!global) kept->assign(value, value_len);
            }
            if (!stopped && !global && is_acl_key(key, key_len)) entries += acl_text_entries(value, value_len);
            p += length;
            left -= length;
        }
        if (!global) {
            pax_entries_ += entries;
            // Unreadable records may hide names; a long one drops those there
            // are; and a pax body before another one is never parsed by
            // libarchive.
            if (left > 0 || (stopped && names) || pax_names_) names_dropped_ = true;
            pax_names_ = names;
        }
    } else if (body_type_ == 'A') {
        // libarchive reads every 'A' body of a chain into one buffer, each over
        // the last (and a NUL after it), and parses them only once the member's
        // own header is read: so each 'A' header parses what the buffer then
        // holds, up to its own size.
        if (solaris_.size() < left + 1) solaris_.resize(left + 1);
        std::memcpy(&solaris_[0], p, left);
        solaris_[left] = '\0';
        solaris_sizes_.push_back(left);
    } else if (body_type_ == 'L' || body_type_ == 'K') {
        // Each copies the last body of its kind, up to its first NUL.
        std::string &last = body_type_ == 'L' ? long_name_ : long_link_;
        int &count = body_type_ == 'L' ? long_names_ : long_links_;
        std::string text = field_text(reinterpret_cast<const unsigned char *>(p), left);
        if (count++ > 0 && text != last) names_dropped_ = true;
        last = std::move(text);
    }
    body_.clear();
    body_.shrink_to_fit();
}

std::uint64_t TarHeaderChain::acl_entries() const { return pax_entries_ + solaris_entries_; }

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
