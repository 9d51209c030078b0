// The account client and commands against the loopback account server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <fstream>
#include <thread>

#include "common/child_process.hpp"
#include "common/testing/account_peer.hpp"
#include "common/testing/scoped.hpp"
#include "src/account/account_client.hpp"
#include "src/account/account_commands.hpp"
#include "src/account/account_file.hpp"
#include "src/account/mfa.hpp"
#include "src/account/server_url.hpp"
#include "src/account/tests/account_peer.hpp"
#include "src/account/tests/fake_keychain.hpp"

namespace ca = commands::account;
using qm_test::AccountPeer;
using qm_test::CannedReply;
using qm_test::PeerScenario;

namespace {

// Builds an expected reply; arguments left out stay empty optionals, which differ from an empty
// string or `false` when replies are compared.
ca::AuthResponse auth(bool success, std::optional<std::string> error = {}, std::optional<std::string> code = {},
                      std::optional<bool> mfa = {}, std::optional<std::string> message = {}) {
    ca::AuthResponse r;
    r.success = success;
    r.error = std::move(error);
    r.code = std::move(code);
    r.mfa_required = mfa;
    r.message = std::move(message);
    return r;
}

constexpr const char* kEmail = "a@example.test";
// The same text as the default PeerScenario::enrol_secret.
constexpr const char* kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// One client with its own temporary data directory, fake keychain and captured standard error.
// `client` is declared last and so destroyed first, while `stderr_lines`, which its callback
// fills, still exists. The callback captures `this`, so a Fixture must stay where it was built.
struct Fixture {
    qm::testing::TempDir dir{"qm-account"};
    std::shared_ptr<qm_test::FakeKeychain> keychain = std::make_shared<qm_test::FakeKeychain>();
    std::vector<std::string> stderr_lines;
    std::shared_ptr<ca::AccountClient> client;

    explicit Fixture(std::chrono::milliseconds limit = std::chrono::seconds(20), std::optional<ca::Clock> clock = {}) {
        ca::AccountClientOptions o;
        o.limit = limit;
        o.keychain = keychain;
        o.data_dir = dir.path();
        o.clock = clock;
        o.stderr_line = [this](const std::string& l) { stderr_lines.push_back(l); };
        client = ca::AccountClient::create(o);
    }
    // Writes account.json directly, without going through account_set_server_url, so a test can
    // plant a URL that command would refuse. A failed ASSERT leaves only this helper, not the
    // calling test.
    void store_server(const std::string& url) {
        ASSERT_TRUE(ca::save_account_file(dir.path(), {url, kEmail}).has_value());
    }
};

// A clock frozen at `t` that never sleeps: the fresh-code wait must give up.
ca::Clock frozen_clock(std::uint64_t t) {
    // Only the monotonic time moves, and only through sleep, so a deadline passes at once while
    // the TOTP step stays put. The shared pointer lets both lambdas, and copies of the Clock, see
    // the same time.
    auto mono = std::make_shared<std::chrono::steady_clock::time_point>();
    return ca::Clock{[t]() -> std::expected<std::uint64_t, std::string> { return t; }, [mono] { return *mono; },
                     [mono](std::chrono::milliseconds d) { *mono += d; }};
}

TEST(AccountClient, SendsExactBodiesAndNoContentTypeOnEmptyPost) {
    AccountPeer peer;
    Fixture f;
    auto base = peer.base_url();
    EXPECT_EQ(ca::fetch_csrf(*f.client, base).value(), "csrf-1");
    // The quote in the password checks JSON escaping. The peer has no such user and answers 401,
    // yet has_value() holds, since a refusal is still a result.
    ASSERT_TRUE(ca::post_credentials(*f.client, base, "/auth/email/login", kEmail, "p\"w", "csrf-1").has_value());
    ASSERT_TRUE(ca::verify_email_code(*f.client, base, kEmail, "123456", "c").has_value());
    ASSERT_TRUE(ca::resend_verification(*f.client, base, kEmail, "c").has_value());
    // The blanks around the code must be gone from the body, as log[4] shows below.
    ASSERT_TRUE(ca::submit_mfa_code(*f.client, base, "  123456 ").has_value());
    auto log = peer.requests();
    // One request per call above, in order; log[0] is the CSRF request that set the cookie.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].body,
              R"({"email":"a@example.test","password":"p\"w","csrf_token":"csrf-1","turnstile_token":null})");
    EXPECT_EQ(log[1].content_type, "application/json");
    EXPECT_EQ(log[1].cookie, "sid=peer-session");  // the jar carries the CSRF reply's cookie
    EXPECT_EQ(log[2].body, R"({"email":"a@example.test","code":"123456","csrf_token":"c"})");
    EXPECT_EQ(log[3].body, R"({"email":"a@example.test","csrf_token":"c"})");
    EXPECT_EQ(log[4].body, R"({"code":"123456"})");

    (void)ca::enrol_totp(*f.client, base, kEmail);
    // The enrolment's outcome is ignored above; only its first request matters here, an empty POST
    // that must carry no Content-Type.
    auto enrol = peer.requests_to("/auth/api/mfa/enroll/totp");
    ASSERT_EQ(enrol.size(), 1u);
    EXPECT_EQ(enrol[0].body, "");
    EXPECT_FALSE(enrol[0].content_type.has_value());
}

