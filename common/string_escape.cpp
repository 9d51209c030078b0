/*
 * Writes text as a double-quoted string with backslash escapes. append_quoted copies plain runs
 * and, for each control character to escape, tries short_form and then falls back to
 * append_numeric, with the Style deciding between them.
 */
#include "common/string_escape.hpp"

namespace qm::string_escape {

namespace {

// A result of 0 means no short form exists; NUL itself gives the letter '0', which is not 0.
char short_form(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\f':
            return 'f';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        case '\0':
            return '0';
        default:
            return 0;
    }
}

void append_numeric(std::string& out, unsigned char c, Numeric numeric) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    switch (numeric) {
        case Numeric::u4_lower:
        case Numeric::u4_upper: {
            const char* hex = numeric == Numeric::u4_lower ? lower : upper;
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            break;
        }
        case Numeric::braces:
            out += "\\u{";
            if (c >> 4) out.push_back(lower[c >> 4]);
            out.push_back(lower[c & 15]);
            out.push_back('}');
            break;
    }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, const Style& style) {
    out.push_back('"');
    // Plain runs are copied whole: most strings hold nothing to escape.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and pass
        // for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && !(c == 0x7f && style.escape_del)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        if (c == '"' || c == '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const char letter = short_form(c);
        if (letter && style.short_forms.find(letter) != std::string_view::npos) {
            out.push_back(letter);
            continue;
        }
        // Takes back the backslash pushed above, since append_numeric writes its own.
        out.pop_back();
        append_numeric(out, c, style.numeric);
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string quoted(std::string_view text, const Style& style) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text, style);
    return out;
}

}  // namespace qm::string_escape
