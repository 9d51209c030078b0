// The `duckdb` program as its callers run it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/testing/scoped.hpp"

namespace {

struct Run {
    int status;
    std::string out;  // standard output, then standard error
};

// Runs the program with one SQL text under its own home folder.
Run shell(const std::string& home, const std::string& sql) {
    qm::child_process::Options opts;
    opts.env = {{"HOME", home}};
    opts.timeout = std::chrono::seconds(60);
    auto r = qm::child_process::run({std::string(QM_BUILD_DIR) + "/tools/duckdb", "-csv", "-c", sql}, opts);
    if (!r) return {-1, r.error().message};
    return {r->exit_code.value_or(-1), r->stdout_text + r->stderr_text};
}

// Runs the program with `input` on its standard input (and -bail when asked).
Run shell_input(const std::string& home, const std::string& input, bool bail = false) {
    qm::child_process::Options opts;
    opts.env = {{"HOME", home}};
    opts.timeout = std::chrono::seconds(60);
    opts.stdin_from = qm::child_process::Stdin::text(input);
    std::vector<std::string> argv{std::string(QM_BUILD_DIR) + "/tools/duckdb", "-csv"};
    if (bail) argv.push_back("-bail");
    auto r = qm::child_process::run(argv, opts);
    if (!r) return {-1, r.error().message};
    return {r->exit_code.value_or(-1), r->stdout_text + r->stderr_text};
}

}  // namespace

TEST(DuckdbShell, PrintsZonedListAndStructValuesAsTheEngineWritesThem) {
    qm::testing::TempDir home;
    auto r = shell(home.path().string(),
                   "SET TimeZone = 'UTC'; SELECT TIMESTAMPTZ '2024-01-02 03:04:05+00' AS t, [1, 2] AS l, "
                   "{'a': 1, 'b': 'x'} AS s, NULL AS n, 1.5 AS d");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "t,l,s,n,d\n2024-01-02 03:04:05+00,\"[1, 2]\",\"{'a': 1, 'b': x}\",,1.5\n");
}

TEST(DuckdbShell, FetchesNoExtensionCode) {
    qm::testing::TempDir home;
    auto settings = shell(home.path().string(),
                          "SELECT current_setting('autoinstall_known_extensions'), "
                          "current_setting('autoload_known_extensions')");
    EXPECT_EQ(settings.out,
              "current_setting('autoinstall_known_extensions'),current_setting('autoload_known_extensions')\n"
              "false,false\n");
    // A secret of a type that only an unlinked extension provides fails at once, with the
    // engine's own error, instead of downloading that extension.
    auto start = std::chrono::steady_clock::now();
    auto secret = shell(home.path().string(), "CREATE PERSISTENT SECRET s (TYPE azure, CONNECTION_STRING 'c')");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(secret.status, 1);
    EXPECT_NE(secret.out.find("Error: "), std::string::npos) << secret.out;
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".duckdb" / "extensions")) << secret.out;
}

TEST(DuckdbShell, RunsEachStatementOfItsInputOnceItsSemicolonArrives) {
    qm::testing::TempDir home;
    struct Case {
        const char* input;
        int status;
        const char* out;
        bool bail = false;
    };
    for (auto& c : std::vector<Case>{
             // Semicolons inside quotes and comments end nothing.
             {"SELECT 'a;b' AS x;\nSELECT 2 AS \"y;\" -- ; not yet\n;\n/* ; */ SELECT 3 AS z;\n", 0,
              "x\na;b\ny;\n2\nz\n3\n"},
             {"SELECT 'it''s;' AS q\n, 1 AS n;", 0, "q,n\nit's;,1\n"},
             // A last statement without its semicolon runs at the end of the input.
             {"SELECT 4 AS w", 0, "w\n4\n"},
             {"SELECT 5 AS v; -- done\n", 0, "v\n5\n"},
             // A failure is reported and the statements after it still run, on the same
             // connection; the exit status says that one failed.
             {"CREATE TEMP TABLE k (i INT);\nSELECT nope;\nINSERT INTO k VALUES (7);\nSELECT i FROM k;\n", 1,
              "Count\n1\ni\n7\n"},
             // With -bail the first failure ends the run.
             {"SELECT 1 AS a;\nSELECT nope;\nSELECT 2 AS b;\n", 1, "a\n1\n", true},
         }) {
        auto r = shell_input(home.path().string(), c.input, c.bail);
        EXPECT_EQ(r.status, c.status) << c.input << r.out;
        // Standard error comes after standard output.
        EXPECT_EQ(r.out.substr(0, r.out.find("Error: ")), c.out) << c.input;
        EXPECT_EQ(r.out.find("Error: ") == std::string::npos, c.status == 0) << c.input << r.out;
    }
}

// Input nested past the engine's limits ends the statement with an error, never the program.
TEST(DuckdbShell, DeepInputIsAnErrorNotASignal) {
    qm::testing::TempDir home;
    std::string sum = "SELECT 1";
    for (int i = 1; i < 8000; ++i) sum += "+1";
    for (auto& [sql, error] : std::vector<std::pair<std::string, std::string>>{
             {"SELECT json_structure(repeat('[',100000) || repeat(']',100000)) IS NOT NULL",
              "arrays and objects are nested deeper than 1000 levels"},
             {"SELECT json_contains(repeat('{\"a\":',100000) || '1' || repeat('}',100000), '1')",
              "arrays and objects are nested deeper than 1000 levels"},
             {sum, "Max expression depth limit of 1000 exceeded"},
         }) {
        auto r = shell(home.path().string(), sql);
        EXPECT_EQ(r.status, 1) << sql.substr(0, 60) << r.out;
        EXPECT_NE(r.out.find(error), std::string::npos) << r.out;
    }
}
