/*
 * Quotes text for SQL: literal, append_literal and identifier all go through append_quoted, which
 * doubles the quote character and handles NUL as the mode asks.
 */
#include "common/sql_quote.hpp"

namespace qm::sql {

namespace {

void append_quoted(std::string& out, std::string_view text, char quote, Nul nul) {
    // Text without a NUL gets no parentheses, even in splice mode.
    const bool splice = nul == Nul::splice && text.find('\0') != std::string_view::npos;
    if (splice) out.push_back('(');
    out.push_back(quote);
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // Copy runs without a quote or NUL in one go; most texts hold neither.
        const char* q = p;
        while (q < end && *q != quote && !(nul != Nul::keep && *q == '\0')) ++q;
        out.append(p, q);
        if (q == end) break;
        // Splicing turns a, NUL, b into ('a' || chr(0) || 'b'). In drop mode neither branch runs,
        // and the NUL is just stepped over.
        if (*q == quote)
            out.append(2, quote);
        else if (splice)
            out.append("' || chr(0) || '");
        p = q + 1;
    }
    out.push_back(quote);
    if (splice) out.push_back(')');
}

}  // namespace

void append_literal(std::string& out, std::string_view text, Nul nul) {
    append_quoted(out, text, '\'', nul);
}

std::string literal(std::string_view text, Nul nul) {
    std::string out;
    out.reserve(text.size() + 2);
    append_literal(out, text, nul);
    return out;
}

std::string identifier(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    append_quoted(out, name, '"', Nul::keep);
    return out;
}

}  // namespace qm::sql
