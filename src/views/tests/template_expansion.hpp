/*
 * Turns a widget's query template into SQL text plus a list of bound parameters. expand first
 * replaces the placeholders: time range texts go in as plain SQL, while filter values go in as hex
 * tokens. It then walks the quoted literals, and one that holds a token is decoded into a
 * parameter and leaves "$n" in the text. Replacement must be finished before that walk, because
 * the walk finds the parameters by their tokens.
 */
#pragma once
// The web view's expansion of a widget query template for tests and benchmarks: the time range
// texts, then the bound filters, which leave the text as parameters of the query.
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>

#include "duckdb-ffi/connection.hpp"

namespace views_test {

using nlohmann::json;

struct Range {
    const char* key;
    const char* interval;
    const char* bucket;
};
inline constexpr Range kRanges[] = {
    {"1h", "1 hour", "30 seconds"},   {"6h", "6 hours", "2 minutes"}, {"12h", "12 hours", "5 minutes"},
    {"24h", "24 hours", "5 minutes"}, {"7d", "7 days", "1 hour"},     {"30d", "30 days", "12 hours"},
    {"90d", "90 days", "1 day"},      {"1y", "1 year", "1 week"},     {"all", "100 years", "1 month"}};

inline void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The position moves past the inserted text, so a replacement that contains the searched text
    // is not expanded again. `from` must not be empty, or the search would match forever.
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// Filter values travel as tokens inside quoted strings and leave the text as parameters.
inline std::string token(const std::string& v) {
    static const char* hex = "0123456789abcdef";
    std::string t = "__QMIPv1:";
    // Two hex digits stand for each byte, so a quote or a brace in the value cannot end the
    // literal or look like a placeholder: a' becomes __QMIPv1:6127__.
    for (unsigned char c : v) t += hex[c >> 4], t += hex[c & 15];
    return t + "__";
}

inline std::string decode_tokens(std::string s) {
    for (std::size_t p; (p = s.find("__QMIPv1:")) != std::string::npos;) {
        // The prefix is 9 characters long, and hex digits contain no underscore, so the next "__"
        // is the token's end.
        std::size_t end = s.find("__", p + 9);
        std::string raw;
        for (std::size_t i = p + 9; i + 1 < end; i += 2)
            raw += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
        s.replace(p, end + 2 - p, raw);
    }
    return s;
}

struct Expanded {
    std::string sql;
    duckdb_ffi::Connection::Params params;
};

// Steps are separated by "/" or "."; the loop descends at a separator and the return looks up the
// last step. For "a/b" it enters "a" in the loop and finds "b" at the end. A missing key or a
// non-object on the way gives null.
inline const json* follow(const json& filters, const std::string& path) {
    const json* at = &filters;
    std::string step;
    std::stringstream in(path);
    for (char c; in.get(c);) {
        if (c == '/' || c == '.') {
            if (!at->is_object() || !at->contains(step)) return nullptr;
            at = &(*at)[step];
            step.clear();
        } else {
            step += c;
        }
    }
    return at->is_object() && at->contains(step) ? &(*at)[step] : nullptr;
}

inline Expanded expand(std::string sql, const json& bindings, const json& filters, const Range& r,
                       const std::optional<std::string>& value) {
    if (value) replace_all(sql, "{value}", token(*value));
    replace_all(sql, "{catalog}", "tallyglass__stream");
    replace_all(sql, "{time_range}", r.interval);
    replace_all(sql, "{bucket}", r.bucket);
    replace_all(sql, "{range_end}", "now()");
    replace_all(sql, "{range_start}", std::string("now() - INTERVAL '") + r.interval + "'");
    if (bindings.is_object())
        for (const auto& [name, path] : bindings.items()) {
            const json* v = follow(filters, path.get<std::string>());
            // A filter that is unset or not a string still gets a token, of the empty text, so the
            // query binds "" and a test such as NULLIF('{selected_streak}', '') sees no selection.
            replace_all(sql, "{" + name + "}", token(v && v->is_string() ? v->get<std::string>() : ""));
        }
    // The catalog prefix is cut off again, so the table names resolve in the connection's own
    // default schema.
    replace_all(sql, "tallyglass__stream.main.", "");
    Expanded out;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] != '\'') {
            out.sql += sql[i];
            continue;
        }
        std::size_t end = sql.find('\'', i + 1);
        std::string inner = sql.substr(i + 1, end - i - 1);
        if (inner.find("__QMIPv1:") != std::string::npos) {
            // The whole literal becomes one parameter, with text around the token kept: '%' before
            // a token for "x" binds "%x". Numbering follows the list's size after the insert, so
            // the first is $1.
            out.params.emplace_back(decode_tokens(inner));
            out.sql += "$" + std::to_string(out.params.size());
        } else {
            out.sql += sql.substr(i, end - i + 1);
        }
        i = end;
    }
    return out;
}

}  // namespace views_test
