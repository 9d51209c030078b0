// The data-directory guard, the reset it protects, and the shell's own commands on it.
#include <gtest/gtest.h>

#include <fstream>

#include "common/logging.hpp"
#include "common/testing/scoped.hpp"
#include "src/commands/registry.hpp"
#include "src/shell/data_dir_guard.hpp"

namespace {

namespace fs = std::filesystem;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

// Exercises the choice and care of the data directory through HOME and QUILLMARSH_DATA_DIR, which
// are set per scope and take effect on the next call. The guard tests call config directly; the
// reset test goes through the command that leaves an empty marker file, then through
// apply_pending_db_reset, which does the deleting. The opener tests put a script ahead of the real
// xdg-open in PATH and read back what it was given. Environment and working directory belong to
// the whole process, so these tests must not run side by side within one.
constexpr const char* kProtected = "Refusing to operate: data_dir resolves to a protected location";
constexpr const char* kForeign = "Refusing to operate: data_dir does not look like a Quillmarsh directory";

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(DataDirGuard, RefusesRootHomeAndForeignFolders) {
    TempDir tmp("qm-guard");
    const fs::path home = tmp / "home";
    fs::create_directories(home / "sub");
    fs::create_symlink(home, tmp / "home-link");
    touch(tmp / "only-config" / "config.toml");
    fs::create_directories(tmp / "ours" / "views");
    ScopedEnv home_env("HOME", home.string());
    struct Case {
        std::string data_dir;
        const char* error;  // empty: accepted
    };
    // Paths are judged after links and dots are resolved: /tmp/.. becomes /, and both home-link
    // and home/sub/.. become home. An accepted folder needs a sign of ours, here config.toml alone
    // or a views folder alone; new/deeper has neither.
    const Case cases[] = {
        {"/", kProtected},
        {"/tmp/..", kProtected},
        {home.string(), kProtected},
        {(tmp / "home-link").string(), kProtected},
        {(home / "sub" / "..").string(), kProtected},
        {(tmp / "new" / "deeper").string(), kForeign},
        {(tmp / "only-config").string(), ""},
        {(tmp / "ours").string(), ""},
    };
    for (const auto& c : cases) {
        ScopedEnv data_env("QUILLMARSH_DATA_DIR", c.data_dir);
        auto r = config::ensure_data_dir();
        // An empty string's first character is the terminator, so this is false for the accepted
        // cases.
        if (*c.error) {
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.data_dir;
        } else {
            ASSERT_TRUE(r) << c.data_dir << ": " << r.error();
            EXPECT_EQ(*r, fs::canonical(c.data_dir));
        }
    }
    EXPECT_TRUE(fs::is_directory(tmp / "new" / "deeper"));  // created before the refusal
}

TEST(DataDirGuard, EmptyHomeFallsBackToThePasswordDatabase) {
    ScopedEnv home_env("HOME", "");
    const char* pw_home = "/root";
    // The folder under test has to be the running account's own home, so accounts other than root
    // skip.
    if (!fs::is_directory(pw_home) || ::geteuid() != 0) GTEST_SKIP() << "needs the root account's home";
    ScopedEnv data_env("QUILLMARSH_DATA_DIR", pw_home);
    auto r = config::ensure_data_dir();
    EXPECT_EQ(r ? std::string("accepted") : r.error(), kProtected);
}

// A data directory with every kind of entry a reset meets.
class ResetFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        fs::create_directories(data() / "views");
        // The first two letters choose the place: outside/keep.txt starts with ou and lands beside
        // the data directory, while other.duckdb starts with ot and lands in it. The .old entry is
        // a folder with nested content, so the reset has to remove a whole tree.
        for (const char* f :
             {"quillmarsh.duckdb", "quillmarsh.duckdb.wal", "quillmarsh.duckdb.old/a/b.txt", "other.duckdb",
              "xquillmarsh.duckdb", ".quillmarsh.duckdb.corrupt-1700000000", "outside/keep.txt"})
            touch(f[0] == 'o' && f[1] == 'u' ? tmp_ / f : data() / f);
        fs::create_directory_symlink(tmp_ / "outside", data() / "quillmarsh.duckdb.lnk");
        touch(data() / "quillmarsh.duckdb.stuck");
        // Setting the immutable flag takes privilege and a file system that supports it. Where it
        // fails, stuck_ stays false and the checks on an undeletable file are left out.
        stuck_ =
            std::system(("chattr +i " + (data() / "quillmarsh.duckdb.stuck").string() + " 2>/dev/null").c_str()) == 0;
    }
    void TearDown() override {
        // The flag must come off before tmp_ is destroyed, or the file would keep the temporary
        // directory from being removed.
        if (stuck_) (void)std::system(("chattr -i " + (data() / "quillmarsh.duckdb.stuck").string()).c_str());
    }
    fs::path data() const { return tmp_ / "data"; }

    // Declared first because the two variables below build their values from it; members are
    // destroyed in reverse, so the environment is restored before the directory goes.
    TempDir tmp_{"qm-reset"};
    ScopedEnv data_env_{"QUILLMARSH_DATA_DIR", (tmp_ / "data").string()};
    ScopedEnv home_env_{"HOME", (tmp_ / "home").string()};
    bool stuck_ = false;
};