// `csrf_token` wins over `token` when both are present, a repeated key is a parse error, and a
// status with no known reason phrase gets a placeholder.
TEST(AccountClient, CsrfReplies) {
    struct Case {
        CannedReply reply;
        // Start of the token on success, or of the error text on failure; the parser's own wording
        // after "parse: " is left open.
        std::string want;
    } cases[] = {
        {{200, R"({"token":"t"})"}, "t"},
        {{200, R"({"csrf_token":"c","token":"t"})"}, "c"},
        {{200, R"({"csrf_token":""})"}, ""},
        {{200, "{}"}, "CSRF response missing token field"},
        {{403, "nope"}, "CSRF request failed with status 403 Forbidden"},
        {{599, ""}, "CSRF request failed with status 599 <unknown status code>"},
        {{200, R"({"token":"t","token":"u"})"}, "CSRF response parse: "},
    };
    // A fresh peer and client per case, so no cookie or log entry carries over.
    for (auto& c : cases) {
        PeerScenario sc;
        sc.replies["/auth/csrf"] = c.reply;
        AccountPeer peer(sc);
        Fixture f;
        auto r = ca::fetch_csrf(*f.client, peer.base_url());
        std::string got = r ? *r : r.error();
        EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
}

TEST(AccountClient, AuthResponseReading) {
    // Unknown keys such as "extra" are ignored.
    EXPECT_EQ(ca::AuthResponse::parse(R"({"success":false,"error":"bad","extra":[1]})").value(), auth(false, "bad"));
    // The array form lists the fields in order: success, error, code, mfa_required, message. All
    // five must be there, as the four-element entry among the bad inputs shows.
    EXPECT_EQ(ca::AuthResponse::parse(R"([true,null,"C",true,"m"])").value(), auth(true, {}, "C", true, "m"));
    // Refused in turn: a short array, no `success`, a `success` that is text, a repeated key, text
    // after the object, and a numeric `code`.
    for (const char* bad :
         {R"([true,null,null,null])", R"({"error":"x"})", R"({"success":"yes"})", R"({"success":true,"success":false})",
          R"({"success":true} x)", R"({"success":true,"code":1})"})
        EXPECT_FALSE(ca::AuthResponse::parse(bad).has_value()) << bad;
    // Empty optionals are left out of the JSON, but an mfa_required that is present and false is
    // written.
    EXPECT_EQ(auth(true).to_json().dump(), R"({"success":true})");
    EXPECT_EQ(auth(false, "e", "c", false, "m").to_json().dump(),
              R"({"success":false,"error":"e","code":"c","mfa_required":false,"message":"m"})");
}

TEST(AccountClient, LoginRefusalIsAResultAndHtmlIsAParseError) {
    PeerScenario sc;
    sc.replies["/auth/email/login"] = {401, R"({"success":false,"error":"no"})"};
    AccountPeer peer(sc);
    Fixture f;
    auto r = ca::post_credentials(*f.client, peer.base_url(), "/auth/email/login", kEmail, "pw", "c");
    // The body decides, not the status: a 401 that parses as an AuthResponse is a value with
    // success == false.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->success);
    sc.replies["/auth/email/login"] = {500, "<html>oops</html>", "text/html"};
    // The peer holds its own copy of the scenario, so changing `sc` has no effect until it is
    // passed in again.
    peer.set_scenario(sc);
    r = ca::post_credentials(*f.client, peer.base_url(), "/auth/email/login", kEmail, "pw", "c");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("/auth/email/login response parse: ")) << r.error();
}

