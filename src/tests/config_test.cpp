/*
 * Checks how configuration text becomes settings, how environment variables choose the data folder
 * and database path, and what is logged about a bad file. Strings go straight to the parser in the
 * first test, while the loading tests write config.toml into a temporary folder and point the data
 * variable at it. The two levels answer bad input differently: the parser returns an error, the
 * loader falls back to local mode. Environment variables are shared by the whole process, so they
 * are set through scoped guards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/logging.hpp"
#include "common/testing/scoped.hpp"
#include "src/config.hpp"

namespace fs = std::filesystem;

namespace {

using EnvGuard = qm::testing::ScopedEnv;

}  // namespace

TEST(Config, ParsesOrFallsBackToTheWholeDefault) {
    struct Case {
        const char* toml;
        bool parses;
        const char* claude;
        std::uint64_t interval;
        bool server;
    };
    // Rows that must not parse carry filler in the other columns, which is never compared. A fault
    // anywhere rejects the whole text: the row with claude_dir "/x" fails because its server table
    // has no url. Unknown keys and tables are accepted, but 300.0 is not taken as an integer.
    const Case cases[] = {
        {"", true, "~/.claude", 300, false},
        {"[local]\nauto_sync_interval = 0\n", true, "~/.claude", 0, false},
        {"[local]\nauto_sync_interval = 10\nextra = 1\n[other]\nx=1\n", true, "~/.claude", 10, false},
        {"[local]\nauto_sync_interval = -5\n", false, "", 0, false},
        {"[local]\nauto_sync_interval = \"300\"\n", false, "", 0, false},
        {"[local]\nauto_sync_interval = 300.0\n", false, "", 0, false},
        {"[server]\nurl = \"https://team\"\n", true, "~/.claude", 300, true},
        {"[local]\nclaude_dir = \"/x\"\n[server]\ncatalog = \"c\"\n", false, "", 0, false},
        {"local = { claude_dir = \"/inline\" }\n", true, "/inline", 300, false},
        {"local = 3\n", false, "", 0, false},
        {"[local]\nclaude_dir = \"/a\"\nclaude_dir = \"/b\"\n", false, "", 0, false},
        {"[local\n", false, "", 0, false},
    };
    for (const auto& c : cases) {
        auto cfg = config::parse_config(c.toml);
        ASSERT_EQ(cfg.has_value(), c.parses) << c.toml;
        if (!cfg) continue;
        EXPECT_EQ(cfg->local.claude_dir, c.claude) << c.toml;
        EXPECT_EQ(cfg->local.codex_dir, "~/.codex");
        EXPECT_EQ(cfg->local.auto_sync_interval, c.interval) << c.toml;
        EXPECT_EQ(cfg->server.has_value(), c.server) << c.toml;
        if (cfg->server) {
            // The server row that parses gives only a url, so this value is the default catalog.
            EXPECT_EQ(cfg->server->catalog, "tallyglass__stream");
        }
    }
}

TEST(Config, DataDirAndLoadFromIt) {
    qm::testing::TempDir tmp("qm-config");
    const fs::path& dir = tmp.path();
    EnvGuard data("QUILLMARSH_DATA_DIR", dir.c_str());
    EXPECT_EQ(config::data_dir(), dir.string());
    EXPECT_STREQ(config::load_config().mode(), "local");  // no file
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded. The next write truncates it, so the texts do not add up.
    std::ofstream(dir / "config.toml") << "[server]\nurl = \"https://x\"\n";
    EXPECT_STREQ(config::load_config().mode(), "server");
    std::ofstream(dir / "config.toml") << "[server]\nurl = \"https://x\"\n\xff\n";
    EXPECT_STREQ(config::load_config().mode(), "local");  // not UTF-8
    {
        // The byte 0xff cannot occur in UTF-8, so this value is passed over and the folder is
        // derived from HOME.
        EnvGuard bad("QUILLMARSH_DATA_DIR", "/tmp/\xff");
        EnvGuard home("HOME", "/home/someone");
        EXPECT_EQ(config::data_dir(), "/home/someone/.quillmarsh");
    }
}

TEST(Config, AnInvalidFileIsReportedAndIgnored) {
    qm::testing::TempDir tmp("qm-config");
    EnvGuard data("QUILLMARSH_DATA_DIR", tmp.path().c_str());
    const std::string file = (tmp.path() / "config.toml").string();
    struct Case {
        const char* toml;
        const char* says;
    } cases[] = {
        {"[local]\nauto_sync_interval = \"300\"\n", "for key `local.auto_sync_interval`"},
        {"[server]\ncatalog = \"c\"\n", "missing field `url` for key `server`"},
        {"[local\n", "TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        std::ofstream(file) << c.toml;
        // A new capture for each case keeps the count below to the lines of a single load.
        qm::log::Capture cap("quillmarsh_desktop=warn");
        EXPECT_STREQ(config::load_config().mode(), "local") << c.toml;
        // This must stop the test on failure, since the messages below read the first line.
        ASSERT_EQ(cap.lines().size(), 1u) << c.toml;
        EXPECT_TRUE(cap.contains(file)) << cap.lines()[0];
        EXPECT_TRUE(cap.contains(c.says)) << cap.lines()[0];
    }
    // The loop leaves its last broken file behind, which would be reported again.
    fs::remove(file);
    qm::log::Capture cap("quillmarsh_desktop=warn");
    config::load_config();
    EXPECT_TRUE(cap.lines().empty());  // a missing file is the ordinary case
}

TEST(Config, TildeExpansion) {
    EnvGuard home("HOME", "/home/u");
    EXPECT_EQ(config::configured_folder("~"), "/home/u");
    EXPECT_EQ(config::configured_folder("~/.claude"), "/home/u/.claude");
    // Only a lone tilde or a leading "~/" stands for HOME; another user's name or a tilde further
    // in is left as it is.
    EXPECT_EQ(config::configured_folder("~other/x"), "~other/x");
    EXPECT_EQ(config::configured_folder("/a/~/b"), "/a/~/b");
}

TEST(Config, FilesJoinTheDataDirectory) {
    EnvGuard data("QUILLMARSH_DATA_DIR", "");
    EnvGuard dbp("DUCKDB_PATH", nullptr);
    EXPECT_EQ(config::data_dir(), "");  // used unchanged, even empty
    EXPECT_EQ(config::database_path(), "quillmarsh.duckdb");
    // Guards end in reverse order, so this one is undone before the earlier guard on the same
    // variable. The trailing slash must not be doubled in the joined path.
    EnvGuard data2("QUILLMARSH_DATA_DIR", "/d/");
    EXPECT_EQ(config::database_path(), "/d/quillmarsh.duckdb");
    EnvGuard dbp2("DUCKDB_PATH", "/elsewhere/x.duckdb");
    EXPECT_EQ(config::database_path(), "/elsewhere/x.duckdb");
}
