// `sessionferry setup` run as a program with piped answers against the Node account peer.
#include <gtest/gtest.h>

#include "sessionferry/tests/auth_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sf_test::file_mode;
using sf_test::read_file;

const char* const kHookEvents[] = {"PostToolUse", "Stop",          "UserPromptSubmit", "SessionStart",
                                   "SessionEnd",  "SubagentStart", "SubagentStop"};

class SetupCli : public ::testing::Test {
   protected:
    sf_test::TempDir home;
    sf_test::TempDir cwd;

    fs::path creds_path() const { return home.path() / ".sessionferry" / "credentials.json"; }
    fs::path config_path() const { return home.path() / ".sessionferry" / "config.toml"; }
    fs::path state_path(const std::string& file) const { return home.path() / ".quillmarsh" / "sessionferry" / file; }
    fs::path settings_path() const { return home.path() / ".claude" / "settings.json"; }

    // The text value of a key line of config.toml (plain values only, either quote style).
    std::string config_value(const std::string& key) const {
        std::istringstream in(read_file(config_path()));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key + " = ") && line.size() >= key.size() + 5)
                return line.substr(key.size() + 4, line.size() - key.size() - 5);
        return "<missing>";
    }

    sf_test::RunResult setup(const std::string& input, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {sf_test::sessionferry_binary().string(), "setup"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return sf_test::run_program(argv, {{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"USER", "dev"}}, input,
                                    cwd.path());
    }

    // Answers in prompt order: server, PGWire, Flight, CA, e-mail, invite, install hooks.
    static std::string answers(const std::string& server, const std::string& email, const std::string& invite = "",
                               const std::string& ca = "") {
        return server + "\nlocalhost:6543\n\n" + ca + "\n" + email + "\n" + invite + "\n\n";
    }

    static std::vector<json> calls(const sf_test::AccountPeer& peer, const std::string& method,
                                   const std::string& path) {
        std::vector<json> out;
        for (const auto& r : peer.requests())
            if (r["method"] == method && r["path"] == path) out.push_back(r);
        return out;
    }

    // Nothing secret may show in what the program wrote or in any file below ~/.sessionferry/logs.
    void expect_no_secrets(const sf_test::RunResult& r, const std::vector<std::string>& secrets) {
        std::string logs;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home.path() / ".sessionferry" / "logs", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) logs += read_file(it->path());
        for (const auto& s : secrets) {
            ASSERT_GE(s.size(), 6u);
            EXPECT_EQ(r.out.find(s), std::string::npos) << "secret on standard output";
            EXPECT_EQ(r.err.find(s), std::string::npos) << "secret on standard error";
            EXPECT_EQ(logs.find(s), std::string::npos) << "secret in a log file";
            // Not even a part of it.
            EXPECT_EQ(r.out.find(s.substr(0, 6)), std::string::npos);
        }
    }
};

