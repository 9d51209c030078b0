// The test harness as an outsider runs it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/testing/shell.hpp"
#include "src/tests/test_env.hpp"

namespace {

using qm::testing::shell_quote;

// Runs qm-harness with the given arguments; standard error is discarded.
qm::testing::ShellRun harness(const std::vector<std::string>& args, const std::string& env = "") {
    // The env text goes in front as shell assignments and is not quoted here, so callers quote the
    // values themselves. Each argument is quoted below, which keeps SQL with spaces, quotes or
    // `$1` in one piece.
    std::string cmd = env + " " + shell_quote(std::string(QM_BUILD_DIR) + "/qm-harness");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    return qm::testing::run_shell(cmd + " 2>/dev/null");
}

}  // namespace

TEST(Harness, EngineReportsPlatformAndLinkedExtensions) {
    EXPECT_EQ(harness({"engine", ":memory:", "SELECT platform FROM pragma_platform()"}).out, "osx_arm64_quillmarsh\n");
    EXPECT_EQ(
        harness({"engine", ":memory:", "SELECT extension_name FROM duckdb_extensions() WHERE loaded ORDER BY 1"}).out,
        "core_functions\nicu\njson\nmurre\nparquet\nquillmarsh\nquillmarsh_http\ntantivy\n");
}

TEST(Harness, RowsKeepLargeIntegersAndDecimalsExact) {
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, so it is answered
    // as a string while 2^53 stays a number. The decimal is a string too, with both its places.
    // Struct keys come out sorted and the time loses its milliseconds.
    auto r = harness({"rows", ":memory:",
                      "SELECT 9007199254740993::BIGINT a, 9007199254740992::BIGINT b, TIMESTAMPTZ '2024-01-02 "
                      "03:04:05.678+00' t, {'b':1,'a':2} s, 100000000000000000000::DECIMAL(38,2) d"});
    EXPECT_EQ(r.out,
              "{\"columns\":[\"a\",\"b\",\"t\",\"s\",\"d\"],\"rows\":[[\"9007199254740993\",9007199254740992,"
              "\"2024-01-02 03:04:05Z\",{\"a\":2,\"b\":1},\"100000000000000000000.00\"]]}\n");
}

TEST(Harness, ArrowFetchesInBatchesThenEnds) {
    auto r = harness({"arrow", ":memory:", "SELECT * FROM range(25000)"});
    // 25000 rows arrive as 10000, 10000 and 5000. The fourth line, with a leading 1 and no rows,
    // is the end of the stream, and `l` is Arrow's format code for a 64-bit integer.
    EXPECT_EQ(r.out, "0 rows=10000 range:l\n0 rows=10000 range:l\n0 rows=5000 range:l\n1 rows=0 range:l\n");
}

TEST(Harness, InvokeCommandsOnAnEmptyHome) {
    qm_test::DesktopSandbox box;
    // Both variables point into the sandbox, so the answers do not depend on the home of whoever
    // runs the test.
    std::string env =
        "HOME=" + shell_quote(box.home().string()) + " QUILLMARSH_DATA_DIR=" + shell_quote(box.data().string());
    EXPECT_EQ(harness({"invoke", "bootstrap_progress"}, env).out,
              "{\"done\":true,\"message\":\"No data found\",\"phase\":\"ready\"}\n");
    EXPECT_EQ(harness({"invoke", "query", R"({"sql":"SELECT $1 v","params":["O'Brien"]})"}, env).out,
              "{\"columns\":[\"v\"],\"rows\":[[\"O'Brien\"]]}\n");
    auto multi = harness({"invoke", "query", R"({"sql":"SELECT 1; DROP TABLE t"})"}, env);
    // A refused command exits with 1 and prints its error as a JSON string on standard output,
    // where it can still be compared.
    EXPECT_EQ(multi.status, 1);
    EXPECT_EQ(multi.out, "\"Only one SQL statement is allowed.\"\n");
    // The file really exists, so the refusal cannot be put down to a missing path. The last check
    // also keeps its content out of any error text.
    std::ofstream(box.root() / "outside.txt") << "secret";
    // The raw string needs the `x` delimiter because the SQL holds `)"` after `$1`, which would
    // end a plain one early.
    auto outside = harness({"invoke", "query",
                            R"x({"sql":"SELECT content FROM read_text($1)","params":[")x" +
                                (box.root() / "outside.txt").string() + "\"]}"},
                           env);
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.out.find("secret"), std::string::npos);
}

// A script runs the window's commands, one answer per line.
TEST(Harness, ScriptRunsTheCommands) {
    qm_test::DesktopSandbox box;
    const auto script = box.root() / "script.txt";
    // Each script line is a command name, followed by its JSON arguments if it takes any.
    std::ofstream(script) << "get_data_dir\nquery {\"sql\":\"SELECT 42 AS n\"}\n";
    auto r = harness({"script", script.string()}, "HOME=" + shell_quote(box.home().string()) +
                                                      " QUILLMARSH_DATA_DIR=" + shell_quote(box.data().string()));
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(R"({"columns":["n"],"rows":[[42]]})"), std::string::npos) << r.out;
}

// The harness makes the data as the window does: a fresh data folder and its database are the
// owner's alone, for headless sync as for commands.
TEST(Harness, FreshDataIsPrivate) {
    qm_test::DesktopSandbox box;
    // The path is only named here, not created, so the modes read below are those the harness gave
    // it.
    const auto data = box.root() / "fresh-data";
    std::string env = "HOME=" + shell_quote(box.home().string()) + " QUILLMARSH_DATA_DIR=" + shell_quote(data.string());
    EXPECT_EQ(harness({"invoke", "query", R"({"sql":"SELECT 1 AS n"})"}, env).out,
              "{\"columns\":[\"n\"],\"rows\":[[1]]}\n");
    auto mode = [](const std::filesystem::path& p) {
        // The mask covers the set-id and sticky bits as well, so 0700 also means that none of
        // those is set.
        return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::mask);
    };
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data / "quillmarsh.duckdb"), 0600u);
    const auto claude = box.root() / "claude";
    std::filesystem::create_directories(claude / "projects");
    // This database lies outside the data folder, so its mode shows that sync itself protects the
    // file it is told to write.
    const auto db = box.root() / "synced.duckdb";
    EXPECT_EQ(harness({"sync", db.string(), claude.string()}, env).status, 0);
    EXPECT_EQ(mode(db), 0600u);
}
