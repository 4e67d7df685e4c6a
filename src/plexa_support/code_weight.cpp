// What laying out a cell's code may cost, weighed over its characters.
#include "plexa/code_weight.hpp"

namespace plexa {
namespace {

// Where str.splitlines breaks a line, besides '\n': IPython's reading of a
// cell makes a line of each.
bool line_break(std::uint32_t c) {
    return c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool word_char(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (c >= 0x80 && !line_break(c));
}

bool blank(std::uint32_t c) { return c == ' ' || c == '\t'; }

// The position just past the string literal that opens at `i` (a quote),
// single-quoted ones ending at the end of their line when not closed; `lines`
// counts the line ends inside it.
template <typename Char>
std::size_t skip_string(const Char *text, std::size_t n, std::size_t i, std::uint64_t &lines) {
    const Char quote = text[i];
    const bool triple = i + 2 < n && text[i + 1] == quote && text[i + 2] == quote;
    i += triple ? 3 : 1;
    while (i < n) {
        if (text[i] == '\\') {
            if (i + 1 < n && text[i + 1] == '\n') ++lines;
            i += 2;
            continue;
        }
        if (!triple && text[i] == '\n') break;
        if (text[i] == '\n') ++lines;
        if (text[i] == quote && (!triple || (i + 2 < n && text[i + 1] == quote && text[i + 2] == quote))) {
            return i + (triple ? 3 : 1);
        }
        ++i;
    }
    return i < n ? i : n;
}

template <typename Char>
CodeWeight weigh(const Char *text, std::size_t n) {
    CodeWeight w;
    std::uint64_t statement = 0;  // tokens of the statement being read
    std::uint64_t depth = 0;      // open brackets
    bool line_start = true;       // no token yet on this physical line
    std::uint32_t last = 0;       // the last character of this line that is not blank

    auto end_statement = [&]() {
        if (statement > w.longest) w.longest = statement;
        w.weight += statement <= STATEMENT_SCALE ? statement : statement * statement / STATEMENT_SCALE;
        statement = 0;
    };
    auto token = [&](std::uint64_t count) {
        statement += count;
        w.tokens += count;
    };
    std::uint64_t string_lines = 0;  // line ends inside strings: a token each, in no statement

    std::size_t i = 0;
    while (i < n) {
        const std::uint32_t c = text[i];
        if (c == '\n') {
            if (last == '?') ++w.special;  // help: `name?`
            if (line_start) token(1);      // a blank line: black keeps it, a piece at a time
            if (depth == 0) end_statement();
            line_start = true;
            last = 0;
            ++i;
            continue;
        }
        if (blank(c)) {
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {  // the statement goes on
            // A line of a backslash alone is a line like any other: black's time
            // grows faster than such lines.
            if (line_start) token(1);
            line_start = true;
            last = 0;
            i += 2;
            continue;
        }
        if (line_start && (c == '%' || c == '!')) ++w.special;  // a magic or a shell escape
        line_start = false;
        last = c;
        if (c == '#') {
            while (i < n && text[i] != '\n') ++i;
            token(1);
            continue;
        }
        if (word_char(c)) {
            const std::size_t start = i;
            while (i < n && word_char(text[i])) ++i;
            const bool prefix = i - start <= 3 && i < n && (text[i] == '\'' || text[i] == '"');
            bool formatted = false;
            for (std::size_t k = start; prefix && k < i; ++k) formatted = formatted || text[k] == 'f' || text[k] == 'F';
            if (!prefix) {
                token(1);
                continue;
            }
            // A string with its prefix: black reads the expressions of an
            // f-string token by token; any other string is one token.
            i = skip_string(text, n, i, string_lines);
            token(1 + (i - start) / (formatted ? 2 : 256));
            continue;
        }
        if (c == '\'' || c == '"') {
            const std::size_t start = i;
            i = skip_string(text, n, i, string_lines);
            token(1 + (i - start) / 256);
            continue;
        }
        if (c == '(' || c == '[' || c == '{') ++depth;
        if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
        token(1);
        ++i;
    }
    if (last == '?') ++w.special;
    end_statement();
    w.tokens += string_lines;
    w.weight += string_lines + w.special * w.special / SPECIAL_SCALE + n / CHARACTER_SCALE;
    return w;
}

}  // namespace

CodeWeight weigh_code(const void *data, int kind, std::size_t length) {
    switch (kind) {
        case 1:
            return weigh(static_cast<const std::uint8_t *>(data), length);
        case 2:
            return weigh(static_cast<const std::uint16_t *>(data), length);
        default:
            return weigh(static_cast<const std::uint32_t *>(data), length);
    }
}

}  // namespace plexa
