#include <gtest/gtest.h>

#include "src/sql_policy.hpp"

using sql_policy::bind_params;
using sql_policy::scan_dollar_quote_tag;
using sql_policy::validate_read_only_sql;

namespace {
std::string verdict(std::string_view sql) {
    auto r = validate_read_only_sql(sql);
    return r ? "ok" : r.error().message;
}
}  // namespace

TEST(SqlPolicy, Verdicts) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT 1;", "ok"},
        {"select 1 ; -- done", "ok"},
        {"SELECT 1; SELECT 2", "Only one SQL statement is allowed."},
        {"SELECT 1; ;; /* c */ -- x", "ok"},
        {"SELECT 1; 2", "Only one SQL statement is allowed."},
        {"WITH t AS (SELECT 1) SELECT * FROM t", "ok"},
        {"EXPLAIN SELECT 1", "Only read-only SELECT/WITH queries are allowed."},
        {"FROM t SELECT x", "Only read-only SELECT/WITH queries are allowed."},
        {"SELECT * FROM t WHERE note = 'drop table'", "ok"},
        {"SELECT update FROM t", "Forbidden SQL statement: UPDATE."},
        {"SELECT settings_value FROM t", "ok"},
        {"select 1 from t where x in (select 1) or Pragma", "Forbidden SQL statement: PRAGMA."},
        {"SELECT $tag$ it's ; fine $tag$", "ok"},
        {"SELECT $a$ x", "Unterminated dollar-quoted string."},
        {"SELECT $$ x $$", "ok"},
        {"SELECT $1", "ok"},
        {"SELECT 'it''s'", "ok"},
        {"SELECT \"a\"\"b\" FROM t", "ok"},
        {"SELECT 'x", "Unterminated string literal."},
        {"/* only a comment */", "Query is empty."},
        {"", "Query is empty."},
        {"  ;  ", "Query is empty."},
        {"SELECT /* x", "Unterminated block comment."},
        {"SELECT 1 -- ; DROP TABLE t", "ok"},
        {"SELECT 'a' FROM t; DROP", "Only one SQL statement is allowed."},
        {"DROP TABLE 'x", "Unterminated string literal."},  // scanning errors come first
    };
    for (const auto& [sql, want] : cases) EXPECT_EQ(verdict(sql), want) << sql;
}

TEST(SqlPolicy, DollarQuoteTags) {
    EXPECT_EQ(scan_dollar_quote_tag("$$ x"), "$$");
    EXPECT_EQ(scan_dollar_quote_tag("$body$ x $body$"), "$body$");
    EXPECT_EQ(scan_dollar_quote_tag("$_a1$"), "$_a1$");
    EXPECT_EQ(scan_dollar_quote_tag("$1$"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag("$a-b$"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag("$abc"), std::nullopt);
    EXPECT_EQ(scan_dollar_quote_tag(""), std::nullopt);
}

TEST(SqlPolicy, BindParams) {
    using P = std::vector<std::optional<std::string>>;
    struct Case {
        const char* sql;
        P params;
        std::string want;  // the bound text, or the error
    };
    const Case cases[] = {
        {"SELECT $1", {"O'Brien"}, "SELECT 'O''Brien'"},
        {"SELECT $1, $2", {"a", std::nullopt}, "SELECT 'a', NULL"},
        {"SELECT '$1', $1", {"x"}, "SELECT '$1', 'x'"},
        {"SELECT $1 -- $2\n", {"x"}, "SELECT 'x' -- $2\n"},
        {"SELECT $1 /* $2 */", {"x"}, "SELECT 'x' /* $2 */"},
        {"SELECT $t$ $1 $t$, $1", {"x"}, "SELECT $t$ $1 $t$, 'x'"},
        {"SELECT $10", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "Parameter $1 is never used."},
        {"SELECT $2", {"x"}, "Placeholder $2 out of range (got 1 parameters)."},
        {"SELECT $1", {"x", "y"}, "Parameter $2 is never used."},
        {"SELECT $0", {"x"}, "Placeholder $0 out of range (got 1 parameters)."},
        {"SELECT $99999999999999999999", {"x"}, "Invalid parameter placeholder."},
        {"SELECT $1", {std::string("a\0b", 3)}, "Parameter value contains a NUL byte."},
        {"SELECT $1", {std::string(100001, 'a')}, "Parameter value too long."},
        // An injection attempt stays inside one literal.
        {"SELECT $1", {"'; DROP TABLE t; --"}, "SELECT '''; DROP TABLE t; --'"},
    };
    for (const auto& c : cases) {
        auto r = bind_params(c.sql, c.params);
        EXPECT_EQ(r ? *r : r.error().message, c.want) << c.sql;
    }
    P many(257, std::string("x"));
    EXPECT_EQ(bind_params("SELECT $1", many).error().message, "Too many parameters (257).");
}
