// What reading a JSON text costs, weighed over its bytes.
#include "plexa/json_weight.hpp"

#include <cstring>
#include <vector>

namespace plexa {
namespace {

// Bytes of what json.loads builds (CPython 3.10, 64-bit, pymalloc's 16-byte
// size classes), each on the high side of what was measured.
constexpr std::uint64_t LIST = 64 + 16;  // a list with its GC header, and the malloc header of its items
constexpr std::uint64_t SLOT = 10;       // one item of a list: a pointer, with the list's over-allocation
constexpr std::uint64_t DICT = 64;       // a dict with its GC header (an empty one shares its keys)
constexpr std::uint64_t KEYS = 176;      // the first table of a dict's keys: five members
constexpr std::uint64_t GROWN = 128;     // the sixth member: the table grows to sixteen
constexpr std::uint64_t MEMBER = 60;     // each member past six: entry and index in a table that doubles
constexpr std::uint64_t MEMO = 48;       // a new key in the decoder's memo, which makes repeated keys one object
constexpr std::uint64_t STR = 80;        // a str's header (a non-ASCII one, the larger) with rounding
constexpr std::uint64_t NUMBER = 32;     // an int or float of a machine word (-5 to 256 are shared objects)

// Keys seen lately, by the hash of their bytes: a key met again is the memo's
// object, which costs nothing more. Compared by their bytes, so a collision
// only forgets a key.
class KeyMemo {
   public:
    bool seen(const unsigned char *key, std::size_t length) {
        std::uint64_t hash = 1469598103934665603ull;
        for (std::size_t i = 0; i < length; ++i) hash = (hash ^ key[i]) * 1099511628211ull;
        Slot &slot = slots_[hash % SLOTS];
        if (slot.key && slot.length == length && std::memcmp(slot.key, key, length) == 0) return true;
        slot = {key, length};
        return false;
    }

   private:
    struct Slot {
        const unsigned char *key = nullptr;
        std::size_t length = 0;
    };
    static constexpr std::size_t SLOTS = 4096;
    Slot slots_[SLOTS];
};

}  // namespace

std::size_t utf8_char(const unsigned char *p, const unsigned char *end, std::uint32_t &cp) {
    const unsigned c = p[0];
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) <= need) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned b = p[k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

namespace {

unsigned width_of(std::uint32_t cp) { return cp < 0x100 ? 1 : cp < 0x10000 ? 2 : 4; }

// The text as a decoder sees it: validity, characters, width, newlines.
// Returns the number of CR LF pairs.
std::uint64_t weigh_text(const unsigned char *p, const unsigned char *end, JsonWeight &w) {
    std::uint64_t chars = 0, crlf = 0;
    std::uint32_t widest = 0;
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            if (c == '\r') {
                w.has_cr = true;
                if (p + 1 < end && p[1] == '\n') ++crlf;
            }
            ++p;
        } else {
            std::uint32_t cp = 0;
            const std::size_t n = utf8_char(p, end, cp);
            if (n == 0) {
                w.utf8 = false;
                ++p;
            } else {
                if (cp > widest) widest = cp;
                p += n;
            }
        }
        ++chars;
    }
    w.chars = w.utf8 ? chars - crlf : chars;
    w.width = width_of(widest);
    return crlf;
}

// Whether the number token [start, end) is an int json.loads takes from the
// interpreter's shared small ints (-5 to 256).
bool small_int(const unsigned char *start, const unsigned char *end) {
    const bool negative = start < end && *start == '-';
    const unsigned char *digits = start + (negative ? 1 : 0);
    if (digits == end || end - digits > 3) return false;
    unsigned value = 0;
    for (const unsigned char *d = digits; d < end; ++d) {
        if (*d < '0' || *d > '9') return false;
        value = value * 10 + (*d - '0');
    }
    return negative ? value <= 5 : value <= 256;
}