// Where the body is no AuthResponse, the status decides success. A refusal then takes its error
// text from the body, or from the status line when the body is empty; a 200 that is not JSON
// counts as success.
TEST(AccountClient, SubmitMfaCodeBuildsAResultFromTheStatus) {
    struct Case {
        CannedReply reply;
        ca::AuthResponse want;
    } cases[] = {
        {{400, ""}, auth(false, "HTTP 400 Bad Request")},
        {{400, "plain words", "text/plain"}, auth(false, "plain words")},
        {{200, "not json", "text/plain"}, auth(true)},
        {{401, R"({"success":false,"message":"m"})"}, auth(false, {}, {}, {}, "m")},
        // A refusal that is no AuthResponse reads as its own words, not as nested JSON.
        {{400, R"({"error":"Invalid code"})"}, auth(false, "Invalid code")},
        {{400, R"({"message":"Expired code"})"}, auth(false, "Expired code")},
        {{400, R"({"error":5})"}, auth(false, R"({"error":5})")},
    };
    for (auto& c : cases) {
        PeerScenario sc;
        sc.replies["/auth/api/mfa/verify/totp"] = c.reply;
        AccountPeer peer(sc);
        Fixture f;
        // value() throws on an error, so this also demands that every one of these replies comes
        // back as a result.
        EXPECT_EQ(ca::submit_mfa_code(*f.client, peer.base_url(), "1").value(), c.want) << c.reply.body;
    }
}

TEST(AccountClient, ParseErrorsNeverQuoteTheReply) {
    PeerScenario sc;
    // The trailing comma makes the JSON invalid after the secret has already been read, the moment
    // when a parser message might quote it.
    sc.replies["/auth/api/mfa/enroll/totp"] = {200, R"({"secret":"SECRETSECRET2345",})"};
    AccountPeer peer(sc);
    Fixture f;
    auto r = ca::enrol_totp(*f.client, peer.base_url(), kEmail);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("enrol response parse: ")) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    // The error still has to give a position, so a bad reply can be traced without its contents.
    EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

// All three failures come before the secret is stored or confirmed, so neither the keychain nor
// verify-enrollment may be touched.
TEST(AccountClient, EnrolmentErrors) {
    // 500 characters go in and the error keeps the first 200, so a long reply cannot flood the
    // message.
    std::string long_body(500, 'x');
    struct Case {
        CannedReply reply;
        std::string want;
    } cases[] = {
        {{409, long_body, "text/plain"}, "enrol HTTP 409 Conflict: " + std::string(200, 'x')},
        {{200, R"({"secret":null})"}, "enrol response missing secret"},
        {{200, R"({"secret":"BAD1"})"}, "invalid base32 TOTP secret: invalid symbol at 3"},
    };
    // In "BAD1" the symbols B, A and D are valid and 1 is not in the base32 alphabet; positions
    // count from zero, hence "at 3".
    for (auto& c : cases) {
        PeerScenario sc;
        sc.replies["/auth/api/mfa/enroll/totp"] = c.reply;
        AccountPeer peer(sc);
        Fixture f;
        auto r = ca::enrol_totp(*f.client, peer.base_url(), kEmail);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.want);
        EXPECT_TRUE(peer.requests_to("/auth/api/mfa/verify-enrollment").empty());
        EXPECT_FALSE(f.keychain->peek(ca::kMfaService, kEmail).has_value());
    }
}

