#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sessionferry/src/auth/totp.hpp"
#include "sessionferry/src/auth/user_management.hpp"
#include "sessionferry/tests/auth_test_support.hpp"

namespace {

using namespace sessionferry::auth;
using namespace sessionferry::auth::user_management;
using nlohmann::json;

HttpClient client(HttpOptions opts = {}) {
    auto c = HttpClient::create(opts);
    EXPECT_TRUE(c);
    return std::move(*c);
}

// Records the waits instead of sleeping.
struct Waits {
    std::vector<long> seconds;
    Backoff backoff() {
        return [this](std::chrono::seconds s) { seconds.push_back(static_cast<long>(s.count())); };
    }
};

class AccountClient : public ::testing::Test {
   protected:
    sf_test::TempDir home;
    sf_test::ScopedEnv env{"HOME", home.path().string()};
    sf_test::AccountPeer peer{json{{"users", {{{"email", "old@example.com"}, {"password", "right"}}}}}};

    std::vector<json> calls(const std::string& method, const std::string& path) {
        std::vector<json> out;
        for (const auto& r : peer.requests())
            if (r["method"] == method && r["path"] == path) out.push_back(r);
        return out;
    }
};

TEST_F(AccountClient, SignUpAndLoginCarryTheCsrfCookieAndToken) {
    auto c = client();
    ASSERT_TRUE(register_user(c, peer.http_url(), "new@example.com", "pw-1"));
    auto login = login_user_once(c, peer.http_url(), "new@example.com", "pw-1");
    ASSERT_TRUE(login) << login.error().message;
    EXPECT_EQ(login->email, "new@example.com");
    EXPECT_TRUE(login->session_cookie.starts_with("qm_session=")) << login->session_cookie;
    EXPECT_NE(login->session_cookie.find("; Path=/; HttpOnly"), std::string::npos);  // kept verbatim

    auto logins = calls("POST", "/auth/email/login");
    ASSERT_EQ(logins.size(), 1u);
    auto body = json::parse(logins[0]["body"].get<std::string>());
    EXPECT_TRUE(body["turnstile_token"].is_null());
    // The csrf cookie came from the client's own cookie store.
    EXPECT_NE(
        logins[0]["headers"]["cookie"].get<std::string>().find("csrf_token=" + body["csrf_token"].get<std::string>()),
        std::string::npos);
}

TEST_F(AccountClient, LoginRetriesOnlyRateLimitLikeErrors) {
    struct Case {
        const char* name;
        json replies;  // queued for POST /auth/email/login
        std::vector<long> waits;
        const char* error;  // empty: success
    };
    const json no_cookie_429 = {{"status", 429}, {"body", "slow down"}};
    const Case cases[] = {
        {"429 without cookie, four times",
         json::array({no_cookie_429, no_cookie_429, no_cookie_429, no_cookie_429}),
         {2, 4, 8},
         "No session cookie in login response"},
        {"401 with cookie is final",
         json::array({{{"status", 401}, {"set_cookie", "qm_session=; Path=/"}, {"body", "bad password"}}}),
         {},
         "Login failed: bad password"},
        {"'rate' inside a word is retried",
         json::array({{{"status", 401}, {"set_cookie", "a=b"}, {"body", "moderated"}}}),
         {2},
         ""},
        {"2xx without success or error",
         json::array({{{"status", 200}, {"set_cookie", "a=b"}, {"body", {{"success", false}}}}}),
         {},
         "Login failed: Unknown error"},
        {"2xx with an error text",
         json::array({{{"status", 200}, {"set_cookie", "a=b"}, {"body", {{"success", false}, {"error", "locked"}}}}}),
         {},
         "Login failed: locked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.queue({{"POST /auth/email/login", c.replies}});
        Waits waits;
        auto http = client();
        testing::internal::CaptureStderr();
        auto r = login_user(http, peer.http_url(), "old@example.com", "right", waits.backoff());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(waits.seconds, c.waits);
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
        std::string lines;
        for (std::size_t i = 0; i < c.waits.size(); ++i)
            lines += "   ⏳ Login retry " + std::to_string(i + 1) + " for old@example.com (backoff " +
                     std::to_string(c.waits[i]) + "s)\n";
        EXPECT_EQ(err, lines);
    }
}

TEST_F(AccountClient, ControlByteCookieIsTreatedAsMissing) {
    // The reply is otherwise a success, so only the cookie test refuses it (the peer sends
    // U+00E9 as the byte 0xE9).
    peer.queue({{"POST /auth/email/login",
                 {{{"status", 200}, {"set_cookie", "a=\u00e9"}, {"body", "{\"success\":true}"}, {"repeat", true}}}}});
    Waits waits;
    auto http = client();
    testing::internal::CaptureStderr();
    auto r = login_user(http, peer.http_url(), "old@example.com", "right", waits.backoff());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No session cookie in login response");
    EXPECT_EQ(waits.seconds.size(), 3u);
}

TEST_F(AccountClient, MissingCsrfTokenAndNonJsonRepliesFail) {
    auto http = client();
    peer.queue({{"GET /auth/csrf", {{{"status", 200}, {"body", {{"token", "x"}}}}}}});
    EXPECT_EQ(register_user(http, peer.http_url(), "a@b", "p").error().message, "Missing csrf_token");
    peer.queue({{"GET /auth/csrf", {{{"status", 500}, {"body", "<html>"}}}}});
    auto r = login_user_once(http, peer.http_url(), "a@b", "p");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("error decoding response body")) << r.error().message;
}

TEST_F(AccountClient, RegistrationFailuresKeepTheServersText) {
    auto http = client();
    auto dup = register_user(http, peer.http_url(), "old@example.com", "x");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().message.starts_with("Registration failed: ")) << dup.error().message;
    EXPECT_NE(dup.error().message.find("EMAIL_EXISTS"), std::string::npos);

