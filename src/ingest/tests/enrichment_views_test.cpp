/*
 * Checks the views over sessions, tool calls and model costs against the rows of views.sql:
 * pauses, tool phases, quality scores, shell misuse, missing tools and comparison prices. Each
 * test starts from its own loaded and enriched database, so one may insert or delete rows without
 * affecting the others. Most cases are told apart by their session id in the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ingest/tests/enrichment_test_db.hpp"

namespace {

using enrichment_test::Db;

class EnrichmentViews : public ::testing::Test {
   protected:
    void SetUp() override {
        db.load("views.sql");
        db.enrich();
    }
    Db db;
};

// The type is chosen from the exact pause and not from the rounded seconds. A pause of 299.9 shows
// as 300 but is still "think", while exactly 300 is already "break". The upper limit works the
// same way: exactly 86400 counts as "extended".
TEST_F(EnrichmentViews, GapTypesFollowThePauseLength) {
    auto r = db.rows("SELECT session_id, gap_secs, gap_type FROM v_session_gaps ORDER BY session_id");
    std::vector<std::vector<nlohmann::json>> expected = {
        {"gap-10", 10, "think"},
        {"gap-299.9", 300, "think"},
        {"gap-300", 300, "break"},
        {"gap-86400", 86400, "extended"},
    };
    EXPECT_EQ(r.rows, expected);
}

// Only neighbouring calls of the same phase are merged. Research that resumes after an
// implementation call opens phase 3; grouping by name alone would give one research row with 3
// calls. In phase 1 two calls touch one file, so files are counted once.
TEST_F(EnrichmentViews, ToolPhasesFormIslands) {
    auto r = db.rows(
        "SELECT phase_order, phase_name, tool_count, files_touched FROM v_session_tool_phases "
        "WHERE session_id = 'islands' ORDER BY phase_order");
    std::vector<std::vector<nlohmann::json>> expected = {
        {1, "research", 2, 1},
        {2, "implementation", 1, 1},
        {3, "research", 1, 1},
    };
    EXPECT_EQ(r.rows, expected);
}

// Each session must give a single phase, since a second one would add a row and break the
// comparison. The rows are sorted by session id, so their order here says nothing about the order
// of the rules.
TEST_F(EnrichmentViews, PhaseRulesApplyInOrder) {
    auto r = db.rows(
        "SELECT session_id, phase_name FROM v_session_tool_phases "
        "WHERE session_id LIKE 'rule-%' ORDER BY session_id");
    std::vector<std::vector<nlohmann::json>> expected = {
        {"rule-ask", "requirements"}, {"rule-bash", "implementation"},  {"rule-cargo-test", "testing"},
        {"rule-commit", "commit"},    {"rule-commit-tests", "testing"}, {"rule-lint", "verification"},
        {"rule-other", "research"},   {"rule-spec-path", "testing"},
    };
    EXPECT_EQ(r.rows, expected);
}

TEST_F(EnrichmentViews, SystematicScoreWeighsPhasesPlansAndTasks) {
    auto r = db.rows(
        "SELECT phases_completed, has_design, has_testing, has_commit, test_file_ratio, has_plan, "
        "tasks_completed, systematic_score FROM v_session_quality WHERE session_id = 'systematic'");
    // Stops the test here when the row is absent, before rows[0] would index an empty result.
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& row = r.rows[0];
    EXPECT_EQ(row[0], 3);
    EXPECT_EQ(row[1], true);
    EXPECT_EQ(row[2], true);
    EXPECT_EQ(row[3], false);
    EXPECT_DOUBLE_EQ(row[4].get<double>(), 1.0);
    EXPECT_EQ(row[5], true);
    EXPECT_EQ(row[6], 1);
    // 0.25 design + 0.25 testing + 0.20 x 3/6 phases + 0.10 test files + 0.10 plan + 0.10 task
    EXPECT_NEAR(row[7].get<double>(), 0.90, 1e-9);

    // Without tool calls the phase flags are unknown and nothing scores.
    auto quiet = db.rows(
        "SELECT has_research, phases_completed, systematic_score FROM v_session_quality "
        "WHERE session_id = 'gap-10'");
    ASSERT_EQ(quiet.rows.size(), 1u);
    // Null keeps "no tool calls to judge by" apart from false, while the count and the score still
    // come back as plain zeros.
    EXPECT_TRUE(quiet.rows[0][0].is_null());
    EXPECT_EQ(quiet.rows[0][1], 0);
    EXPECT_DOUBLE_EQ(quiet.rows[0][2].get<double>(), 0.0);
}

// A single space decides between the first two cases: "cat " is matched as a read, and "cat<<" as
// a write. Leading blanks don't hide the grep, and a command with no known replacement is still
// listed, as "Unknown".
TEST_F(EnrichmentViews, ShellCommandsAndMissingTools) {
    auto misuse = db.rows(
        "SELECT tool_input_command, recommended_tool FROM v_tool_misuse WHERE session_id = 'shell' "
        "ORDER BY ts");
    std::vector<std::vector<nlohmann::json>> expected_misuse = {
        {"cat <<EOF > notes.txt", "Read"},
        {"cat<<EOF > notes.txt", "Write"},
        {"  grep -rn main src", "Grep"},
        {"rgx --fast", "Unknown"},
    };
    EXPECT_EQ(misuse.rows, expected_misuse);

    // This query has no session filter, so it covers the whole fixture: rgx and cc must be the
    // only missing tools in it.
    auto missing = db.rows("SELECT attempted_tool FROM v_missing_tools ORDER BY ts");
    std::vector<std::vector<nlohmann::json>> expected_missing = {{"rgx"}, {"cc"}};
    EXPECT_EQ(missing.rows, expected_missing);
}

// The row is inserted after the enrichment pass and still appears, so the view works out its costs
// when it is read. The same holds for the price rows deleted further down.
TEST_F(EnrichmentViews, ModelRoutingCostsZeroWithoutComparisonPrices) {
    db.exec(
        "INSERT INTO claude_conversations (session_id, message_uuid, ts, role, model, input_tokens, output_tokens) "
        "VALUES ('route', 'rt1', '2026-03-02 13:00:00+00', 'assistant', 'claude-opus-4-6', 1000, 1000)");
    auto r = db.rows("SELECT complexity, sonnet_cost, haiku_cost FROM v_model_routing WHERE session_id = 'route'");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], "moderate");
    // 0.003 + 0.015 = 0.018 for the first model and 0.001 + 0.005 = 0.006 for the second.
    EXPECT_NEAR(r.rows[0][1].get<double>(), 1000 * 0.000003 + 1000 * 0.000015, 1e-12);
    EXPECT_NEAR(r.rows[0][2].get<double>(), 1000 * 0.000001 + 1000 * 0.000005, 1e-12);

    // The request must keep its row when the comparison prices are gone. Its costs must be 0 and
    // not null, because get<double>() throws on a null.
    db.exec("DELETE FROM model_prices WHERE model IN ('claude-sonnet-4-6', 'claude-haiku-4-5')");
    r = db.rows("SELECT sonnet_cost, haiku_cost FROM v_model_routing WHERE session_id = 'route'");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0].get<double>(), 0.0);
    EXPECT_EQ(r.rows[0][1].get<double>(), 0.0);
}

}  // namespace