// The order under test is: fetch the secret, store it, then confirm. Confirming first could turn
// MFA on with a secret that this machine failed to keep. Each block below breaks one step, and the
// last lets them all succeed.
TEST(AccountClient, EnrolmentStoresTheSecretBeforeConfirming) {
    qm::testing::ScopedEnv no_wait("QMI_TEST_NO_FRESH_TOTP_WAIT", "1");
    {  // a keychain that refuses: the server is never told, so MFA stays off
        AccountPeer peer;
        Fixture f;
        // Makes the write fail with "locked collection", the text expected behind the "keyring
        // set: " prefix.
        f.keychain->fail_set = true;
        auto r = ca::enrol_totp(*f.client, peer.base_url(), kEmail);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "keyring set: locked collection");
        EXPECT_TRUE(peer.requests_to("/auth/api/mfa/verify-enrollment").empty());
    }
    {  // a refused confirmation puts the earlier secret back
        PeerScenario sc;
        sc.replies["/auth/api/mfa/verify-enrollment"] = {400, "bad code", "text/plain"};
        AccountPeer peer(sc);
        Fixture f;
        // An older secret has to be there first, so that restoring it can be told from merely
        // deleting the new one.
        ASSERT_TRUE(f.keychain->set(ca::kMfaService, kEmail, "OLDSECRET").has_value());
        auto r = ca::enrol_totp(*f.client, peer.base_url(), kEmail);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "verify-enrolment HTTP 400 Bad Request: bad code");
        EXPECT_EQ(f.keychain->peek(ca::kMfaService, kEmail), "OLDSECRET");
    }
    {  // a lost reply may hide an accepted confirmation: the new secret stays
        PeerScenario sc;
        // The peer answers after 1500 ms but the client gives up at 500 ms, so the client cannot
        // know whether the confirmation was accepted. Putting the old secret back could lock the
        // account out of MFA, so the new one must remain.
        sc.hangs["/auth/api/mfa/verify-enrollment"] = std::chrono::milliseconds(1500);
        AccountPeer peer(sc);
        Fixture f(std::chrono::milliseconds(500));
        auto r = ca::enrol_totp(*f.client, peer.base_url(), kEmail);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("verify-enrolment request failed: ")) << r.error();
        EXPECT_EQ(f.keychain->peek(ca::kMfaService, kEmail), sc.enrol_secret);
    }
    {  // success: the peer accepts the stored secret's codes
        AccountPeer peer;
        Fixture f;
        ASSERT_TRUE(ca::enrol_totp(*f.client, peer.base_url(), kEmail).has_value());
        // Both sides are optionals; the request count below shows that enrolment went on to submit
        // one code after the confirmation.
        EXPECT_EQ(peer.confirmed_secret(), f.keychain->peek(ca::kMfaService, kEmail));
        EXPECT_EQ(peer.requests_to("/auth/api/mfa/verify/totp").size(), 1u);
    }
}

TEST(AccountClient, FreshCodeWaitGivesUpOnAStoppedClock) {
    PeerScenario sc;
    // Canned, because the peer checks codes against real time and would refuse one computed for
    // second 1000.
    sc.replies["/auth/api/mfa/verify-enrollment"] = {200, "{}"};
    AccountPeer peer(sc);
    // Second 1000 lies in step 33, which runs from 990 to 1019. The frozen clock never reaches
    // 1020, so no new code appears and the wait has to end on the monotonic deadline.
    Fixture f(std::chrono::seconds(20), frozen_clock(1000));
    // Giving up the wait is no failure: the enrolment was confirmed, so the call succeeds, the
    // secret stays, and only the follow-up code is skipped.
    ASSERT_TRUE(ca::enrol_totp(*f.client, peer.base_url(), kEmail).has_value());
    EXPECT_TRUE(peer.requests_to("/auth/api/mfa/verify/totp").empty());
    EXPECT_EQ(f.keychain->peek(ca::kMfaService, kEmail), sc.enrol_secret);
}

