#include <gtest/gtest.h>

#include "sessionferry/src/auth/user_state.hpp"
#include "sessionferry/tests/auth_test_support.hpp"

namespace {

using namespace sessionferry::auth::user_management;
using sf_test::file_mode;
using sf_test::read_file;
using sf_test::write_file;

class UserStateFile : public ::testing::Test {
   protected:
    sf_test::TempDir home;
    sf_test::ScopedEnv env{"HOME", home.path().string()};

    static UserState sample(std::string email = "dev@example.com") {
        return UserState{email, "qm_session=abc; Path=/; HttpOnly", "MZXW6YTBOI", {}, "pw!@12" + std::string(30, 'x')};
    }
};

TEST_F(UserStateFile, SavesOwnerReadOnlyAndLoadsBack) {
    auto s = sample();
    ASSERT_TRUE(save_user_state(s.email, s));
    auto path = home.path() / ".quillmarsh" / "sessionferry" / "dev_at_example.com.json";
    EXPECT_EQ(user_state_path(s.email), path);
    EXPECT_EQ(file_mode(path), 0400u);
    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"email\": \"dev@example.com\",\n"
              "  \"session_cookie\": \"qm_session=abc; Path=/; HttpOnly\",\n"
              "  \"mfa_secret\": \"MZXW6YTBOI\",\n"
              "  \"assigned_roles\": [],\n"
              "  \"password\": \"" +
                  s.password +
                  "\"\n"
                  "}");
    auto loaded = load_user_state(s.email);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, s);
}

TEST_F(UserStateFile, SecondSaveOverReadOnlyFileSucceeds) {
    auto s = sample();
    ASSERT_TRUE(save_user_state(s.email, s));
    s.session_cookie = "qm_session=new";
    auto again = save_user_state(s.email, s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(file_mode(user_state_path(s.email)), 0400u);
    EXPECT_EQ((*load_user_state(s.email))->session_cookie, "qm_session=new");
}

TEST_F(UserStateFile, FileNamesKeepTheAddressButItsAtSigns) {
    EXPECT_EQ(user_state_path("a@b@c.io").filename(), "a_at_b_at_c.io.json");
    ASSERT_TRUE(save_user_state("Dev@Example.com", sample("Dev@Example.com")));
    // Addresses are not lower-cased: another case is another account file.
    auto other = load_user_state("dev@example.com");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
}

TEST_F(UserStateFile, MissingFileIsNotFound) {
    auto r = load_user_state("nobody@example.com");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST_F(UserStateFile, DamagedFilesAreErrors) {
    struct Case {
        const char* text;
        const char* error_part;
    } cases[] = {
        {R"({"email":"e","session_cookie":"c","mfa_secret":"s","password":"p"})", "missing field \"assigned_roles\""},
        {R"({"email":"e","session_cookie":"c","mfa_secret":"s","assigned_roles":[]})", "missing field \"password\""},
        {R"({"email":"e","email":"f","session_cookie":"c","mfa_secret":"s","assigned_roles":[],"password":"p"})",
         "duplicate field \"email\""},
        {R"({"email":1,"session_cookie":"c","mfa_secret":"s","assigned_roles":[],"password":"p"})", "\"email\""},
        {R"({"email":"e","session_cookie":"c","mfa_secret":"s","assigned_roles":[1],"password":"p"})",
         "\"assigned_roles\""},
        {R"({"email":"e","session_cookie":"c","mfa_secret":"s","assigned_roles":"admin","password":"p"})",
         "\"assigned_roles\""},
        {R"([])", "object"},
        {R"({"email":"e")", "parse"},
    };
    for (const auto& c : cases) {
        write_file(user_state_path("x@y"), c.text);
        auto r = load_user_state("x@y");
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
}

TEST_F(UserStateFile, UnknownKeysAreIgnoredAndRolesKept) {
    write_file(user_state_path("x@y"),
               R"({"extra":{"a":1},"email":"x@y","session_cookie":"c","mfa_secret":"MY","assigned_roles":["admin"],)"
               R"("password":"p"})");
    auto r = load_user_state("x@y");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)->assigned_roles, std::vector<std::string>{"admin"});
}

}  // namespace
