// The worker's start-up decision about the enrichment pass, across restarts of qm-harness.
#include <gtest/gtest.h>

#include <unistd.h>
#include "common/testing/scoped.hpp"
#include "common/testing/shell.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Every test gets its own temporary directory, which serves as HOME and as the data directory of
// each run. The database therefore carries over from one harness run to the next within a test,
// but not between tests.
class EnrichmentRestart : public ::testing::Test {
   protected:
    void SetUp() override {
        fs::copy(fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures/claude", root_ / "claude",
                 fs::copy_options::recursive);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the first harness run can read it.
        std::ofstream(root_ / "config.toml") << "[local]\nclaude_dir = \"" << (root_ / "claude").string()
                                             << "\"\ncodex_dir = \"" << (root_ / "no-codex").string() << "\"\n";
    }
    // Standard output and error of one qm-harness run in the sandbox.
    std::string harness(const std::string& args) {
        // args goes into the command unquoted, so callers do their own shell quoting. With 2>&1
        // the log lines are found whichever stream carries them.
        std::string cmd = "HOME='" + root_.string() + "' QUILLMARSH_DATA_DIR='" + root_.string() +
                          "' QUILLMARSH_LOG=quillmarsh_desktop::db=info '" + QM_BUILD_DIR + "/qm-harness' " + args +
                          " 2>&1";
        return qm::testing::run_shell(cmd).out;
    }
    std::string start_up() { return harness("invoke bootstrap_progress"); }
    std::string sql(const std::string& text) {
        // The statement sits inside double quotes in the shell, so it may hold single-quoted SQL
        // strings but no double quotes, dollar signs or backticks.
        return harness("engine '" + (root_ / "quillmarsh.duckdb").string() + "' \"" + text + "\"");
    }

    // Must stay declared before root_, which is initialised from its path.
    qm::testing::TempDir tmp_{"qm-enrich-restart"};

    fs::path root_ = tmp_.path();
};

TEST_F(EnrichmentRestart, SkipsWhenCurrentAndForcesWhenAVersionIsMissing) {
    auto first = start_up();
    EXPECT_NE(first.find("[timing] run_enrichment"), std::string::npos) << first;

    auto second = start_up();
    EXPECT_NE(second.find("[timing] enrichment skipped — no new data"), std::string::npos) << second;
    EXPECT_EQ(second.find("[timing] run_enrichment"), std::string::npos) << second;

    // The update and both counts share this condition, so they look at the same set of rows.
    const std::string priced = "role = 'assistant' AND model IS NOT NULL";
    // Clears the version of exactly one row, the one with the lowest rowid. The count of 1 below
    // proves that the second pass had left no other gap, so this single row is what the third
    // start reacts to.
    sql("UPDATE claude_conversations SET cost_price_version = NULL WHERE rowid = "
        "(SELECT min(rowid) FROM claude_conversations WHERE " +
        priced + ")");
    EXPECT_EQ(sql("SELECT count(*) FROM claude_conversations WHERE " + priced + " AND cost_price_version IS NULL"),
              "1\n");

    // Nothing new was ingested since the second start, which skipped, so only the cleared version
    // can force the pass. The count of 0 afterwards shows that the pass filled it in again.
    auto third = start_up();
    EXPECT_NE(third.find("[timing] enrichment forced — derived state missing/stale (post-upgrade)"), std::string::npos)
        << third;
    EXPECT_EQ(sql("SELECT count(*) FROM claude_conversations WHERE " + priced + " AND cost_price_version IS NULL"),
              "0\n");
}

}  // namespace