TEST(AccountClient, SilentVerifyTriesNowThenPreviousThenNext) {
    PeerScenario sc;
    // Refusing every code forces the client through all of its attempts.
    sc.replies["/auth/api/mfa/verify/totp"] = {401, "{}"};
    AccountPeer peer(sc);
    Fixture f(std::chrono::seconds(20), frozen_clock(1000));
    EXPECT_FALSE(ca::silent_mfa_verify(*f.client, peer.base_url(), kEmail).value());  // no secret: no request
    EXPECT_TRUE(peer.requests().empty());
    ASSERT_TRUE(f.keychain->set(ca::kMfaService, kEmail, kSecret).has_value());
    EXPECT_FALSE(ca::silent_mfa_verify(*f.client, peer.base_url(), kEmail).value());
    auto sent = peer.requests_to("/auth/api/mfa/verify/totp");
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // 1000, 970 and 1030 fall in steps 33, 32 and 34: the current code goes first, then its
        // neighbours, to allow for clocks that differ by up to one step.
        std::uint64_t t = std::array<std::uint64_t, 3>{1000, 970, 1030}[i];
        EXPECT_EQ(sent[i].body, R"({"code":")" + AccountPeer::totp(kSecret, t) + "\"}");
    }
}

TEST(AccountClient, SilentVerifyRemovesAnUnusableSecretOnce) {
    AccountPeer peer;
    Fixture f;
    // Planted straight in the fake keychain, since account_mfa_save_secret checks that a secret
    // decodes before storing it.
    ASSERT_TRUE(f.keychain->set(ca::kMfaService, kEmail, "NOT-BASE32").has_value());
    EXPECT_FALSE(ca::silent_mfa_verify(*f.client, peer.base_url(), kEmail).value());
    ASSERT_EQ(f.stderr_lines.size(), 1u);
    EXPECT_TRUE(f.stderr_lines[0].starts_with("[account] keychain TOTP secret unusable, removing: invalid base32"));
    EXPECT_FALSE(f.keychain->peek(ca::kMfaService, kEmail).has_value());
    // The entry is gone by now, so the second call takes the no-secret path and adds no further
    // line.
    EXPECT_FALSE(ca::silent_mfa_verify(*f.client, peer.base_url(), kEmail).value());
    EXPECT_EQ(f.stderr_lines.size(), 1u);
    EXPECT_TRUE(peer.requests().empty());
}

TEST(AccountClient, AHungServerMeetsTheLimit) {
    PeerScenario sc;
    sc.hangs["/auth/csrf"] = std::chrono::milliseconds(2000);
    AccountPeer peer(sc);
    // The limit of 300 ms is well below the 2000 ms hang. The bound of 1500 ms sits between them,
    // so passing it shows that the client stopped waiting by itself.
    Fixture f(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    auto r = ca::fetch_csrf(*f.client, peer.base_url());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("CSRF request failed: ")) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(AccountCommands, ServerUrlIsCheckedWhenSetAndWhenUsed) {
    Fixture f;
    // The text begins like a local URL, but "localhost:1" is a user name and password here and the
    // host follows the "@". The prefix test lets it through and the parser catches it.
    auto r = ca::account_set_server_url(*f.client, "http://localhost:1@evil.example/");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ca::kNoUserInfo);
    // A refused URL must leave no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "account.json"));
    // The check ignores case while the stored text keeps it; only the trailing slash is dropped.
    EXPECT_EQ(ca::account_set_server_url(*f.client, "HTTP://LOCALHOST:8080/x/").value(), "HTTP://LOCALHOST:8080/x");
    // Blank input selects the default server.
    EXPECT_EQ(ca::account_set_server_url(*f.client, "  ").value(), ca::default_base_url());

    AccountPeer peer;
    f.store_server("http://0x7f.0.0.1:" + std::to_string(peer.port()));
    auto login = ca::account_login(*f.client, kEmail, "pw", "c");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), ca::kHttpsOnly);
    // The refusal comes before any request, so the password never leaves the program.
    EXPECT_TRUE(peer.requests().empty());
}