TEST_F(ResetFixture, RequestedTwiceThenAppliedDeletesOnlyDatabaseEntries) {
    commands::Context ctx;
    EXPECT_EQ(*commands::invoke("request_database_reset", nlohmann::json::object(), ctx), nlohmann::json(nullptr));
    EXPECT_EQ(*commands::invoke("request_database_reset", nlohmann::json::object(), ctx), nlohmann::json(nullptr));
    EXPECT_TRUE(fs::is_regular_file(data() / ".pending-db-reset"));
    EXPECT_EQ(fs::file_size(data() / ".pending-db-reset"), 0u);

    qm::log::install({"QM_TEST_LOG_UNSET", "quillmarsh_desktop=info", qm::log::Stream::stderr_stream, ""});
    ::testing::internal::CaptureStderr();
    config::apply_pending_db_reset(fs::canonical(data()));
    const std::string log = ::testing::internal::GetCapturedStderr();

    // symlink_status looks at the entry itself, so a link left behind would be seen even if its
    // target were gone.
    for (const char* gone : {"quillmarsh.duckdb", "quillmarsh.duckdb.wal", "quillmarsh.duckdb.old",
                             "quillmarsh.duckdb.lnk", ".pending-db-reset"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(data() / gone))) << gone;
    // A database entry's name begins with quillmarsh.duckdb: an x or a dot in front is enough to
    // keep it.
    for (const char* kept : {"other.duckdb", "xquillmarsh.duckdb", ".quillmarsh.duckdb.corrupt-1700000000", "views"})
        EXPECT_TRUE(fs::exists(data() / kept)) << kept;
    // The link went, not what it pointed at.
    EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt"));
    EXPECT_NE(log.find("Deleted DuckDB artifact"), std::string::npos);
    // An entry that cannot be deleted does not stop the others from going, and the log must not
    // name it as deleted.
    if (stuck_) {
        EXPECT_TRUE(fs::exists(data() / "quillmarsh.duckdb.stuck"));
        EXPECT_EQ(log.find("quillmarsh.duckdb.stuck"), std::string::npos) << log;
    }
}

TEST(ShellCommands, RefusedResetWritesNothing) {
    TempDir tmp("qm-reset-refused");
    ScopedEnv home_env("HOME", tmp.path().string());
    ScopedEnv data_env("QUILLMARSH_DATA_DIR", tmp.path().string());
    commands::Context ctx;
    auto r = commands::invoke("request_database_reset", nlohmann::json::object(), ctx);
    EXPECT_EQ(r ? std::string("accepted") : r.error(), kProtected);
    // A refusal leaves no marker file behind, so the folder is as empty as before.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(ShellCommands, DataDirAndStatus) {
    TempDir tmp("qm-shell-cmds");
    const fs::path dir = tmp / "a" / "b" / "c";
    ScopedEnv data_env("QUILLMARSH_DATA_DIR", dir.string());
    commands::Context ctx;
    EXPECT_EQ(*commands::invoke("get_data_dir", nlohmann::json::object(), ctx), nlohmann::json(dir.string()));
    EXPECT_TRUE(fs::is_directory(dir));
    ScopedEnv home_env("HOME", (tmp / "home").string());
    // The JSON library keeps object keys sorted, so the dump can be compared as exact text.
    EXPECT_EQ(commands::invoke("get_status", nlohmann::json::object(), ctx)->dump(),
              R"({"agent_folders":{"claude":")" + (tmp / "home/.claude").string() + R"(","codex":")" +
                  (tmp / "home/.codex").string() +
                  R"("},"duckdb":"ready","mode":"local","team_analysis_available":false})");
    std::ofstream(dir / "config.toml") << "[server]\nurl = \"https://example.test\"\n";
    // The mode follows config.toml as it is at this call, not as it was at the first one.
    EXPECT_EQ((*commands::invoke("get_status", nlohmann::json::object(), ctx))["mode"], "server");
    auto theme = commands::invoke("set_window_theme", nlohmann::json{{"dark", true}}, ctx);
    EXPECT_FALSE(theme.has_value());  // no window outside the web view
}

