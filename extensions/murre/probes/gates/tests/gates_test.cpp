// The two process variables read by shells started with each value, the setting switched on and
// off, and the exit probes' statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "extensions/murre/loader/tests/murre_test_support.hpp"

namespace {

using namespace murre_test;
namespace fs = std::filesystem;

constexpr const char* kExitText = "murre process-exit test probes require process-start test authorization";

// status is the exit code, 128 plus the signal number if a signal ended the child, or -1 if it
// could not be started. A child killed by signal 9 gives 137.
struct Shell {
    int status;
    std::string output;
};

// `variables` are NAME=value words for env; both gate variables are unset otherwise.
Shell RunShell(const std::string& variables, const std::vector<std::string>& statements) {
    // env applies the -u removals first and the assignments after them, so values inherited from
    // the test's own environment cannot leak in. The command goes through a shell, which lets a
    // quoted word keep its trailing space.
    std::string command = "env -u MURRE_ENABLE_TEST_PROBES -u MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES " + variables +
                          " " MURRE_PROBES_SHELL " -noheader -list";
    // Each statement sits in double quotes, so the SQL may contain single quotes but no double
    // quotes, dollar signs or backticks.
    for (auto& sql : statements) command += " -c \"" + sql + "\"";
    // Error messages go to standard error, and the gate checks look for them in the captured
    // output.
    command += " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return {-1, ""};
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), child)) output.append(buffer, n);
    int raw = pclose(child);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), output};
}

class Gates : public ::testing::Test {
   protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("murre-gates-" + std::to_string(::getpid()));
        // Leftovers of an earlier process with the same id would upset the checks that a target
        // file does not exist.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

constexpr const char* kOn = "SET murre_enable_test_probes=true";

TEST_F(Gates, OnlyExactlyOneAtProcessStartOpensTheProcessGate) {
    auto target = (dir / "x").string();
    const std::string probe = "SELECT murre_disk_sync_probe('" + target + "','x',1,1,1)";
    // The empty word leaves the variable unset. The others are near misses of "1", including one
    // with a trailing space, so a numeric or trimmed comparison would let some of them through.
    for (const char* value : {"", "MURRE_ENABLE_TEST_PROBES=0", "MURRE_ENABLE_TEST_PROBES=01",
                              "'MURRE_ENABLE_TEST_PROBES=1 '", "MURRE_ENABLE_TEST_PROBES=true"}) {
        auto shell = RunShell(value, {kOn, probe});
        EXPECT_NE(shell.output.find(kProcessText), std::string::npos) << value << ": " << shell.output;
        EXPECT_EQ(shell.status, 1) << value;
        // The refusal must come before the probe touches the disk, not just before it reports a
        // result.
        EXPECT_FALSE(fs::exists(target)) << value;
    }
    // The setting is asked first, whatever the variable says, and before the arguments.
    auto closed = RunShell("MURRE_ENABLE_TEST_PROBES=1", {"SELECT murre_disk_sync_probe('', 'x', 1000001, 1, 1)"});
    EXPECT_NE(closed.output.find(kGateText), std::string::npos) << closed.output;
    auto open = RunShell("MURRE_ENABLE_TEST_PROBES=1", {kOn, "SELECT murre_raft_transport_probe()"});
    // The whole output is compared, standard error included, so even a stray warning would fail
    // this.
    EXPECT_EQ(open.output, "true\n");
    EXPECT_EQ(open.status, 0);
}

TEST_F(Gates, ExitProbesNeedTheirOwnVariable) {
    const std::string crash =
        "SELECT murre_multiraft_group_commit_crash_exit_probe('" + (dir / "c").string() + "', true)";
    for (const char* value :
         {"", "MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=0", "MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=01",
          "'MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=1 '", "MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=true"}) {
        // The general gate is open in each round, which leaves the exit variable as the only
        // reason for the refusal.
        auto shell = RunShell(std::string("MURRE_ENABLE_TEST_PROBES=1 ") + value, {kOn, crash});
        EXPECT_NE(shell.output.find(kExitText), std::string::npos) << value << ": " << shell.output;
        EXPECT_EQ(shell.status, 1) << value;
    }
    // The setting still comes first.
    auto closed = RunShell("MURRE_ENABLE_TEST_PROBES=1 MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=1", {crash});
    EXPECT_NE(closed.output.find(kGateText), std::string::npos) << closed.output;
    EXPECT_EQ(closed.status, 1);
}

TEST_F(Gates, ExitProbesEndTheProcessWithTheirVerdict) {
    const std::string both = "MURRE_ENABLE_TEST_PROBES=1 MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES=1";
    struct Case {
        std::string sql;
        int status;
    };
    // Each case has its own directory, so no run sees another's files. The expected statuses
    // differ from the 1 of a failed statement and lie below the 128 and up that RunShell gives for
    // signals, so a refusal or a real crash cannot pass for a verdict.
    for (auto& c : std::vector<Case>{
             {"SELECT murre_multiraft_group_commit_crash_exit_probe('" + (dir / "durable").string() + "', true)", 82},
             {"SELECT murre_multiraft_group_commit_crash_exit_probe('" + (dir / "staged").string() + "', false)", 81},
             {"SELECT murre_multiraft_group_commit_persistent_failure_probe('" + (dir / "failing").string() + "')", 88},
         }) {
        auto shell = RunShell(both, {kOn, c.sql});
        EXPECT_EQ(shell.status, c.status) << c.sql << "\n" << shell.output;
    }
    // The recovery probe in the next process finds the entry the durable crash flushed.
    auto recovery = RunShell(
        "MURRE_ENABLE_TEST_PROBES=1",
        {kOn, "SELECT murre_multiraft_group_commit_crash_recovery_probe('" + (dir / "durable").string() + "')"});
    // rfind with position 0 matches only at the start, so this is a prefix test and the rest of
    // the line is free to vary.
    EXPECT_EQ(recovery.output.rfind("ok,recovered=1,", 0), 0u) << recovery.output;
}

// In one process: the setting is read on every call; the variable only at the first.
TEST(GatesInProcess, SettingIsReadEveryCallAndTheVariableOnce) {
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    // The variable is already "1" here, so the refusal comes from the setting, which is off by
    // default.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_deterministic_sim_boundary_probe(1)"), kGateText));
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    EXPECT_EQ(Error(con, "SELECT murre_deterministic_sim_boundary_probe(1)"), "");
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = false"), "");
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_deterministic_sim_boundary_probe(1)"), kGateText));
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    // Changing the variables later changes nothing.
    unsetenv("MURRE_ENABLE_TEST_PROBES");
    EXPECT_EQ(Error(con, "SELECT murre_deterministic_sim_boundary_probe(1)"), "");
    setenv("MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES", "0", 1);
    // The first call of an exit probe in this test reads "0". The later switch to "1" must not
    // open the gate, or the probe would end the test process itself.
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_snapshot_dr_teardown_trace_probe()"), kExitText));
    setenv("MURRE_ENABLE_PROCESS_EXIT_TEST_PROBES", "1", 1);
    EXPECT_TRUE(Contains(Error(con, "SELECT murre_snapshot_dr_teardown_trace_probe()"), kExitText));
}

}  // namespace
