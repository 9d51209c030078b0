/*
 * Checks how the home folder, a leading tilde, the login name and environment text are resolved.
 * Each case sets or unsets HOME for one pass of the loop and compares the result with the password
 * database entry of the effective user.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/local_user.hpp"
#include "common/testing/scoped.hpp"

using namespace qm::local_user;
using qm::testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(LocalUser, HomeTildeAndNames) {
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const fs::path db_home = pw->pw_dir;
    struct Case {
        const char* home;  // HOME, or null for unset
        const char* path;
        fs::path expanded;
    };
    // Only a tilde that stands alone or comes right before a slash is expanded; ~other stays as
    // written.
    const Case cases[] = {
        {"/home/u", "~", "/home/u"},
        {"/home/u", "~/.claude", "/home/u/.claude"},
        {"/home/u", "~/", "/home/u/"},
        {"/home/u", "~//x", "/home/u/x"},
        {"/home/u", "~other/x", "~other/x"},
        {"/home/u", "/a/~/b", "/a/~/b"},
        {"/home/u", "", ""},
        // An empty or missing HOME falls back to the password database.
        {"", "~/x", db_home / "x"},
        {nullptr, "~", db_home},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(expand_tilde(c.path), c.expanded) << (c.home ? c.home : "(unset)") << " " << c.path;
        EXPECT_EQ(home_dir(), c.home && *c.home ? fs::path(c.home) : db_home);
    }
    EXPECT_EQ(login_name(), std::string(pw->pw_name));

    // Text that is not valid UTF-8 reads as if unset, while an empty value stays an empty string,
    // unlike an empty HOME.
    ScopedEnv bad("QM_TEST_TEXT", "a\xff");
    EXPECT_EQ(env_text("QM_TEST_TEXT"), std::nullopt);
    ScopedEnv empty("QM_TEST_TEXT", "");
    EXPECT_EQ(env_text("QM_TEST_TEXT"), "");
    ScopedEnv gone("QM_TEST_TEXT", nullptr);
    EXPECT_EQ(env_text("QM_TEST_TEXT"), std::nullopt);
}