// A stand-in for xdg-open that records its arguments and exits with a chosen status.
class OpenerStub : public ::testing::Test {
   protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "bin");
        // Each argument goes on its own line and is appended, so an extra argument or a second
        // call shows up in the record.
        std::ofstream(tmp_ / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << record().string() << "\"\nexit ${QM_STUB_STATUS:-0}\n";
        fs::permissions(tmp_ / "bin" / "xdg-open", fs::perms::owner_all);
    }
    fs::path record() const { return tmp_ / "argv.txt"; }
    std::string recorded() const {
        std::ifstream in(record());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    TempDir tmp_{"qm-opener"};
    // The stub's folder comes first so that it wins the lookup; the rest of PATH stays for other
    // programs.
    ScopedEnv path_{"PATH", (tmp_ / "bin").string() + ":" + std::getenv("PATH")};
};

TEST_F(OpenerStub, OpenDataFolderPassesAFileUriOfTheAbsolutePath) {
    fs::create_directories(tmp_ / "work");
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp_ / "work");
    struct Case {
        std::string data_dir;
        std::string uri;
    };
    const std::string base = fs::canonical(tmp_ / "work").string();
    const Case cases[] = {
        {"-x", "file://" + base + "/-x"},
        {"http://x", "file://" + base + "/http%3A/x"},
        {"sp ace/..", "file://" + base},
    };
    commands::Context ctx;
    for (const auto& c : cases) {
        // The stub appends, so the previous case's line has to go first.
        fs::remove(record());
        ScopedEnv data_env("QUILLMARSH_DATA_DIR", c.data_dir);
        auto r = commands::invoke("open_data_folder", nlohmann::json::object(), ctx);
        EXPECT_TRUE(r.has_value()) << c.data_dir << ": " << (r ? std::string() : r.error().message);
        EXPECT_EQ(recorded(), c.uri + "\n") << c.data_dir;
    }
    ScopedEnv data_env("QUILLMARSH_DATA_DIR", "plain");
    ScopedEnv status("QM_STUB_STATUS", "1");
    auto r = commands::invoke("open_data_folder", nlohmann::json::object(), ctx);
    EXPECT_EQ(r ? std::string("accepted") : r.error(), "File manager exited with status exit status: 1");
    // Steps out before the fixture removes the directory the process stands in.
    fs::current_path(cwd);
}

}  // namespace

// Files of an earlier version, readable by every local user, become the owner's alone; a link
// and what it names stay as they are.
TEST(DataDirGuard, MakesTheDataPrivate) {
    TempDir root("qm-private");
    const fs::path dir = root / "data", outside = root / "outside.txt";
    fs::create_directories(dir / "views");
    fs::create_directories(dir / "sessions");
    for (const fs::path& f : {dir / "quillmarsh.duckdb", dir / "quillmarsh.duckdb.wal", dir / "views" / "v.json",
                              dir / "sessions" / "s.json", outside}) {
        std::ofstream(f) << "x";
        fs::permissions(f, fs::perms(0644));
    }
    for (const fs::path& d : {dir, dir / "views", dir / "sessions"}) fs::permissions(d, fs::perms(0755));
    fs::create_symlink(outside, dir / "views" / "link.json");
    config::make_data_private(dir);
    auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::mask); };
    for (const fs::path& d : {dir, dir / "views", dir / "sessions"}) EXPECT_EQ(mode(d), 0700) << d;
    for (const fs::path& f : {dir / "quillmarsh.duckdb", dir / "quillmarsh.duckdb.wal", dir / "views" / "v.json",
                              dir / "sessions" / "s.json"})
        EXPECT_EQ(mode(f), 0600) << f;
    // A mode change made through link.json would have landed on this file, so 0644 shows the link
    // was not followed.
    EXPECT_EQ(mode(outside), 0644);
}
