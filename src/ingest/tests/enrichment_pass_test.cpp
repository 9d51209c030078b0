/*
 * Runs the whole enrichment pass on small databases and checks what it leaves behind: the session
 * summaries, the price table, the user directory and the analytical views. The pass is meant to be
 * repeated, so several tests run it, change something and run it again to see what is rebuilt,
 * what stays and what is repaired. Two tests start without the usual schema, where the pass has to
 * cope with absent tables or columns. Captured log lines show which steps ran or failed where the
 * data alone would not tell.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "src/ingest/tests/enrichment_test_db.hpp"

namespace {

using enrichment_test::Db;
using Rows = std::vector<std::vector<nlohmann::json>>;

TEST(EnrichmentPass, RebuildsOneSummaryRowPerSession) {
    Db db;
    db.load("sessions.sql");
    db.enrich();

    // LIMIT 0 fetches no rows but still names the columns. The comparison is ordered, so a moved
    // column fails too.
    auto cols = db.rows("SELECT * FROM claude_sessions LIMIT 0").columns;
    EXPECT_EQ(cols, (std::vector<std::string>{"session_id",
                                              "event_type",
                                              "ts",
                                              "project_path",
                                              "git_branch",
                                              "cc_version",
                                              "pid",
                                              "duration_secs",
                                              "message_count",
                                              "tool_call_count",
                                              "total_input_tokens",
                                              "total_output_tokens",
                                              "total_cost_usd",
                                              "user_id",
                                              "device_id",
                                              "hostname",
                                              "user_email",
                                              "team_name",
                                              "org_name",
                                              "error_count",
                                              "warn_count",
                                              "first_activity_ts",
                                              "last_activity_ts",
                                              "agent_source"}));

    // The cost is rounded to nine places because the rows are compared for exact equality, where a
    // stray last bit in a sum would fail.
    auto r = db.rows(
        "SELECT session_id, event_type, ts, project_path, pid, duration_secs, message_count, tool_call_count, "
        "total_input_tokens, total_output_tokens, round(total_cost_usd, 9), user_id, device_id, error_count, "
        "warn_count, first_activity_ts, last_activity_ts, agent_source FROM claude_sessions ORDER BY session_id");
    // Listed in session_id order, as queried. Durations run from the first to the last message:
    // 09:00:00 to 09:01:05 gives 65. The session meta-only has no messages and keeps its stored 42
    // seconds and cost of 1.5, although its first and last activity coincide. A session without a
    // source is shown as claude_code.
    Rows expected = {
        // Conversations win over the stored row, also for the duration.
        {"both", "start", "2026-03-04 09:00:00Z", "/work/both", 9, 120, 2, 0, 1000, 1000, 0.00225, "bob", "dev-2", 0, 0,
         "2026-03-04 09:00:00Z", "2026-03-04 09:02:00Z", "codex"},
        // 1000 x 0.000003 + 100 x 0.000015
        {"conv-only", "synthetic", "2026-03-04 09:00:00Z", "/work/conv", nullptr, 65, 2, 2, 1000, 100, 0.0045, "ann",
         nullptr, 1, 1, "2026-03-04 09:00:00Z", "2026-03-04 09:01:05Z", "claude_code"},
        {"meta-only", "start", "2026-03-04 08:00:00Z", "/work/meta", 7, 42, 0, 0, 0, 0, 1.5, "meta-user", "dev-1", 0, 0,
         "2026-03-04 08:00:00Z", "2026-03-04 08:00:00Z", "claude_code"},
        {"no-source", "synthetic", "2026-03-04 09:00:00Z", nullptr, nullptr, 0, 1, 0, 0, 0, 0.0, "cy", nullptr, 0, 0,
         "2026-03-04 09:00:00Z", "2026-03-04 09:00:00Z", "claude_code"},
    };
    EXPECT_EQ(r.rows, expected);
}

TEST(EnrichmentPass, DurationAndCostFollowAGrowingSession) {
    Db db;
    db.load("sessions.sql");
    db.enrich();
    // The next ingestion appends to the session and writes its start row again.
    db.exec(
        "INSERT INTO claude_conversations (session_id, message_uuid, ts, role, model, input_tokens, "
        "output_tokens, agent_source) VALUES ('conv-only', 'c3', '2026-03-04 09:10:00+00', 'assistant', "
        "'claude-sonnet-4-5', 1000, 0, 'claude_code')");
    // This row lands beside the summary that the first pass left for the same session; the next
    // pass has to merge the two into one.
    db.exec(
        "INSERT INTO claude_sessions (session_id, event_type, ts, agent_source) "
        "VALUES ('conv-only', 'start', '2026-03-04 09:00:00+00', 'claude_code')");
    db.enrich();
    auto r = db.rows(
        "SELECT duration_secs, message_count, round(total_cost_usd, 9) FROM claude_sessions "
        "WHERE session_id = 'conv-only'");
    // From 09:00 to 09:10 is 600 seconds. The new message adds 1,000 x 0.000003 to the earlier
    // 0.0045, which makes 0.0075. The single expected row also shows that the second start row
    // left no duplicate.
    EXPECT_EQ(r.rows, (Rows{{600, 3, 0.0075}}));
}

// Every object the pass owns, read in a stable order.
std::map<std::string, std::string> derived_state(Db& db) {
    // SecondPassChangesNothing compares just what is named here, so a new view has to be added to
    // be covered.
    const char* objects[] = {
        "model_prices",          "claude_sessions",   "user_directory",        "v_session_gaps",
        "v_session_tool_phases", "v_api_requests",    "v_api_request_retries", "v_session_quality",
        "v_file_access_stats",   "v_duplicate_reads", "v_repeated_searches",   "v_command_reuse",
        "v_error_retries",       "v_tool_misuse",     "v_post_edit_rereads",   "v_missing_tools",
        "v_model_routing",       "v_verbose_output",  "v_goal_streaks",
    };
    std::map<std::string, std::string> out;
    // Ordering by all columns makes the text depend on the content alone; without it, two equal
    // tables could be read in different orders and seem changed.
    for (const char* name : objects)
        out[name] = db.rows(std::string("SELECT * FROM ") + name + " ORDER BY ALL").serialize();
    // Included because the pass also writes to this table: the normalized model, the cost and the
    // price version.
    out["claude_conversations"] = db.rows("SELECT * FROM claude_conversations ORDER BY ALL").serialize();
    return out;
}

TEST(EnrichmentPass, SecondPassChangesNothing) {
    Db db;
    // Several data sets are loaded together so that the views have rows to compare; two empty
    // results would be equal whatever the pass did.
    for (const char* f : {"sessions.sql", "cost_cases.sql", "views.sql", "goal_streaks.sql"}) db.load(f);
    db.exec(
        "INSERT INTO claude_api_errors (session_id, ts, message_uuid, cause_code, retry_attempt) VALUES "
        "('cost', '2026-03-01 10:00:00.5+00', 'err-1', 'overloaded', 1)");
    // Gives each assistant message a request of its own, so the error inserted above can be
    // matched to one.
    db.exec("UPDATE claude_conversations SET request_id = message_uuid WHERE role = 'assistant'");
    db.enrich();
    auto first = derived_state(db);
    db.enrich();
    auto second = derived_state(db);
    // Compares object by object, so a failure names the table or view that changed.
    for (const auto& [name, text] : first) EXPECT_EQ(text, second[name]) << name;
    // Makes sure the retry view really held a match: one error, counted once even after two
    // passes.
    EXPECT_EQ(db.value("SELECT retry_count FROM v_api_request_retries WHERE request_id = 'fast-opus'"), 1);
}

// The price table, the added columns and the plain views are made once; a later pass rebuilds
// only what the data gives, and makes again whichever of the fixed objects has gone.
TEST(EnrichmentPass, LaterPassesSkipTheFixedStepsUntilOneOfTheirObjectsIsGone) {
    Db db;
    db.load("sessions.sql");
    // Makes the fixed objects before the capture below starts, so the log lines of this first pass
    // are not mistaken for those of the second.
    db.enrich();
    {
        qm::log::Capture logs("trace");
        db.exec(
            "INSERT INTO claude_conversations (session_id, message_uuid, ts, msg_type, role, model, "
            "output_tokens, project_path, user_id, user_email, team_name, org_name) VALUES ('late', 'late-1', "
            "'2026-03-05 00:00:00+00', 'assistant', 'assistant', 'claude-sonnet-4-5', 1000, '/w', 'u', 'e', "
            "'t', 'o')");
        db.enrich();
        // The timing line is written when the price step runs, so its absence shows that the step
        // was skipped.
        EXPECT_FALSE(logs.contains("[timing] ensure_model_prices"));
        // Skipping the fixed steps must not skip new data: 1,000 output tokens x 0.000015 = 0.015,
        // priced from the table already there.
        EXPECT_NEAR(db.value("SELECT total_cost_usd FROM claude_sessions WHERE session_id = 'late'").get<double>(),
                    0.015, 1e-12);
    }
    // Takes away one thing at a time: a view, the price table, an added column and the rows of
    // _ingest_meta. The database is shared by the four rounds, so each round starts from what the
    // one before it repaired.
    for (const char* gone :
         {"DROP VIEW v_tool_misuse", "DROP TABLE model_prices",
          "ALTER TABLE claude_conversations DROP COLUMN cost_price_version", "DELETE FROM _ingest_meta"}) {
        SCOPED_TRACE(gone);
        db.exec(gone);
        db.enrich();
        // These checks run after each removal, whichever object was taken, so a repair that loses
        // one of the others is noticed too.
        EXPECT_EQ(db.value("SELECT count(*) FROM duckdb_views() WHERE view_name = 'v_tool_misuse'"), 1);
        EXPECT_EQ(db.value("SELECT count(*) FROM model_prices"), 135);
        // A column that was dropped comes back empty, so zero NULLs means that the rows were
        // priced again as well.
        EXPECT_EQ(db.value("SELECT count(*) FROM claude_conversations WHERE cost_price_version IS NULL"), 0);
    }
}

TEST(EnrichmentPass, EmptyDatabaseStillGetsPricesAndADirectory) {
    // Must exist before the pass runs, since the checks below look for lines written during it.
    qm::log::Capture logs("trace");
    // Without the schema, the steps that read conversations or sessions find no tables. They log
    // their failure and the pass goes on to the next step.
    Db db(/*with_schema=*/false);
    db.enrich();
    EXPECT_EQ(db.value("SELECT count(*) FROM model_prices"), 135);
    // With no data to draw users from, the directory falls back to one fixed local row, so queries
    // on it still find a table.
    EXPECT_EQ(db.rows("SELECT * FROM user_directory").rows, (Rows{{"local", "local", "default", "user", "", ""}}));
    for (const char* line :
         {"Failed to enrich sessions (tables may not exist yet)",
          "Failed to create user_directory from data, creating minimal", "Failed to denormalize costs",
          "Failed to create analytical VIEW", "Failed to create v_file_access_stats", "Failed building v_goal_streaks",
          "[timing] ensure_model_prices", "[timing] create_goal_streaks"}) {
        EXPECT_TRUE(logs.contains(line)) << line;
    }
    // The price table and the fallback directory need no ingested data, so these two steps must
    // succeed even here.
    EXPECT_FALSE(logs.contains("Failed to create model_prices table"));
    EXPECT_FALSE(logs.contains("Failed to create fallback user_directory"));
}

