// `sessionferry cleanup` run as a program with HOME in a temporary folder.
#include <gtest/gtest.h>

#include "sessionferry/tests/auth_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using sf_test::write_file;

class CleanupCli : public ::testing::Test {
   protected:
    sf_test::TempDir home;
    fs::path sf() const { return home.path() / ".sessionferry"; }
    fs::path users() const { return home.path() / ".quillmarsh" / "sessionferry"; }

    void populate() {
        write_file(sf() / "credentials.json", std::string(1536, ' '));
        write_file(sf() / "config.toml", "[server]\n");
        write_file(sf() / "state.json", "{}");
        write_file(sf() / "state.lock", "");
        write_file(sf() / "logs" / "sessionferry.log", "line\n");
        write_file(users() / "a_at_example.com.json", "{}");
        write_file(users() / "b_at_example.com.json", "{}");
        write_file(users() / "C_at_example.com.JSON", "{}");  // not ".json": stays
        write_file(users() / "notes.txt", "");
    }

    sf_test::RunResult cleanup(const std::string& input, bool all = false) {
        std::vector<std::string> argv = {sf_test::sessionferry_binary().string(), "cleanup"};
        if (all) argv.push_back("--all");
        return sf_test::run_program(argv, {{"HOME", home.path().string()}, {"NO_COLOR", "1"}}, input);
    }

    void expect_untouched_extras() {
        EXPECT_TRUE(fs::exists(sf() / "state.lock"));
        EXPECT_TRUE(fs::exists(sf() / "logs" / "sessionferry.log"));
        EXPECT_TRUE(fs::exists(users() / "C_at_example.com.JSON"));
        EXPECT_TRUE(fs::exists(users() / "notes.txt"));
    }
};

TEST_F(CleanupCli, DecliningAnswersRemoveNothing) {
    populate();
    for (const char* answer : {"n\n", "no\n", "x\n", "\n", "", " nY\n"}) {
        auto r = cleanup(answer);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("\n  Proceed? [y/N]:   Cancelled.\n")) << '"' << answer << "\" " << r.out;
        EXPECT_TRUE(fs::exists(sf() / "credentials.json")) << answer;
        EXPECT_TRUE(fs::exists(users() / "a_at_example.com.json")) << answer;
    }
}

TEST_F(CleanupCli, ListsThenRemovesOnAPaddedYes) {
    populate();
    auto r = cleanup(" Yes \n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto& out = r.out;
    EXPECT_TRUE(out.starts_with("\n━━━ sessionferry cleanup ━━━\n\n  Files that will be removed:\n\n")) << out;
    EXPECT_NE(
        out.find("    • Credentials (server URL, tokens) (" + (sf() / "credentials.json").string() + ", 1.5 KB)\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("    • Config (server settings) (" + (sf() / "config.toml").string() + ", 0.0 KB)\n"),
              std::string::npos);
    EXPECT_NE(out.find("    • User state: a_at_example.com (" + (users() / "a_at_example.com.json").string() + ")\n"),
              std::string::npos);
    EXPECT_EQ(out.find("C_at_example.com"), std::string::npos);
    EXPECT_NE(out.find("  ✓ Removed Credentials (server URL, tokens)\n  ✓ Removed Config (server settings)\n"
                       "  ✓ Removed Backfill state (file offsets)\n"),
              std::string::npos);
    EXPECT_NE(out.find("  ✓ Removed user state: b_at_example.com\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\n  ✓ 5 files removed. Run sessionferry setup to start fresh.\n\n")) << out;

    EXPECT_FALSE(fs::exists(sf() / "credentials.json"));
    EXPECT_FALSE(fs::exists(sf() / "config.toml"));
    EXPECT_FALSE(fs::exists(sf() / "state.json"));
    EXPECT_FALSE(fs::exists(users() / "a_at_example.com.json"));
    EXPECT_FALSE(fs::exists(users() / "b_at_example.com.json"));
    expect_untouched_extras();
}

TEST_F(CleanupCli, AllAsksNothing) {
    populate();
    fs::remove(sf() / "config.toml");
    auto r = cleanup("n\n", /*all=*/true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("\n━━━ sessionferry cleanup ━━━\n\n  ✓ Removed Credentials (server URL, tokens)\n"
                          "  ✓ Removed Backfill state (file offsets)\n"))
        << r.out;
    EXPECT_EQ(r.out.find("Proceed?"), std::string::npos);
    EXPECT_EQ(r.out.find("Files that will be removed"), std::string::npos);
    EXPECT_NE(r.out.find("  ✓ 4 files removed."), std::string::npos);
    EXPECT_FALSE(fs::exists(users() / "a_at_example.com.json"));
    expect_untouched_extras();
}

TEST_F(CleanupCli, NothingOnDisk) {
    auto r = cleanup("y\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "\n━━━ sessionferry cleanup ━━━\n\n  Files that will be removed:\n\n\n  Proceed? [y/N]:   Nothing to clean "
        "up.\n\n");
}

TEST_F(CleanupCli, AFolderNamedLikeAStateFileStopsTheCleanup) {
    populate();
    fs::create_directories(users() / "dir.json");
    auto r = cleanup("", /*all=*/true);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: Failed to remove " + (users() / "dir.json").string())) << r.err;
    EXPECT_EQ(r.out.find("files removed"), std::string::npos);
    EXPECT_FALSE(fs::exists(sf() / "credentials.json"));  // removed before the failure
    EXPECT_TRUE(fs::is_directory(users() / "dir.json"));
}

TEST_F(CleanupCli, RunsDespiteAnUnreadableConfiguration) {
    write_file(sf() / "config.toml", "[collector]\nhooks_port = \"not a port\"\n");
    auto r = cleanup("", /*all=*/true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  ✓ Removed Config (server settings)\n"), std::string::npos);
}

}  // namespace