    peer.queue(
        {{"POST /auth/email/signup", {{{"status", 200}, {"body", {{"success", false}, {"code", "EMAIL_EXISTS"}}}}}}});
    auto soft = register_user(http, peer.http_url(), "x@example.com", "x");
    ASSERT_FALSE(soft);
    EXPECT_NE(soft.error().message.find("\"EMAIL_EXISTS\""), std::string::npos) << soft.error().message;
}

TEST_F(AccountClient, BaseUrlIsNotNormalised) {
    auto http = client();
    (void)login_user_once(http, peer.http_url() + "/", "a@b", "p");
    ASSERT_EQ(calls("GET", "//auth/csrf").size(), 1u);
}

TEST_F(AccountClient, SilentServerTimesOut) {
    sf_test::AccountPeer silent{json{{"hang", {"GET /auth/csrf"}}}};
    auto http = client({.verify_tls = true, .timeout = std::chrono::milliseconds(400)});
    auto start = std::chrono::steady_clock::now();
    auto r = login_user_once(http, silent.http_url(), "a@b", "p");
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_EQ(HttpOptions{}.timeout, std::chrono::seconds(30));
}

TEST_F(AccountClient, TotpEnrolmentAndChecksAgainstThePeer) {
    auto http = client();
    ASSERT_TRUE(register_user(http, peer.http_url(), "t@example.com", "pw"));
    auto login = login_user_once(http, peer.http_url(), "t@example.com", "pw");
    ASSERT_TRUE(login);
    auto secret = enroll_totp_mfa(http, peer.http_url(), login->session_cookie);
    ASSERT_TRUE(secret) << secret.error().message;
    ASSERT_TRUE(totp::decode_base32(*secret));
    auto verified = verify_totp_enrollment(http, peer.http_url(), login->session_cookie, *secret);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_TRUE(verify_totp_login(http, peer.http_url(), login->session_cookie, *totp::generate_totp(*secret)));

    auto wrong = verify_totp_login(http, peer.http_url(), login->session_cookie, "000000");
    if (*totp::generate_totp(*secret) != "000000") {
        ASSERT_FALSE(wrong);
        EXPECT_TRUE(wrong.error().message.starts_with("TOTP login verification failed: ")) << wrong.error().message;
    }
    peer.queue({{"POST /auth/api/mfa/verify-enrollment", {{{"status", 400}, {"body", "bad code"}}}}});
    EXPECT_EQ(verify_totp_enrollment(http, peer.http_url(), login->session_cookie, *secret).error().message,
              "TOTP enrollment verification failed (status 400 Bad Request): bad code");
    EXPECT_EQ(verify_totp_enrollment(http, peer.http_url(), login->session_cookie, "abc").error().message,
              "Invalid base32 secret");
    peer.queue({{"POST /auth/api/mfa/enroll/totp", {{{"status", 200}, {"body", {{"ok", true}}}}}}});
    EXPECT_EQ(enroll_totp_mfa(http, peer.http_url(), login->session_cookie).error().message,
              "No secret in TOTP enrollment response");
}

