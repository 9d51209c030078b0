/*
 * Checks the SQL text produced for parsed rows, from single literals through value tuples to whole
 * INSERT statements, without running it on a database. Each row type belongs to one table, and its
 * tuple must follow that table's column list in number and order, so the tests compare the two.
 * Two small counters do this by counting commas.
 */
#include "src/ingest/sql_insert.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ingest;
using namespace ingest::sql_insert;
using namespace std::chrono;

namespace {

Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
    return Timestamp{sys_days{year{y} / month{mo} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// Counts top-level values of a tuple, ignoring commas inside literals.
std::size_t tuple_arity(const std::string& tuple) {
    // Commas separate values, so the count starts at 1. A doubled quote inside a literal flips
    // in_text twice and leaves it as it was, so "it''s, done" is still one value.
    std::size_t n = 1;
    bool in_text = false;
    for (char c : tuple) {
        if (c == '\'')
            in_text = !in_text;
        else if (c == ',' && !in_text)
            ++n;
    }
    return n;
}

// Column names contain no quoted text, so a plain comma count is enough. An empty list would count
// as 1.
std::size_t column_count(std::string_view columns) {
    return std::count(columns.begin(), columns.end(), ',') + 1;
}

}  // namespace

TEST(SqlInsert, QuotesTexts) {
    // Quotes are doubled and NUL bytes dropped, while backslashes, newlines and UTF-8 pass through
    // unchanged. The NUL case gives its length explicitly, because the string would otherwise end
    // after "a".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"O'Brien", "'O''Brien'"},
        {std::string("a\0b", 3), "'ab'"},
        {"", "''"},
        {"''", "''''''"},
        {"back\\slash\nline \xc3\xa9", "'back\\slash\nline \xc3\xa9'"},
    };
    for (const auto& c : cases) EXPECT_EQ(sql_optional_text(c.in), c.out);
    EXPECT_EQ(sql_optional_text(std::nullopt), "NULL");
    EXPECT_EQ(sql_optional_text(std::string()), "''");
}

TEST(SqlInsert, FormatsNumbersAndTimes) {
    EXPECT_EQ(sql_double(2.0), "2");
    EXPECT_EQ(sql_double(0.000123), "0.000123");
    EXPECT_EQ(sql_double(1500.5), "1500.5");
    // Large values are written out in full, without an exponent.
    EXPECT_EQ(sql_double(1e21), "1000000000000000000000");
    // Times carry exactly six decimals: the last three of the nine nanosecond digits are lost, and
    // a whole second is padded with zeros.
    EXPECT_EQ(sql_timestamp(at(2024, 1, 2, 3, 4, 5, 987654321)), "'2024-01-02 03:04:05.987654+00'::TIMESTAMPTZ");
    EXPECT_EQ(sql_timestamp(at(2024, 1, 2, 3, 4, 5)), "'2024-01-02 03:04:05.000000+00'::TIMESTAMPTZ");
    EXPECT_EQ(sql_timestamp(Timestamp{}), "'1970-01-01 00:00:00.000000+00'::TIMESTAMPTZ");
}

TEST(SqlInsert, DebugLogRowStatement) {
    DebugLogRow r{"s1", at(2024, 5, 1, 12, 0, 0, 500'000'000), "INFO", "it's done", std::nullopt, "local"};
    auto sql = build_insert_statements("claude_debug_logs", std::vector<ParsedRow>{r});
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_EQ(sql[0],
              "INSERT INTO claude_debug_logs (session_id, ts, log_level, log_message, log_component, user_id) VALUES "
              "('s1', '2024-05-01 12:00:00.500000+00'::TIMESTAMPTZ, 'INFO', 'it''s done', NULL, 'local');");
}

TEST(SqlInsert, OptionalValuesAndFlags) {
    // Fields left unset show the two defaults: an optional value becomes NULL, a plain text
    // becomes ''.
    FileEditRow f;
    f.session_id = "s";
    f.version = 3;
    f.lines_added = -4;
    EXPECT_EQ(
        format_row_values(f),
        "('s', '1970-01-01 00:00:00.000000+00'::TIMESTAMPTZ, '', '', 3, NULL, NULL, NULL, -4, NULL, NULL, '', NULL)");
    ApiErrorRow e;
    e.is_sidechain = false;
    e.is_subagent = true;
    e.retry_in_ms = 2.0;
    auto t = format_row_values(e);
    EXPECT_NE(t.find("FALSE, TRUE"), std::string::npos) << t;
    EXPECT_NE(t.find(", 2, "), std::string::npos) << t;
}

TEST(SqlInsert, EveryKindHasOneValuePerColumn) {
    std::vector<ParsedRow> rows = {ConversationRow{}, ToolCallRow{}, SessionRow{},  DebugLogRow{},
                                   TelemetryRow{},    FileEditRow{}, PromptRow{},   ActivityRow{},
                                   SubagentRow{},     TaskRow{},     ApiErrorRow{}, CodexUsageEventRow{}};
    // The numbers are matched to rows by position, so both lists must keep the same order. A new
    // column changes the tuple, the column list and the number here together.
    const std::size_t expected[] = {37, 23, 20, 6, 13, 13, 8, 6, 14, 12, 20, 11};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(tuple_arity(format_row_values(rows[i])), expected[i]) << table_of(rows[i]);
        EXPECT_EQ(column_count(columns_of(table_of(rows[i]))), expected[i]) << table_of(rows[i]);
    }
    ConversationRow codex;
    codex.agent_source = kCodex;
    EXPECT_NE(format_row_values(codex).find("'codex'"), std::string::npos);
    CodexUsageEventRow stored;
    // already_stored steers how the row is handled and is not a column, so the tuple still has 11
    // values.
    stored.already_stored = true;
    EXPECT_EQ(tuple_arity(format_row_values(stored)), 11u);
}

TEST(SqlInsert, ChunksOfTwoHundredInOrder) {
    // No rows give no statement at all, and 201 rows spill one into a second. For 450 the chunks
    // hold 200, 200 and 50 rows.
    for (auto [n, chunks] : {std::pair{0, 0}, {200, 1}, {201, 2}, {450, 3}}) {
        std::vector<ParsedRow> rows;
        for (int i = 0; i < n; ++i) rows.push_back(DebugLogRow{"s", {}, "INFO", "m" + std::to_string(i), {}, "u"});
        auto sql = build_insert_statements("claude_debug_logs", rows);
        ASSERT_EQ(sql.size(), static_cast<std::size_t>(chunks)) << n;
        if (n == 450) {
            // The quotes are part of the search text, so 'm0' cannot match inside a longer number.
            EXPECT_NE(sql[0].find("'m0'"), std::string::npos);
            EXPECT_NE(sql[1].find("'m200'"), std::string::npos);
            EXPECT_EQ(sql[1].find("'m199'"), std::string::npos);
            EXPECT_NE(sql[2].find("'m449'"), std::string::npos);
            EXPECT_EQ(std::count(sql[2].begin(), sql[2].end(), '('), 51);  // column list + 50 tuples
        }
    }
}

TEST(SqlInsert, UnknownTableIsAProgrammingError) {
    // The table name is checked even when there are no rows, and a row of another table's type is
    // refused as well.
    EXPECT_THROW(build_insert_statements("claude_secrets; DROP TABLE x", std::vector<ParsedRow>{}), std::logic_error);
    EXPECT_THROW(build_insert_statements("claude_tasks", std::vector<ParsedRow>{DebugLogRow{}}), std::logic_error);
}
