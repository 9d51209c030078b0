// Totals count each API request once, and rows without a time of their own stay out of every
// bound and duration.
#include <gtest/gtest.h>

#include "src/ingest/tests/enrichment_test_db.hpp"

namespace {

using enrichment_test::Db;
using Rows = std::vector<std::vector<nlohmann::json>>;

TEST(EnrichmentRequests, AStreamedResponseCountsOnceInSessionAndStreakTotals) {
    Db db;
    db.load("streamed_requests.sql");
    db.enrich();

    EXPECT_EQ(db.rows("SELECT request_id, record_count, input_tokens, output_tokens, first_ts, last_ts, "
                      "stream_duration_ms FROM v_api_requests ORDER BY 1")
                  .rows,
              (Rows{{"req-1", 3, 1000, 200, "2026-03-04 09:00:10Z", "2026-03-04 09:00:12Z", 2000},
                    {"req-2", 2, 2000, 100, "2026-03-04 09:01:00Z", "2026-03-04 09:01:00Z", 0}}));
    // Two requests and the line without a request id.
    EXPECT_EQ(db.rows("SELECT total_input_tokens, total_output_tokens, duration_secs, first_activity_ts, "
                      "last_activity_ts, ts FROM claude_sessions")
                  .rows,
              (Rows{{3010, 301, 120, "2026-03-04 09:00:00Z", "2026-03-04 09:02:00Z", "2026-03-04 09:00:00Z"}}));
    EXPECT_EQ(db.value("SELECT abs(s.total_cost_usd - (SELECT sum(estimated_cost_usd) FROM v_api_requests) - "
                       "(SELECT estimated_cost_usd FROM claude_conversations WHERE message_uuid = 'a5')) < 1e-12 "
                       "FROM claude_sessions s"),
              true);
    EXPECT_EQ(db.rows("SELECT input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, assistant_msgs, "
                      "epoch_ms(end_ts) - epoch_ms(TIMESTAMPTZ '2026-03-04 09:02:00+00'), abs(estimated_cost_usd - "
                      "(SELECT total_cost_usd FROM claude_sessions)) < 1e-12 "
                      "FROM v_goal_streaks")
                  .rows,
              (Rows{{3010, 301, 5000, 300, 5, 1, true}}));
    // The lines without a time make no pause of 56 years.
    EXPECT_EQ(db.value("SELECT count(*) FROM v_session_gaps WHERE epoch_us(start_ts) = 0 OR gap_type = 'extended'"), 0);
}

// The routing view counts a streamed response once, like the totals: its costs are the
// request's, however many lines the response took.
TEST(EnrichmentRequests, ModelRoutingHasOneRowPerRequest) {
    Db db;
    db.load("streamed_requests.sql");
    db.enrich();
    EXPECT_EQ(
        db.rows("SELECT input_tokens, output_tokens, cache_read_tokens, ts FROM v_model_routing ORDER BY ts").rows,
        (Rows{{1000, 200, 5000, "2026-03-04 09:00:10Z"},
              {2000, 100, 0, "2026-03-04 09:01:00Z"},
              {10, 1, 0, "2026-03-04 09:02:00Z"}}));
    // With the line without a request id, the sum is the session's; without it, v_api_requests'.
    EXPECT_EQ(db.value("SELECT abs((SELECT sum(actual_cost) FROM v_model_routing) - total_cost_usd) < 1e-12 FROM "
                       "claude_sessions"),
              true);
    db.exec("DELETE FROM claude_conversations WHERE message_uuid = 'a5'");
    EXPECT_EQ(db.value("SELECT abs((SELECT sum(actual_cost) FROM v_model_routing) - (SELECT sum(estimated_cost_usd) "
                       "FROM v_api_requests)) < 1e-12"),
              true);
    // The comparison prices are those of one request, not of each of its lines.
    EXPECT_EQ(
        db.value("SELECT abs(r.sonnet_cost - 1000 * p.input_cost_per_token - 200 * p.output_cost_per_token - "
                 "5000 * p.cache_read_cost_per_token - 300 * p.cache_write_cost_per_token) < 1e-12 FROM "
                 "v_model_routing r, model_prices p WHERE p.model = 'claude-sonnet-4-6' AND r.input_tokens = 1000"),
        true);
}

}  // namespace
