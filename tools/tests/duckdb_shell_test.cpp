// The `duckdb` program as its callers run it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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