TEST(EnrichmentPass, OlderConversationTablesGetTheCostColumns) {
    Db db(/*with_schema=*/false);
    // Has no columns for the normalized model, the cost or the price version; the pass must add
    // them before it can store a price. The values inserted below follow this column order.
    db.exec(
        "CREATE TABLE claude_conversations (session_id VARCHAR, message_uuid VARCHAR, ts TIMESTAMPTZ, "
        "role VARCHAR, model VARCHAR, input_tokens BIGINT, output_tokens BIGINT, cache_read_tokens BIGINT, "
        "cache_write_tokens BIGINT, service_tier VARCHAR, agent_source VARCHAR)");
    db.exec(
        "CREATE TABLE _codex_usage_events (event_key VARCHAR, session_id VARCHAR, conversation_uuid VARCHAR, "
        "ts TIMESTAMPTZ, model VARCHAR, input_tokens BIGINT, cached_input_tokens BIGINT, output_tokens BIGINT, "
        "reasoning_output_tokens BIGINT, total_tokens BIGINT, service_tier VARCHAR)");
    db.exec(
        "INSERT INTO claude_conversations VALUES ('old', 'o1', '2026-03-05 00:00:00+00', 'assistant', "
        "'claude-opus-4-6', 0, 1000, 0, 0, 'fast', 'claude_code')");
    db.enrich();
    // The row's 1,000 output tokens in the fast tier cost 0.00015 each, the same 0.15 that a table
    // with the full schema gives.
    EXPECT_NEAR(db.value("SELECT estimated_cost_usd FROM claude_conversations").get<double>(), 0.15, 1e-12);
}

}  // namespace