TEST(AccountCommands, SignUpRecordsTheSignInAndEnrols) {
    qm::testing::ScopedEnv no_wait("QMI_TEST_NO_FRESH_TOTP_WAIT", "1");
    AccountPeer peer;
    Fixture f;
    // Stored with a trailing slash, which must be gone from both the signed-in URL and the
    // rewritten file below.
    f.store_server(peer.base_url() + "/");
    auto r = ca::account_signup(*f.client, kEmail, "hunter2", "c");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"success":true})");
    EXPECT_EQ(f.client->server_url(), peer.base_url());
    EXPECT_EQ(ca::load_account_file(f.dir.path()), (ca::AccountFile{peer.base_url(), kEmail}));
    EXPECT_EQ(peer.confirmed_secret(), f.keychain->peek(ca::kMfaService, kEmail));
    std::ifstream in(f.dir.path() / "account.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The password must not end up in account.json.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    auto status = ca::account_get_status(*f.client).value();
    EXPECT_EQ(status["logged_in"], true);
    // Signing up does not store the password; that takes a separate account_save_password.
    EXPECT_EQ(status["stored_password"], false);
    EXPECT_TRUE(ca::account_logout(*f.client).has_value());
    // Logging out twice is allowed and succeeds both times.
    EXPECT_TRUE(ca::account_logout(*f.client).has_value());
    EXPECT_EQ(ca::account_get_status(*f.client).value()["logged_in"], false);
}

// The shared Node peer checks codes with otplib: our TOTP against an independent one.
TEST(AccountCommands, SignUpVerifyAndLoginAgainstTheSharedPeer) {
    // Stays set until the test ends, so it covers the later login as well as the sign-up.
    qm::testing::ScopedEnv no_wait("QMI_TEST_NO_FRESH_TOTP_WAIT", "1");
    qm::testing::AccountPeer peer(nlohmann::json{{"verify_code", "424242"}});
    Fixture f;
    f.store_server(peer.http_url());
    auto csrf = ca::account_get_csrf(*f.client);
    ASSERT_TRUE(csrf.has_value()) << csrf.error();
    ASSERT_EQ(ca::account_signup(*f.client, kEmail, "hunter2", csrf->get<std::string>())->dump(),
              R"({"success":true})");
    auto account = peer.state()["accounts"][0];
    EXPECT_EQ(account["enrolled"], true);
    // Server and keychain must hold the same secret, or later codes would not match.
    EXPECT_EQ(account["secret"], f.keychain->peek(ca::kMfaService, kEmail).value_or(""));

    // E-mail verification: a wrong code is the server's refusal, the right one signs in.
    csrf = ca::account_get_csrf(*f.client);
    // nlohmann::json sorts object keys, so "error" comes before "success" here, whereas
    // AuthResponse::to_json keeps the field order.
    EXPECT_EQ(ca::account_verify(*f.client, kEmail, "000000", csrf->get<std::string>())->dump(),
              R"({"error":"Invalid verification code","success":false})");
    EXPECT_EQ(ca::account_verify(*f.client, kEmail, "424242", csrf->get<std::string>())->dump(), R"({"success":true})");
    EXPECT_EQ(ca::account_resend(*f.client, kEmail, csrf->get<std::string>())->dump(), R"({"success":true})");

    // A new session passes MFA with the stored secret alone.
    ca::account_logout(*f.client);
    // The login below uses a newly fetched CSRF token rather than the one from before the logout.
    csrf = ca::account_get_csrf(*f.client);
    ASSERT_EQ(ca::account_login(*f.client, kEmail, "hunter2", csrf->get<std::string>())->dump(), R"({"success":true})");
    std::vector<std::string> calls;
    for (auto& r : peer.requests())
        calls.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // Login ends by submitting a code made from the stored secret, without asking the user.
    EXPECT_EQ(calls.back(), "POST /auth/api/mfa/verify/totp");
    EXPECT_EQ(ca::account_mfa_silent_verify(*f.client).value(), true);
    EXPECT_EQ(ca::account_mfa_verify(*f.client, "000000")->dump(), R"({"error":"Invalid code","success":false})");
}

