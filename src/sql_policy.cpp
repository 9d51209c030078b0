/*
 * Decides whether a text is one read-only statement and whether a set of parameters fits its
 * placeholders. validate_read_only_sql runs the cheap scan first and gives a text that passes to
 * the engine's own check; the engine is also asked to word the error when the first word is wrong.
 * The scan and check_params both walk the text with span_at, so they skip the same quoted texts
 * and comments. No state is kept between calls.
 */
#include "src/sql_policy.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "duckdb-ffi/cpp_api.h"

namespace sql_policy {
namespace {

// validate_read_only_sql compares a scan error with this text to tell a wrong first word from the
// other refusals, so scan_read_only_sql must return it unchanged.
constexpr std::string_view kNotReadOnly = "Only read-only SELECT/WITH queries are allowed.";

bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_char(char c) {
    return is_word_start(c) || (c >= '0' && c <= '9');
}
bool is_blank(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Kept in lower case, since the scan lowers its words before it compares. A match counts anywhere
// outside quoted text and comments, so a column named update has to stand in double quotes to
// pass.
constexpr std::array<std::string_view, 19> kForbidden = {
    "set",    "call",   "copy",   "drop",   "load",   "alter",  "merge",  "attach",  "create",  "delete",
    "detach", "export", "import", "insert", "pragma", "update", "vacuum", "install", "truncate"};

// End (exclusive) of the quoted text opened at `i`, or npos when it does not end.
std::size_t quoted_end(std::string_view s, std::size_t i) {
    // The opening character is also the closing one. A doubled one stands for itself and does not
    // close: 'it''s' is one span of 7 bytes.
    char q = s[i];
    std::size_t j = i + 1;
    while (j < s.size()) {
        if (s[j] == q) {
            if (j + 1 < s.size() && s[j + 1] == q) {
                j += 2;
                continue;
            }
            return j + 1;
        }
        ++j;
    }
    return std::string_view::npos;
}

// Ends (exclusive) of the skippable spans; npos when the span does not end.
enum class Span { none, quoted, dollar, line_comment, block_comment };

// With kind none, end means nothing and the caller moves on by itself. Otherwise end lies beyond
// the opening bytes, so a loop that jumps to it makes progress.
struct SpanEnd {
    Span kind = Span::none;
    std::size_t end = 0;  // npos: unterminated
};

SpanEnd span_at(std::string_view s, std::size_t i) {
    char c = s[i];
    if (c == '\'' || c == '"') return {Span::quoted, quoted_end(s, i)};
    if (c == '$') {
        // A placeholder such as $1 is no tag, because a tag name cannot start with a digit. The
        // closing tag must match byte for byte: $a$ x $b$ y $a$ is one span.
        if (auto tag = scan_dollar_quote_tag(s.substr(i))) {
            std::size_t close = s.find(*tag, i + tag->size());
            return {Span::dollar, close == std::string_view::npos ? close : close + tag->size()};
        }
        return {};
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
        std::size_t nl = s.find('\n', i + 2);
        // The line feed is left to the caller. A comment on the last line ends with the text, so
        // this kind is never unterminated.
        return {Span::line_comment, nl == std::string_view::npos ? s.size() : nl};
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        std::size_t close = s.find("*/", i + 2);
        return {Span::block_comment, close == std::string_view::npos ? close : close + 2};
    }
    return {};
}

}  // namespace

std::optional<std::string> scan_dollar_quote_tag(std::string_view rest) {
    if (rest.empty()) return std::nullopt;
    if (rest.substr(0, 2) == "$$") return std::string("$$");
    if (rest[0] != '$') return std::nullopt;
    // The next dollar sign closes the tag, and what lies between must form a word: $tag$ passes,
    // while $1$ and $a b$ do not.
    std::size_t close = rest.find('$', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = rest.substr(1, close - 1);
    if (name.empty() || !is_word_start(name[0])) return std::nullopt;
    for (char c : name)
        if (!is_word_char(c)) return std::nullopt;
    return "$" + std::string(name) + "$";
}

qm::Result<void> validate_read_only_sql(std::string_view sql) {
    if (sql.size() > kMaxSqlBytes)
        return qm::fail("Query is longer than " + std::to_string(kMaxSqlBytes >> 10) + " KiB.");
    // The engine's calls take a C string, and a string_view does not promise a terminator.
    std::string text(sql);
    if (auto scanned = scan_read_only_sql(sql); !scanned) {
        // Text that is no statement at all ("SELEC 1") is told as the engine's parse error.
        char* parse_error = nullptr;
        // DROP TABLE t also fails on its first word, but it parses, so it keeps the scan's refusal
        // instead of a parse error.
        if (scanned.error().message == kNotReadOnly &&
            duckdb_cpp_parse_error_cpp_api(text.c_str(), &parse_error) != 0) {
            std::string reason = parse_error ? parse_error : scanned.error().message;
            // The message has been copied into reason by now, so its buffer can go. free accepts
            // null, which covers the case without a message.
            std::free(parse_error);
            return qm::fail(std::move(reason));
        }
        std::free(parse_error);
        return scanned;
    }
    char* error = nullptr;
    if (duckdb_cpp_check_read_only_sql_cpp_api(text.c_str(), &error) == 0) return {};
    std::string reason = error ? error : std::string(kNotReadOnly);
    std::free(error);
    return qm::fail(std::move(reason));
}

qm::Result<void> scan_read_only_sql(std::string_view s) {
    std::vector<std::string> words;
    bool ended = false;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        SpanEnd span = span_at(s, i);
        if (span.kind != Span::none) {
            if (span.end == std::string_view::npos) {
                switch (span.kind) {
                    case Span::quoted:
                        return qm::fail("Unterminated string literal.");
                    case Span::dollar:
                        return qm::fail("Unterminated dollar-quoted string.");
                    default:
                        return qm::fail("Unterminated block comment.");
                }
            }
            i = span.end;
            continue;
        }
        if (c == ';') {
            // Blanks, skipped spans and further semicolons may still follow. `select 1; -- end`
            // passes, `select 1; select 2` does not.
            ended = true;
            ++i;
            continue;
        }
        if (ended) return qm::fail("Only one SQL statement is allowed.");
        // Words are taken whole, so updated_at does not count as update.
        if (is_word_start(c)) {
            std::size_t j = i;
            std::string w;
            while (j < s.size() && is_word_char(s[j])) {
                char ch = s[j++];
                w.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
            }
            words.push_back(std::move(w));
            i = j;
            continue;
        }
        ++i;
    }
    if (words.empty()) return qm::fail("Query is empty.");
    // Brackets and other signs are no words, so (SELECT 1) passes. A WITH that leads into a DELETE
    // passes here too and is caught by the list below.
    if (words.front() != "select" && words.front() != "with") return qm::fail(std::string(kNotReadOnly));
    for (const auto& w : words) {
        for (auto f : kForbidden) {
            if (w == f) {
                std::string upper(w);
                // The word equals an entry of kForbidden, so it holds only a to z and the shift
                // needs no test.
                for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
                return qm::fail("Forbidden SQL statement: " + upper + ".");
            }
        }
    }
    return {};
}

qm::Result<void> check_params(std::string_view s, const std::vector<std::optional<std::string>>& params) {
    if (params.size() > kMaxParams) return qm::fail("Too many parameters (" + std::to_string(params.size()) + ").");
    for (const auto& p : params) {
        // A NULL has no text to measure, but it still needs a placeholder, as the last loop shows.
        if (!p) continue;
        if (p->size() > kMaxParamBytes) return qm::fail("Parameter value too long.");
        if (p->find('\0') != std::string::npos) return qm::fail("Parameter value contains a NUL byte.");
    }
    std::vector<bool> used(params.size(), false);
    std::size_t i = 0;
    while (i < s.size()) {
        SpanEnd span = span_at(s, i);
        if (span.kind != Span::none) {
            // An unterminated span takes the rest of the text without an error here; reporting it
            // is the work of scan_read_only_sql.
            i = span.end == std::string_view::npos ? s.size() : span.end;
            continue;
        }
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
            std::uint64_t n = 0;
            auto [ptr, ec] = std::from_chars(s.data() + i + 1, s.data() + j, n);
            // from_chars reports a number beyond 64 bits, so a very long run of digits stops here
            // and cannot wrap round to a small index.
            if (ec != std::errc() || ptr != s.data() + j) return qm::fail("Invalid parameter placeholder.");
            if (n < 1 || n > params.size())
                return qm::fail("Placeholder $" + std::to_string(n) + " out of range (got " +
                                std::to_string(params.size()) + " parameters).");
            // Placeholders count from 1, the flags from 0. All digits were taken first, so $12
            // marks flag 11 and not flag 0. Using a placeholder twice is fine.
            used[n - 1] = true;
            i = j;
            continue;
        }
        ++i;
    }
    for (std::size_t k = 0; k < used.size(); ++k)
        if (!used[k]) return qm::fail("Parameter $" + std::to_string(k + 1) + " is never used.");
    return {};
}

}  // namespace sql_policy
