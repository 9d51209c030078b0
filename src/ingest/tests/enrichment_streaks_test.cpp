/*
 * Checks v_goal_streaks after one enrichment pass over goal_streaks.sql: where each streak ends,
 * how its time divides between tools and model, what it sums and how its id is formed. The test
 * class builds a new in-memory database, loads the SQL and enriches it before each test. The tests
 * only read, so they don't depend on each other's order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ingest/tests/enrichment_test_db.hpp"

namespace {

using enrichment_test::Db;
using Rows = std::vector<std::vector<nlohmann::json>>;

class EnrichmentStreaks : public ::testing::Test {
   protected:
    void SetUp() override {
        // The rows must be in the base tables before the pass runs, because the streaks are
        // derived from them.
        db.load("goal_streaks.sql");
        db.enrich();
    }
    Db db;
};

TEST_F(EnrichmentStreaks, EveryCaseEndsAndSplitsItsTimeAsExpected) {
    // Goals over 40 characters are shown as their length, which keeps the table below readable.
    // The end time is printed with milliseconds because the streaks that run to the session's end
    // stop 1 ms past a whole second. For the second gs-codex streak that is 10:00:15.001, while
    // its wall time from 10:00:10 is still 5 seconds.
    auto r = db.rows(
        "SELECT session_id, anchor_ordinal, "
        "CASE WHEN length(goal_text) > 40 THEN 'length ' || length(goal_text) ELSE goal_text END, end_reason, "
        "strftime(end_ts, '%H:%M:%S.%g'), wall_secs, active_secs, tool_secs, model_secs, assistant_msgs, tool_calls, "
        "tool_errors FROM v_goal_streaks ORDER BY session_id, anchor_ordinal");
    // In each row tool_secs and model_secs add up to active_secs, as in gs-end with 30 + 40 = 70.
    // Active time falls below wall time only in gs-empty and gs-quiet, where long silences are cut
    // to 300 seconds. The two tool calls of gs-overlap and of gs-touch give 20 tool seconds in a
    // 20-second window, so tool time never exceeds the wall time.
    Rows expected = {
        {"gs-codex", 1, "(goal)", "next_goal", "10:00:10.000", 10, 10, 0, 10, 0, 0, 0},
        {"gs-codex", 2, "ship it", "session_end", "10:00:15.001", 5, 5, 0, 5, 1, 0, 0},
        {"gs-command", 1, "x", "user_prompt", "10:00:20.000", 20, 20, 0, 20, 0, 0, 0},
        // Nothing inside the window but its bounds: at most 300 quiet seconds count.
        {"gs-empty", 1, "keep going", "user_prompt", "10:10:00.000", 600, 300, 0, 300, 0, 0, 0},
        {"gs-end", 1, "tests pass", "session_end", "10:01:10.001", 70, 70, 30, 40, 1, 1, 1},
        {"gs-guard", 1, "green", "user_prompt", "10:00:03.000", 3, 3, 0, 3, 0, 0, 0},
        {"gs-interrupted", 1, "done", "interrupted", "10:00:10.000", 10, 10, 0, 10, 0, 0, 0},
        {"gs-long-goal", 1, "length 500", "session_end", "10:00:00.001", 0, 0, 0, 0, 0, 0, 0},
        {"gs-next", 1, "first", "next_goal", "10:00:20.000", 20, 20, 0, 20, 0, 0, 0},
        {"gs-next", 2, "second", "session_end", "10:00:40.001", 20, 20, 0, 20, 1, 0, 0},
        {"gs-no-condition", 1, "(goal)", "session_end", "10:00:00.001", 0, 0, 0, 0, 0, 0, 0},
        {"gs-overlap", 1, "o", "session_end", "10:00:20.001", 20, 20, 20, 0, 0, 2, 0},
        // Gaps of 100 and 900 seconds: 100 + 300.
        {"gs-quiet", 1, "q", "user_prompt", "10:16:40.000", 1000, 400, 0, 400, 1, 0, 0},
        {"gs-touch", 1, "t", "session_end", "10:00:20.001", 20, 20, 20, 0, 0, 2, 0},
    };
    // The whole result is compared, so a streak too many or too few fails as well as a wrong
    // value.
    EXPECT_EQ(r.rows, expected);
}

// Covers the values a streak takes from other rows: tokens and cost from the conversation, and the
// project and user when there is no conversation to take them from.
TEST_F(EnrichmentStreaks, SumsAndSessionFallbacks) {
    // 100 x 0.000003 + 50 x 0.000015
    auto end = db.rows(
        "SELECT input_tokens, output_tokens, round(estimated_cost_usd, 9) FROM v_goal_streaks "
        "WHERE session_id = 'gs-end'");
    // 0.0003 + 0.00075 = 0.00105. The query rounds to nine places, so the doubles can be compared
    // exactly.
    EXPECT_EQ(end.rows, (Rows{{100, 50, 0.00105}}));

    // No conversation rows: identity comes from the session row, sums are 0.
    auto empty = db.rows(
        "SELECT project_path, user_id, input_tokens, reasoning_tokens, estimated_cost_usd, "
        "subagent_count FROM v_goal_streaks WHERE session_id = 'gs-empty'");
    // The sums must come back as 0 and not as null, which would not compare equal here.
    EXPECT_EQ(empty.rows, (Rows{{"/work/empty", "someone", 0, 0, 0.0, 0}}));
}

// The id is the session, the anchor ordinal and 12 hex digits of the hash. Because the full text
// is hashed, changing a goal only after its 500th character still changes its id.
TEST_F(EnrichmentStreaks, StreakIdHashesTheWholeGoal) {
    // sha256 of "1772532000000000" (the start in microseconds) and the 600-character goal, not of
    // the 500 characters the table keeps (which would give da570b65bfd2).
    EXPECT_EQ(db.value("SELECT streak_id FROM v_goal_streaks WHERE session_id = 'gs-long-goal'"),
              "gs-long-goal:1:562e71e782a5");
    // The temporary tables are gone after the pass.
    EXPECT_EQ(db.value("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '\\_gs\\_%' ESCAPE '\\'"), 0);
}

}  // namespace