TEST_F(AccountClient, ExistingAddressWithOtherPasswordGivesQuotedSqlAdvice) {
    sf_test::AccountPeer quoted{json{{"users", {{{"email", "o'brien@example.com"}, {"password", "theirs"}}}}}};
    auto http = client();
    testing::internal::CaptureStdout();
    auto r = setup_user(http, quoted.http_url(), "o'brien@example.com", Waits{}.backoff());
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_NE(out.find("   ℹ User already exists in database, will login instead\n"), std::string::npos);
    const auto& m = r.error().message;
    EXPECT_TRUE(m.starts_with("Login failed for existing user 'o'brien@example.com'. The user exists")) << m;
    EXPECT_NE(m.find("2. Delete the user: DELETE FROM users WHERE email = 'o''brien@example.com';\n"),
              std::string::npos)
        << m;
    EXPECT_TRUE(m.ends_with("Original error: Login failed: {\"success\":false,\"error\":\"Invalid credentials\"}"))
        << m;
    EXPECT_FALSE(load_user_state("o'brien@example.com")->has_value());  // nothing saved after a failure
}

TEST_F(AccountClient, NewAccountIsEnrolledAndSavedThenReusedByLogin) {
    auto http = client();
    testing::internal::CaptureStdout();
    auto first = setup_user(http, peer.http_url(), "fresh@example.com");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(out,
              "  Registering new user: fresh@example.com\n"
              "  → Registering...\n"
              "   ✓ Registration complete\n"
              "   → Logging in...\n"
              "   ✓ Logged in successfully\n"
              "   → Enrolling TOTP MFA...\n"
              "   ✓ MFA enrolled\n"
              "   → Verifying MFA enrollment...\n"
              "   ✓ MFA enrollment verified and stored\n"
              "   ✓ User state saved to disk\n"
              "✅ fresh@example.com setup complete\n"
              "   Email: fresh@example.com\n");
    EXPECT_EQ(sf_test::file_mode(user_state_path("fresh@example.com")), 0400u);
    EXPECT_EQ(**load_user_state("fresh@example.com"), *first);

    testing::internal::CaptureStdout();
    auto second = setup_user(http, peer.http_url(), "fresh@example.com");
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(out,
              "  User already registered (loaded from disk)\n"
              "  Email: fresh@example.com\n"
              "   ✓ Login verified\n");
    EXPECT_EQ(second->password, first->password);
    EXPECT_NE(second->session_cookie, first->session_cookie);
    EXPECT_EQ(calls("POST", "/auth/email/signup").size(), 1u);
    EXPECT_EQ(calls("POST", "/auth/api/mfa/enroll/totp").size(), 1u);
}

TEST_F(AccountClient, SavedStateThatNoLongerLogsInPointsAtCleanup) {
    UserState stale{"old@example.com", "c", "MY", {}, "wrong"};
    ASSERT_TRUE(save_user_state(stale.email, stale));
    auto http = client();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = setup_user(http, peer.http_url(), "old@example.com");
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Login failed for existing user 'old@example.com'. Run 'sessionferry cleanup' first.");
    EXPECT_NE(err.find("  ✗ Login failed for existing user: Login failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("  Run 'sessionferry cleanup' to clear old state, then retry setup.\n"), std::string::npos);
}

TEST(AccountClientTls, CertificateChecksFollowTheClientsRule) {
    sf_test::AccountPeer peer{json::object(), /*tls=*/true};
    auto checked = client({.verify_tls = true});
    auto refused = checked.get(peer.https_url() + "/auth/csrf");
    ASSERT_FALSE(refused);  // self-signed
    EXPECT_TRUE(refused.error().message.starts_with("error sending request for url (" + peer.https_url()))
        << refused.error().message;

    auto unchecked = client({.verify_tls = false});
    auto ok = unchecked.get(peer.https_url() + "/auth/csrf");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->status_text(), "200 OK");
}

TEST(AccountClientWire, InviteCodeStaysOneSegment) {
    EXPECT_EQ(path_segment("INV-42_a.b~"), "INV-42_a.b~");
    EXPECT_EQ(path_segment("../x?y"), "..%2Fx%3Fy");
}

}  // namespace
