// What laying out a cell's code with isort and black may cost, weighed before
// they run.
//
// black's time and memory grow with the tokens of a cell and, for some forms of
// statement (a chain of subscripts, of conditional expressions), with the square
// of the tokens of one statement: 4 KiB of `x = a[b][b]...` took 7 s and 307 MiB,
// 8 KiB 25 s and 1.2 GiB. Its handling of IPython syntax (magics, shell
// escapes) grows with the square of the number of such lines. Every line costs
// like a token: blank lines (1 MiB of them: 26 s), lines of a backslash alone
// that continue a statement (1,000,000 of them: 50 to 90 s, 250,000: 3.5 s),
// and the other characters that end a line for IPython ('\r', '\v', '\f',
// U+2028, ...: 0.25 MiB of them, 100 MiB). And a comment or a string is one
// token of any length, whose characters cost time and memory too (a comment of
// 60 MiB: 11.5 s and 460 MiB). The weight counts all of these from a light
// reading of the text: strings, comments, brackets and line continuations are
// told apart, the rest is counted a token per word, number or operator
// character, a token per line that holds no other (blank, a backslash alone,
// a line inside a string) or other line-ending character, and every
// CHARACTER_SCALE characters of the text as one token more.
//
// The weight is a cheap first filter, never a complete model of black (a cell
// of 80 magics among 8,000 short statements weighs 25,100 and takes black 29 s):
// the layout itself runs in a worker process under a deadline and a memory
// limit (plexa/layout_worker.hpp).
//
// Pure C++ (no Python): callers may run it with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plexa {

struct CodeWeight {
    std::uint64_t tokens = 0;   // tokens of the whole text
    std::uint64_t longest = 0;  // tokens of its longest statement (a logical line)
    std::uint64_t special = 0;  // lines of IPython syntax: magics, shell escapes, help
    // The estimated cost of laying it out, in tokens: every statement counts its
    // tokens (a line of a backslash alone among them), and the share of each
    // beyond STATEMENT_SCALE tokens as its square over STATEMENT_SCALE; each line
    // inside a string counts one; IPython lines count their square over
    // SPECIAL_SCALE; the text's characters count one token per CHARACTER_SCALE.
    std::uint64_t weight = 0;
};

constexpr std::uint64_t STATEMENT_SCALE = 128;
constexpr std::uint64_t SPECIAL_SCALE = 64;
constexpr std::uint64_t CHARACTER_SCALE = 64;

// Weighs a text of `length` characters stored `kind` bytes each (1, 2 or 4: a
// Python str's own storage).
CodeWeight weigh_code(const void *data, int kind, std::size_t length);

}  // namespace plexa
