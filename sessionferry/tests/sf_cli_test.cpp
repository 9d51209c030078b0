// The built program end to end, with HOME in a temporary folder holding the fixture tree.
#include "sessionferry/src/state.hpp"
#include "sf_support.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include <gtest/gtest.h>

namespace {

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

std::string duckdb(const std::string& sql) {
    auto r = qm::child_process::run({(sf::tools_dir() / "duckdb").string(), "-csv", "-noheader", "-c", sql});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().message);
    auto out = r ? r->stdout_text : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::uint64_t delivered_total() {
    return sf::delivered_counts()["total"].get<std::uint64_t>();
}

}  // namespace

TEST(Cli, HelpUsageAndGlobalOptions) {
    sf::TempHome home;
    auto none = sf::run_sf({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_TRUE(has(none.stderr_text, "Claude Code data collector for Quillmarsh"));
    EXPECT_EQ(sf::run_sf({"--help"}).exit_code, 0);
    EXPECT_EQ(sf::run_sf({"help", "export"}).exit_code, 0);
    EXPECT_EQ(sf::run_sf({"--dry-run"}).exit_code, 2);
    EXPECT_EQ(sf::run_sf({"provision"}).exit_code, 2);
    auto export_help = sf::run_sf({"export", "--help"});
    EXPECT_TRUE(has(export_help.stdout_text, "v_session_gaps, v_session_tool_phases"));
    // Subcommand help names the program and the options that go with every subcommand.
    auto backfill_help = sf::run_sf({"backfill", "--help"});
    EXPECT_TRUE(has(backfill_help.stdout_text, "Usage: sessionferry backfill [OPTIONS]"));
    EXPECT_TRUE(has(backfill_help.stdout_text, "  --config <CONFIG>"));
    EXPECT_TRUE(has(sf::run_sf({"provision", "--help"}).stdout_text, "env:NAME"));
    auto version = sf::run_sf({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.stdout_text.starts_with("sessionferry ")) << version.stdout_text;
    for (auto args : std::vector<std::vector<std::string>>{{"bakfill"}, {"--config", "x.toml", "wach", "--force"}}) {
        auto typo = sf::run_sf(args);
        EXPECT_EQ(typo.exit_code, 2);
        EXPECT_TRUE(has(typo.stderr_text, "unrecognized subcommand '" + args[args.size() > 1 ? 2 : 0] + "'"))
            << typo.stderr_text;
    }
    for (auto args : std::vector<std::vector<std::string>>{{"status", "--config", "./missing.toml"},
                                                           {"--config", "./missing.toml", "status"},
                                                           {"status", "--dry-run"}}) {
        auto r = sf::run_sf(args);
        EXPECT_EQ(r.exit_code, 0) << args[0] << r.stderr_text;
        EXPECT_TRUE(has(r.stdout_text, "  Hooks port: 9876"));
        EXPECT_TRUE(has(r.stdout_text, "  Claude dir: " + (home.path() / ".claude").string()));
        EXPECT_TRUE(has(r.stdout_text, "Dry run mode — data will be parsed but not sent to Quillmarsh"));
    }
    auto later = sf::run_sf({"watch"});  // the token check comes before any watching
    EXPECT_EQ(later.exit_code, 1);
    EXPECT_TRUE(has(later.stderr_text, "No ingestion tokens configured."));
    auto log = home.path() / ".sessionferry/logs/sessionferry.log";
    EXPECT_TRUE(has(sf::read_file(log), "Logging to " + log.string()));
    EXPECT_TRUE(has(later.stdout_text, "Logging to "));
    sf::run_sf({"status"});  // other subcommands leave the log file alone
    EXPECT_FALSE(has(sf::read_file(log), "Dry run mode"));
}

TEST(Cli, DryRunBackfillReportsAndLeavesStateAlone) {
    sf::TempHome home(true);
    auto r = sf::run_sf({"--dry-run", "backfill"});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.stdout_text, "━━━ sessionferry backfill ━━━"));
    EXPECT_TRUE(has(r.stdout_text, "  Scanning " + (home.path() / ".claude").string() + "..."));
    EXPECT_TRUE(has(r.stdout_text, "Starting backfill from"));
    EXPECT_TRUE(has(r.stdout_text, "  ✓ claude.conversations\n"));
    EXPECT_TRUE(has(r.stdout_text, "    Records:  " + std::to_string(delivered_total()) + "\n"));
    EXPECT_TRUE(has(r.stdout_text, "    Batches:  11\n"));
    EXPECT_FALSE(std::filesystem::exists(home.state()));

    // With a state file in place the dry run leaves it byte for byte.
    auto real = sf::run_sf({"backfill", "--dry-run", "--topic", "claude.prompts", "--force"});
    EXPECT_TRUE(has(real.stdout_text, "Force mode:"));
    sessionferry::state::BackfillState s;
    s.set_offset("claude.prompts", "/x", 1);
    ASSERT_TRUE(s.save(home.state()));
    auto before = sf::read_file(home.state());
    EXPECT_EQ(sf::run_sf({"backfill", "--dry-run"}).exit_code, 0);
    EXPECT_EQ(sf::read_file(home.state()), before);
}

TEST(Cli, ExportWritesParquetManifestAndAnalytics) {
    sf::TempHome home(true);
    auto out = home.path() / "out";
    auto r = sf::run_sf({"export", "--output", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_TRUE(has(r.stdout_text, "  ✓ 3 analytical tables materialized"));
    EXPECT_FALSE(std::filesystem::exists(out / "_analytic.sql"));
    EXPECT_FALSE(std::filesystem::exists(home.state()));

    auto expected = nlohmann::json::parse(sf::read_file(sf::expected_counts()));
    for (auto& [topic, n] : expected["topics"].items()) {
        std::string table = topic;
        std::replace(table.begin(), table.end(), '.', '_');
        EXPECT_EQ(duckdb("SELECT count(*) FROM '" + (out / (table + ".parquet")).string() + "'"),
                  std::to_string(n.get<int>()))
            << table;
    }
    auto fe = (out / "claude_file_edits.parquet").string();
    EXPECT_EQ(duckdb("SELECT column_type FROM (DESCRIBE SELECT * FROM '" + fe +
                     "') WHERE column_name IN ('ts','version') ORDER BY column_name"),
              "TIMESTAMP\nINTEGER");
    EXPECT_EQ(duckdb("SELECT DISTINCT compression FROM parquet_metadata('" + fe + "')"), "ZSTD");
    EXPECT_EQ(
        duckdb("SELECT count(*) FROM '" + (out / "v_session_gaps.parquet").string() + "' WHERE gap_type = 'think'"),
        "2");
    EXPECT_EQ(duckdb("SELECT team_name, message_count FROM '" + (out / "claude_sessions.parquet").string() + "'"),
              "proj,9");  // the sub-agent's lines count for its parent session

    auto manifest = nlohmann::json::parse(sf::read_file(out / "manifest.json"));
    EXPECT_EQ(manifest["format"], "parquet");
    auto tables = manifest["tables"].get<std::vector<std::string>>();
    ASSERT_EQ(tables.size(), 16u);
    EXPECT_EQ(tables.front(), "claude_activity");
    EXPECT_EQ(std::vector<std::string>(tables.end() - 5, tables.end()),
              (std::vector<std::string>{"v_session_gaps", "v_session_tool_phases", "v_session_quality",
                                        "user_directory", "model_prices"}));
    EXPECT_TRUE(manifest["generated"].get<std::string>().ends_with("+00:00"));

    // A second backfill after the export still sends everything.
    auto again = sf::run_sf({"--dry-run", "backfill"});
    EXPECT_TRUE(has(again.stdout_text, "    Records:  " + std::to_string(delivered_total()) + "\n"));
}

TEST(Cli, ExportWithoutAnalytics) {
    sf::TempHome home(true);
    auto out = home.path() / "skip";
    auto skip = sf::run_sf({"export", "--output", out.string(), "--skip-analytics"});
    ASSERT_EQ(skip.exit_code, 0);
    EXPECT_FALSE(has(skip.stdout_text, "Materializing"));
    EXPECT_EQ(nlohmann::json::parse(sf::read_file(out / "manifest.json"))["tables"].size(), 11u);

    // The analytical tables need no duckdb program on PATH.
    std::string no_tools = "/usr/bin:/bin";
    auto bare = sf::run_sf({"export", "--output", (home.path() / "nodb").string()}, &no_tools);
    EXPECT_EQ(bare.exit_code, 0);
    EXPECT_TRUE(has(bare.stdout_text, "  ✓ 3 analytical tables materialized"));
    EXPECT_EQ(nlohmann::json::parse(sf::read_file(home.path() / "nodb" / "manifest.json"))["tables"].size(), 16u);
}

TEST(Cli, HeldStateLockFailsBackfill) {
    sf::TempHome home(true);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto held = sessionferry::state::StateLock::lock(home.state());
        (void)::write(ready[1], held ? "y" : "n", 1);
        for (;;) ::pause();  // holds the lock until it is killed
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto r = sf::run_sf({"--dry-run", "backfill"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has(
        r.stderr_text,
        "Error: Another sessionferry process is running (state lock held). Stop it first or wait for it to finish."));
}

TEST(Cli, StatusListsTrackedTopics) {
    sf::TempHome home;
    EXPECT_TRUE(has(sf::run_sf({"status"}).stdout_text, "Backfill State:\n  Topics tracked: 0\n\nConfig:\n"));
    sessionferry::state::BackfillState s;
    s.set_offset("claude.prompts", "/a", 1048576);
    s.set_offset("claude.prompts", "/b", 524288);
    ASSERT_TRUE(s.save(home.state()));
    auto r = sf::run_sf({"status"});
    EXPECT_TRUE(has(r.stdout_text, "  Topics tracked: 1\n  claude.prompts — 2 files, 1.5 MB, complete: false\n"))
        << r.stdout_text;
}

TEST(Cli, BadHooksPortStopsStatus) {
    sf::TempHome home;
    sf::write_file(home.path() / ".sessionferry/config.toml", "[collector]\nhooks_port = 70000\n");
    auto r = sf::run_sf({"status"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.stderr_text.starts_with("Error: Invalid configuration in " +
                                          (home.path() / ".sessionferry/config.toml").string() + ": "))
        << r.stderr_text;
    EXPECT_TRUE(has(r.stderr_text, "hooks_port"));
    auto cleanup = sf::run_sf({"cleanup", "--all"});  // reads no configuration
    EXPECT_EQ(cleanup.exit_code, 0) << cleanup.stderr_text;
}