// Account replies are bounded: a reply past the limit is refused, whatever its status, and read
// no further.
TEST(AccountCommands, AnOversizedReplyIsRefused) {
    // The filler alone is as long as the limit, 1048576 bytes, and the JSON around it pushes the
    // reply over. The document is valid and its status is 200, so size is the only ground for
    // refusing it.
    const std::string big = R"({"success":true,"message":")" + std::string(ca::kAccountReplyLimit, 'm') + "\"}";
    const std::string too_large = "reply too large (more than " + std::to_string(ca::kAccountReplyLimit) + " bytes)";
    qm::testing::AccountPeer peer(
        nlohmann::json{{"responses",
                        {{"POST /auth/email/login", {{{"status", 200}, {"body", big}}}},
                         {"POST /auth/api/mfa/verify/totp", {{{"status", 200}, {"body", big}}}}}}});
    Fixture f;
    f.store_server(peer.http_url());
    auto login = ca::post_credentials(*f.client, peer.http_url(), "/auth/email/login", kEmail, "pw", "c");
    // Unlike a refused login, an oversized reply is an error, reported with the same prefix as a
    // parse failure.
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "/auth/email/login response parse: " + too_large);
    auto mfa = ca::account_mfa_verify(*f.client, "123456");
    ASSERT_FALSE(mfa);
    EXPECT_EQ(mfa.error(), "MFA verify response parse: " + too_large);
}

TEST(AccountCommands, SignUpSkipsEnrolmentWhenVerificationComesFirst) {
    // Either code means the address has to be verified first, so enrolment must not start during
    // sign-up.
    for (const char* code : {"VERIFICATION_REQUIRED", "EMAIL_VERIFICATION_REQUIRED"}) {
        PeerScenario sc;
        sc.signup_code = code;
        AccountPeer peer(sc);
        Fixture f;
        f.store_server(peer.base_url());
        ASSERT_TRUE(ca::account_signup(*f.client, kEmail, "pw", "c").has_value());
        EXPECT_TRUE(peer.requests_to("/auth/api/mfa/enroll/totp").empty()) << code;
    }
}

TEST(AccountCommands, AFailedAutoEnrolmentIsOneStderrLine) {
    AccountPeer peer;
    Fixture f;
    // Only writes to the keychain fail, which stops enrolment between fetching the secret and
    // confirming it.
    f.keychain->fail_set = true;
    f.store_server(peer.base_url());
    // The account exists by then, so sign-up reports success and the enrolment failure goes to
    // standard error alone.
    ASSERT_TRUE(ca::account_signup(*f.client, kEmail, "pw", "c").has_value());
    ASSERT_EQ(f.stderr_lines.size(), 1u);
    EXPECT_EQ(f.stderr_lines[0], "[account] auto-enrol TOTP failed (non-fatal): keyring set: locked collection");
    EXPECT_TRUE(peer.requests_to("/auth/api/mfa/verify-enrollment").empty());
}

TEST(AccountCommands, SilentReloginUsesTheStoredPassword) {
    qm::testing::ScopedEnv no_wait("QMI_TEST_NO_FRESH_TOTP_WAIT", "1");
    PeerScenario sc;
    AccountPeer peer(sc);
    Fixture f;
    f.store_server(peer.base_url());
    // Having no stored password is an ordinary "no", not an error.
    EXPECT_EQ(ca::account_silent_relogin(*f.client).value(), false);  // no password stored
    // Registers the user at the peer, which compares the password on each login, so the stored one
    // must be the same "pw".
    ASSERT_TRUE(ca::account_signup(*f.client, kEmail, "pw", "c").has_value());
    ca::account_logout(*f.client);
    ASSERT_TRUE(ca::account_save_password(*f.client, kEmail, "pw").has_value());
    EXPECT_EQ(ca::account_silent_relogin(*f.client).value(), true);
    // The relogin has to restore the signed-in state that logout cleared, not just return true.
    EXPECT_TRUE(f.client->server_url().has_value());
    // With reads failing too, the answer is an error and not `false`, so a locked keychain is not
    // mistaken for an absent password.
    f.keychain->fail_all = true;
    auto r = ca::account_silent_relogin(*f.client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "keyring get: locked collection");
}