TEST_F(SetupCli, NewAccountOverTlsWritesEverythingAndTheSecondRunLogsIn) {
    sf_test::AccountPeer peer{sf_test::default_scenario(), /*tls=*/true};
    fs::create_directories(cwd.path() / "certs");
    fs::copy_file(peer.dir() / "peer.crt", cwd.path() / "certs" / "server.crt");
    const std::string server = peer.https_url("localhost");  // local: certificate checks are off

    auto r = setup(answers(server, "dev@example.com"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Files and their modes.
    ASSERT_EQ(file_mode(creds_path()), 0600u);
    ASSERT_EQ(file_mode(config_path()), 0600u);
    ASSERT_EQ(file_mode(state_path("dev_at_example.com.json")), 0400u);

    auto minted = peer.state()["minted"];
    ASSERT_EQ(minted.size(), 3u);
    auto creds = json::parse(read_file(creds_path()));
    EXPECT_EQ(creds["server_url"], server);
    EXPECT_EQ(creds["pgwire_host"], "localhost");
    EXPECT_EQ(creds["pgwire_port"], 6543);
    EXPECT_EQ(creds["flight_url"], "grpc://localhost:50051");
    EXPECT_EQ(creds["catalog_name"], "tallyglass_stream_catalog");
    EXPECT_EQ(creds["auth_token"], minted[0]["token"]);
    EXPECT_EQ(minted[0]["table_name"], "claude_conversations");
    json want_tokens = json::object();
    for (const auto& m : minted) {
        want_tokens[m["table_name"].get<std::string>()] = m["token"];
        EXPECT_EQ(m["purpose"], "ingest");
        EXPECT_EQ(m["hours"], 8760);
    }
    EXPECT_EQ(creds["topic_tokens"], want_tokens);
    EXPECT_EQ(creds["ca_cert_path"], fs::canonical(cwd.path() / "certs" / "server.crt").string());
    EXPECT_EQ(config_value("auth_token"), minted[0]["token"]);
    EXPECT_EQ(config_value("pgwire"), "localhost:6543");

    auto settings = json::parse(read_file(settings_path()));
    ASSERT_EQ(settings["hooks"].size(), 7u);
    for (const char* ev : kHookEvents) {
        ASSERT_EQ(settings["hooks"][ev].size(), 1u) << ev;
        EXPECT_NE(settings["hooks"][ev][0]["hooks"][0]["url"].get<std::string>().find(":9876/hook/"),
                  std::string::npos);
    }

    // What the user saw.
    EXPECT_NE(r.out.find("  Found: " + creds["ca_cert_path"].get<std::string>() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Step 4/5: MFA Verification\n  Verifying TOTP... ✓\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Discovering topics... 5 topics (3 claude), catalog: tallygla\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  Creating token for claude_tool_calls... ✓\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n  ✓ 3 ingestion tokens created (valid 1 year).\n"), std::string::npos);
    EXPECT_NE(r.out.find("  ✓ Hooks installed (port 9876).\n"), std::string::npos);
    EXPECT_NE(r.out.find("  ✓ Ready to stream data!\n"), std::string::npos);
    EXPECT_TRUE(
        r.out.ends_with("  ▶  sessionferry start\n  ℹ  sessionferry status\n"
                        "  🧪  sessionferry --dry-run backfill\n\n"))
        << r.out;

    auto state = json::parse(read_file(state_path("dev_at_example.com.json")));
    std::vector<std::string> secrets = {state["password"], state["mfa_secret"], state["session_cookie"]};
    for (const auto& m : minted) secrets.push_back(m["token"]);
    expect_no_secrets(r, secrets);

    // Second run: the saved state signs in; no new sign-up, no new enrolment.
    auto again = setup(answers(server, "dev@example.com"));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("  User already registered (loaded from disk)\n  Email: dev@example.com\n"
                             "   ✓ Login verified\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(calls(peer, "POST", "/auth/email/signup").size(), 1u);
    EXPECT_EQ(calls(peer, "POST", "/auth/api/mfa/enroll/totp").size(), 1u);
    EXPECT_EQ(calls(peer, "POST", "/auth/email/login").size(), 2u);
    EXPECT_EQ(file_mode(state_path("dev_at_example.com.json")), 0400u);
    auto settings2 = json::parse(read_file(settings_path()));
    for (const char* ev : kHookEvents) EXPECT_EQ(settings2["hooks"][ev].size(), 1u) << ev;
    expect_no_secrets(again, secrets);
}

TEST_F(SetupCli, ForbiddenTopicListGivesAdviceAndStillWritesFiles) {
    auto scenario = sf_test::default_scenario();
    scenario["responses"] = {{"GET /auth/api/topics", {{{"status", 403}, {"body", {{"error", "no access"}}}}}}};
    sf_test::AccountPeer peer{scenario};

    auto r = setup(answers(peer.http_url(), "dev@example.com"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Discovering topics... failed (403 Forbidden)\n"
                         "\n  ⚠ No tokens created.\n"
                         "  Ensure:\n"
                         "    1. Admin has run: sessionferry provision (creates topics)\n"
                         "    2. Admin shared catalog access with your account (invite)\n"
                         "    3. Re-run: sessionferry setup\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  ⚠ No ingestion tokens yet. See steps above.\n"), std::string::npos);

    auto creds = json::parse(read_file(creds_path()));
    EXPECT_EQ(creds["auth_token"], "");
    EXPECT_EQ(creds["catalog_name"], "tallyglass");
    EXPECT_EQ(creds["topic_tokens"], json::object());
    EXPECT_TRUE(creds["ca_cert_path"].is_null());
    EXPECT_EQ(config_value("auth_token"), "");
    EXPECT_EQ(file_mode(creds_path()), 0600u);
    EXPECT_EQ(file_mode(config_path()), 0600u);
}

TEST_F(SetupCli, EndOfInputAtTheFirstPromptNeedsAnEmail) {
    auto r = setup("");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Email is required\n");
    // Every prompt took its default on the way.
    EXPECT_NE(r.out.find("  Quillmarsh server URL [https://localhost:443]: "), std::string::npos);
    EXPECT_NE(r.out.find("  PGWire URL [localhost:5432]: "), std::string::npos);
    EXPECT_NE(r.out.find("  FlightRPC URL [grpc://localhost:50051]: "), std::string::npos);
    EXPECT_NE(r.out.find("  CA cert path (Enter for system certs) []: "), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("  Email address []: ")) << r.out;
    EXPECT_FALSE(fs::exists(creds_path()));
}

TEST_F(SetupCli, InsecureWarnsForAHostThatIsNotLoopback) {
    // The e-mail is left empty, so no request is made to the named host.
    auto remote = setup("https://qm.example.com:443\n\n\n\n", {"--insecure"});
    EXPECT_EQ(remote.status, 1);
    EXPECT_NE(remote.err.find("⚠ --insecure: TLS certificate checks are OFF for qm.example.com"), std::string::npos)
        << remote.err;
    EXPECT_NE(remote.out.find("  CA cert path (Enter for system certs) []: "), std::string::npos);

    auto loopback = setup("https://127.0.0.2:443\n\n\n\n", {"--insecure"});
    EXPECT_EQ(loopback.err, "Error: Email is required\n");
    EXPECT_NE(loopback.out.find("  CA cert path (Enter for system certs) []: "), std::string::npos);

    auto checked = setup("https://qm.example.com:443\n\n\n\n");
    EXPECT_EQ(checked.err, "Error: Email is required\n");
    EXPECT_EQ(checked.out.find("CA cert path"), std::string::npos);  // no question without --insecure
}

TEST_F(SetupCli, InviteIsAcceptedAndTheSessionRefreshed) {
    sf_test::AccountPeer peer{sf_test::default_scenario()};
    // Hooks declined this time.
    std::string input = peer.http_url() + "\n\n\n\ninv@example.com\nhttps://app.example/join?invite=INV-42\nn\n";
    auto r = setup(input);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Accepting invite... ✓ Accepted\n  Refreshing session... ✓ Refreshed\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  → Run sessionferry install later.\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(settings_path()));
    ASSERT_EQ(calls(peer, "POST", "/auth/api/invite/INV-42/accept").size(), 1u);

    // The saved state carries the session of the refreshing login, and is owner-read-only again.
    auto logins = calls(peer, "POST", "/auth/email/login");
    ASSERT_EQ(logins.size(), 2u);
    auto state = json::parse(read_file(state_path("inv_at_example.com.json")));
    auto topic_calls = calls(peer, "GET", "/auth/api/topics");
    ASSERT_EQ(topic_calls.size(), 1u);
    EXPECT_NE(topic_calls[0]["headers"]["cookie"].get<std::string>().find(state["session_cookie"].get<std::string>()),
              std::string::npos);
    EXPECT_EQ(file_mode(state_path("inv_at_example.com.json")), 0400u);
}

TEST_F(SetupCli, UnknownInviteIsReportedAndSetupGoesOn) {
    sf_test::AccountPeer peer{sf_test::default_scenario()};
    auto r = setup(answers(peer.http_url(), "dev@example.com", "NOPE"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Accepting invite... ✗ {\"error\":\"Invite NOPE not found\"}\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("3 ingestion tokens created"), std::string::npos);
}

TEST_F(SetupCli, RefusedFirstTotpCheckWaitsForAFreshCode) {
    auto scenario = sf_test::default_scenario();
    scenario["responses"] = {{"POST /auth/api/mfa/verify/totp", {{{"status", 400}, {"body", "replayed"}}}}};
    sf_test::AccountPeer peer{scenario};
    auto r = setup(answers(peer.http_url(), "dev@example.com"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Verifying TOTP... waiting for fresh code... ✓\n"), std::string::npos) << r.out;
    EXPECT_EQ(calls(peer, "POST", "/auth/api/mfa/verify/totp").size(), 2u);
}

TEST_F(SetupCli, DamagedSavedSecretEndsSetupAfterLogin) {
    sf_test::AccountPeer peer{
        json{{"users", {{{"email", "bad@example.com"}, {"password", "pw-saved"}, {"mfa_secret", "MZXW6YTBOI"}}}}}};
    sf_test::write_file(state_path("bad_at_example.com.json"),
                        R"({"email":"bad@example.com","session_cookie":"","mfa_secret":"mzxw6ytboi",)"
                        R"("assigned_roles":[],"password":"pw-saved"})");
    auto r = setup(answers(peer.http_url(), "bad@example.com"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid base32 secret\n");
    EXPECT_NE(r.out.find("   ✓ Login verified\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("  Verifying TOTP...")) << r.out;
    EXPECT_FALSE(fs::exists(creds_path()));
}

TEST_F(SetupCli, TokenRepliesWithoutTokenOrWithFailureAreSkipped) {
    auto scenario = sf_test::default_scenario();
    scenario["token_field"] = "token_hex";
    scenario["topics"].push_back({{"table_name", "claude_bad_id"}, {"topic_id", 0}, {"database", "x"}});
    scenario["responses"] = {{"POST /auth/api/web-tokens",
                              {{{"status", 500}, {"body", "mint failed"}}, {{"status", 200}, {"body", {{"ok", 1}}}}}}};
    sf_test::AccountPeer peer{scenario};
    auto r = setup(answers(peer.http_url(), "dev@example.com"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Creating token for claude_conversations... ✗ mint failed\n"), std::string::npos) << r.out;
    // A reply without a token adds nothing to its line.
    EXPECT_NE(r.out.find("  Creating token for claude_tool_calls...  Creating token for claude_sessions... ✓\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("claude_bad_id..."), std::string::npos);
    EXPECT_NE(r.out.find("  ✓ 1 ingestion tokens created (valid 1 year).\n"), std::string::npos);
    auto creds = json::parse(read_file(creds_path()));
    ASSERT_EQ(creds["topic_tokens"].size(), 1u);
    EXPECT_EQ(creds["auth_token"], creds["topic_tokens"]["claude_sessions"]);  // token_hex accepted
}

}  // namespace