// The values json.loads would build from the tokens of the text, up to the
// first container nested deeper than `max_depth`, where it gives up.
std::uint64_t weigh_values(const unsigned char *p, const unsigned char *end, std::uint64_t max_depth) {
    constexpr unsigned char ARRAY = 0;  // else an object: 1 + its members so far, up to 7
    constexpr unsigned char UNKNOWN = 8;  // deeper than is tracked: weighed as an array
    constexpr unsigned char OUTSIDE = 9;  // outside every container
    // json.loads gives up some thousand levels deep; past this many the kind of
    // a container is not kept (the weight stays on the high side).
    constexpr std::size_t TRACKED = 1 << 16;
    std::uint64_t total = 0;
    std::vector<unsigned char> open;  // the open containers, innermost last
    std::uint64_t untracked = 0;      // open containers past TRACKED
    bool key_next = false;            // a string here is an object's key
    KeyMemo memo;
    auto innermost = [&]() -> unsigned char {
        return untracked ? UNKNOWN : open.empty() ? OUTSIDE : open.back();
    };
    auto value = [&]() {
        const unsigned char kind = innermost();
        if (kind == ARRAY || kind == UNKNOWN) total += SLOT;
    };
    auto push = [&](unsigned char kind) {
        if (open.size() + untracked >= max_depth) return false;
        if (open.size() < TRACKED) {
            open.push_back(kind);
        } else {
            ++untracked;
        }
        return true;
    };
    while (p < end) {
        const unsigned c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++p;
            continue;
        }
        if (c == '"') {
            const bool key = key_next;
            key_next = false;
            if (!key) value();
            const unsigned char *start = ++p;
            std::uint64_t length = 0;
            unsigned width = 1;
            while (p < end && *p != '"') {
                const unsigned b = *p;
                if (b == '\\' && p + 1 < end) {
                    if (p[1] == 'u') {
                        // \uXXXX is one character; a high surrogate starts a
                        // pair that makes one past U+FFFF.
                        std::uint32_t v = 0;
                        std::size_t k = 2;
                        for (; k < 6 && p + k < end; ++k) {
                            const unsigned h = p[k];
                            const unsigned d = h >= '0' && h <= '9'   ? h - '0'
                                               : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                               : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                      : 16;
                            if (d == 16) break;
                            v = v << 4 | d;
                        }
                        const unsigned wide = v >= 0xD800 && v <= 0xDBFF ? 4 : width_of(v);
                        if (wide > width) width = wide;
                        p += k;
                    } else {
                        p += 2;
                    }
                    ++length;
                    continue;
                }
                // A lead byte tells the width of its character; continuation
                // bytes add no character.
                if (b < 0x80 || b >= 0xC0) {
                    ++length;
                    const unsigned wide = b < 0xC4 ? 1 : b < 0xF0 ? 2 : 4;
                    if (wide > width) width = wide;
                }
                ++p;
            }
            const std::size_t bytes = static_cast<std::size_t>((p < end ? p : end) - start);
            if (p < end) ++p;  // the closing quote
            if (key && memo.seen(start, bytes)) continue;
            total += STR + (length + 1) * width + (key ? MEMO : 0);
            continue;
        }
        key_next = false;
        if (c == '-' || (c >= '0' && c <= '9')) {
            value();
            const unsigned char *start = p;
            while (p < end && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' || *p == 'e' ||
                               *p == 'E')) {
                ++p;
            }
            const auto digits = static_cast<std::uint64_t>(p - start);
            // An int past a word takes 4 bytes per 9 digits.
            if (!small_int(start, p)) total += NUMBER + (digits > 18 ? digits / 2 : 0);
            continue;
        }
        switch (c) {
            case '[':
                value();
                total += LIST;
                if (!push(ARRAY)) return total;
                break;
            case '{':
                value();
                total += DICT;
                if (!push(1)) return total;
                key_next = true;
                break;
            case ']':
            case '}':
                if (untracked) {
                    --untracked;
                } else if (!open.empty()) {
                    open.pop_back();
                }
                break;
            case ',':
                key_next = innermost() >= 1 && innermost() <= 7;
                break;
            case ':':
                if (untracked) {
                    total += KEYS;
                } else if (!open.empty() && open.back() != ARRAY) {
                    unsigned char &members = open.back();
                    total += members == 1 ? KEYS : members == 6 ? GROWN : members > 6 ? MEMBER : 0;
                    if (members < 7) ++members;
                }
                break;
            case 't':
            case 'f':
            case 'n':
            case 'N':
            case 'I':
                // true, false, null, NaN and Infinity are shared objects: the slot alone
                value();
                while (p + 1 < end && ((p[1] >= 'a' && p[1] <= 'z') || (p[1] >= 'A' && p[1] <= 'Z'))) ++p;
                break;
            default:
                break;
        }
        ++p;
    }
    return total;
}

}  // namespace

JsonWeight weigh_json(const char *data, std::size_t size, std::uint64_t max_depth) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    JsonWeight w;
    const std::uint64_t crlf = weigh_text(p, p + size, w);
    // Decoding holds the bytes (newlines already translated when they are
    // UTF-8) and Python's decoder: it fills a buffer of one byte per input byte
    // and, at the first character wider than that holds, copies it into a
    // buffer two, then four bytes wide, the old one still held.
    const std::uint64_t input = w.utf8 ? size - crlf : size;
    std::uint64_t decoder = input;
    if (w.width == 2) decoder = input + 2 * input;
    if (w.width == 4) decoder = 2 * input + 4 * input;
    w.decoding = input + decoder;
    w.parsed = STR + w.chars * w.width + weigh_values(p, p + size, max_depth);
    return w;
}

void translate_newlines(std::string &text) {
    const char *first = static_cast<const char *>(std::memchr(text.data(), '\r', text.size()));
    if (!first) return;
    std::size_t out = static_cast<std::size_t>(first - text.data());
    for (std::size_t in = out; in < text.size(); ++in) {
        if (text[in] == '\r') {
            text[out++] = '\n';
            if (in + 1 < text.size() && text[in + 1] == '\n') ++in;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
}

}  // namespace plexa