TEST(AccountCommands, LocalSecretsAndForget) {
    Fixture f;
    auto bad = ca::account_mfa_save_secret(*f.client, kEmail, "ABC1");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "invalid base32 TOTP secret: invalid symbol at 3");
    // The bad secret was refused before anything was written.
    EXPECT_EQ(ca::account_mfa_has_secret(*f.client, kEmail).value(), false);
    ASSERT_TRUE(ca::account_mfa_save_secret(*f.client, kEmail, kSecret).has_value());
    EXPECT_EQ(ca::account_mfa_has_secret(*f.client, kEmail).value(), true);
    // An empty address cannot name a keychain entry, which gives the "entry" prefix rather than
    // the "set" one; that prefix is 15 characters long.
    EXPECT_EQ(ca::account_save_password(*f.client, "", "pw").error().substr(0, 15), "keyring entry: ");

    f.store_server("https://s.example");
    // Forgetting some other address must leave the remembered one in the file.
    ASSERT_TRUE(ca::account_forget(*f.client, "other@example.test").has_value());
    EXPECT_EQ(ca::load_account_file(f.dir.path()).email, kEmail);  // untouched
    ASSERT_TRUE(ca::account_forget(*f.client, kEmail).has_value());
    // Forgetting the remembered address drops it but keeps the server URL; the TOTP secret goes as
    // well.
    EXPECT_EQ(ca::load_account_file(f.dir.path()), (ca::AccountFile{"https://s.example", std::nullopt}));
    EXPECT_EQ(ca::account_mfa_has_secret(*f.client, kEmail).value(), false);
    EXPECT_EQ(ca::account_mfa_enroll(*f.client).error(), "No remembered email — sign in first.");
}

// Four threads read while four log in and rewrite the server URL, all through one client and one
// account.json. Nobody has signed up, so the logins are refused; the single results do not matter.
TEST(AccountCommands, ConcurrentCommandsShareOneClient) {
    qm::testing::ScopedEnv no_wait("QMI_TEST_NO_FRESH_TOTP_WAIT", "1");
    AccountPeer peer;
    Fixture f;
    f.store_server(peer.base_url());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            if (i % 2) {
                (void)ca::account_get_csrf(*f.client);
                (void)ca::account_get_status(*f.client);
            } else {
                (void)ca::account_login(*f.client, kEmail, "pw", "c");
                (void)ca::account_set_server_url(*f.client, peer.base_url());
            }
        });
    for (auto& t : threads) t.join();
    // Every writer stores the same URL, so the final value does not depend on thread order, and a
    // torn or lost file would show here.
    EXPECT_EQ(ca::load_account_file(f.dir.path()).server_url, peer.base_url());
}

}  // namespace

namespace {

TEST(AccountClient, RefusesASelfSignedHttpsPeer) {
    qm::testing::TempDir dir("qm-tls");
    auto key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
    auto made = qm::child_process::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                        "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                        "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(made && made->succeeded());
    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/auth/csrf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"csrf_token":"c"})", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    Fixture f;
    auto r = ca::fetch_csrf(*f.client, "https://127.0.0.1:" + std::to_string(port));
    // The server is stopped and joined before the first ASSERT after the thread starts: returning
    // from the test with a joinable std::thread would terminate the program.
    server.stop();
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("CSRF request failed: ")) << r.error();
    // The word "certificate" separates a refused TLS handshake from a plain connection failure,
    // which has the same prefix.
    EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

}  // namespace
