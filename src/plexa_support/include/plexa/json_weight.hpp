// What reading a JSON text costs before it is read: one pass over its bytes
// estimates the memory that decoding it into a Python str and `json.loads`
// would take, so that a text whose objects would dwarf it is refused before any
// of them is built.
//
// json.loads turns three bytes, "[],", into a 64-byte list, and eight,
// '{"a":0},', into a dict of some 240 bytes; decoding a text that holds one
// character past U+FFFF makes every character four bytes wide. Sizes here are
// those of CPython 3.10 on a 64-bit build, taken on the high side.
//
// Pure C++ (no Python): callers may run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plexa {

struct JsonWeight {
    bool utf8 = true;        // strict UTF-8 throughout (as Python's "utf-8" codec decodes)
    bool has_cr = false;     // holds a carriage return
    std::uint64_t chars = 0; // characters once decoded (CR LF counted as one, as universal newlines read it)
    unsigned width = 1;      // bytes per character of the decoded text: 1, 2 or 4
    // Bytes that decoding takes at its peak: the bytes themselves, the buffer of
    // the decoder and the buffers it widens into when wider characters come.
    std::uint64_t decoding = 0;
    // Bytes of the decoded text and of every value json.loads would build from it.
    std::uint64_t parsed = 0;

    // The most that reading the text holds at once.
    std::uint64_t peak() const { return decoding > parsed ? decoding : parsed; }
};

// Weighs `size` bytes of JSON text. Any bytes are accepted: text that is not
// UTF-8 or not JSON is weighed as far as its tokens go (json.loads stops at the
// first fault, having built no more than the whole text would). json.loads
// also stops at a container nested deeper than the interpreter's recursion
// limit: values past the first one deeper than `max_depth` are not weighed.
JsonWeight weigh_json(const char *data, std::size_t size, std::uint64_t max_depth = UINT64_MAX);

// Strict UTF-8 (RFC 3629), as Python's "utf-8" codec decodes it: the length of
// the character of two to four bytes at `p` (before `end`), or 0 when the bytes
// there are no such character (ASCII, a stray continuation byte, an overlong
// form, a surrogate, past U+10FFFF, cut short). `cp` receives its code point.
std::size_t utf8_char(const unsigned char *p, const unsigned char *end, std::uint32_t &cp);

// Universal newlines on UTF-8 text, in place: CR LF and a lone CR become LF.
// (Neither byte occurs inside a UTF-8 sequence of another character.)
void translate_newlines(std::string &text);

}  // namespace plexa
