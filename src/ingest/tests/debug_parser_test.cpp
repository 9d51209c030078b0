/*
 * Runs single debug log lines through parse_debug_line and checks the parts it splits off, or that
 * it gives no row. A table covers accepted and rejected shapes, and a separate test follows the
 * time through to its SQL form.
 */
#include "src/ingest/debug_parser.hpp"

#include <gtest/gtest.h>

#include "src/ingest/sql_insert.hpp"

namespace ingest::debug_parser {
namespace {

// When row is false the three texts below it are not looked at.
struct Case {
    const char* line;
    bool row;
    const char* level;
    const char* component;  // null: absent
    const char* message;
};

TEST(DebugParser, LinesAndTheirParts) {
    // A line needs a valid time with a zone, a level and a message that is not blank. Brackets
    // after the level count as the component just when they hold text and a message follows;
    // otherwise they stay in the message, as "[] empty brackets" and "[MCP]" show.
    const Case cases[] = {
        {"2025-01-02T03:04:05.678Z [DEBUG] [MCP] server ready", true, "DEBUG", "MCP", "server ready"},
        {"2025-01-02T03:04:05.678Z [DEBUG] server ready", true, "DEBUG", nullptr, "server ready"},
        {"2025-01-02T03:04:05Z [info] [Tool Runner] ran ls", true, "info", "Tool Runner", "ran ls"},
        {"2025-01-02T03:04:05Z [WARN] [] empty brackets", true, "WARN", nullptr, "[] empty brackets"},
        {"  \t2025-01-02T03:04:05Z [ERROR] indented\r\n", true, "ERROR", nullptr, "indented"},
        {"2025-01-02T03:04:05Z [ERROR] [MCP]", true, "ERROR", nullptr, "[MCP]"},
        // Unicode classes: a level of non-ASCII word characters, a no-break space as separator.
        {"2025-01-02T03:04:05Z [Ünïcode]\u00a0message", true, "Ünïcode", nullptr, "message"},
        {"2025-01-02T03:04:05 [DEBUG] no zone", false, "", nullptr, ""},
        {"2025-01-02T03:04:05Z [DEBUG]", false, "", nullptr, ""},
        {"2025-01-02T03:04:05Z [DEBUG]    ", false, "", nullptr, ""},
        {"2025-13-02T03:04:05Z [DEBUG] impossible month", false, "", nullptr, ""},
        {"    at Object.<anonymous> (file.js:1:1)", false, "", nullptr, ""},
        {"", false, "", nullptr, ""},
        {"   \t ", false, "", nullptr, ""},
    };
    for (const auto& c : cases) {
        auto row = parse_debug_line(c.line, "s1", "alice");
        // Stops the test on a mismatch, so the reads below never touch an absent row.
        ASSERT_EQ(row.has_value(), c.row) << c.line;
        if (!row) continue;
        EXPECT_EQ(row->log_level, c.level) << c.line;
        EXPECT_EQ(row->log_message, c.message) << c.line;
        if (c.component)
            EXPECT_EQ(row->log_component, c.component) << c.line;
        else
            EXPECT_FALSE(row->log_component.has_value()) << c.line;
        EXPECT_EQ(row->session_id, "s1");
        EXPECT_EQ(row->user_id, "alice");
    }
}

TEST(DebugParser, TimeIsUtcWithItsFraction) {
    auto row = parse_debug_line("2024-05-01T12:00:00.5Z [INFO] done", "s", "u");
    ASSERT_TRUE(row);
    // The fraction .5 is half a second and is written out as 500000 microseconds, with the UTC
    // offset spelled out.
    EXPECT_EQ(sql_insert::sql_timestamp(row->ts), "'2024-05-01 12:00:00.500000+00'::TIMESTAMPTZ");
}

}  // namespace
}  // namespace ingest::debug_parser
