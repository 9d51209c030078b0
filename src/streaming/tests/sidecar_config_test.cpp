// Tokens and the sidecar's two files, against the loopback account server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/sidecar_files.hpp"
#include "common/testing/scoped.hpp"
#include "common/toml_text.hpp"
#include "src/account/tests/account_peer.hpp"
#include "src/account/tests/fake_keychain.hpp"
#include "src/streaming/sidecar_config.hpp"
#include "src/streaming/web_tokens.hpp"

namespace cs = commands::streaming;
namespace ca = commands::account;
using qm_test::AccountPeer;
using qm_test::PeerScenario;

namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Home {
    qm::testing::TempDir dir{"qm-sidecar"};
    qm::testing::ScopedEnv home{"HOME", dir.path().string()};
    qm::testing::ScopedEnv user{"USER", "ana"};
    std::filesystem::path folder() const { return dir.path() / ".sessionferry"; }
};

std::shared_ptr<ca::AccountClient> signed_in(const std::string& base) {
    ca::AccountClientOptions o;
    o.keychain = std::make_shared<qm_test::FakeKeychain>();
    auto c = ca::AccountClient::create(o);
    c->set_signed_in(base, "a@example.test");
    return c;
}

TEST(WebTokens, RefusalsExplainThemselves) {
    struct Case {
        int status;
        std::string body;
        std::string want;
    } cases[] = {
        {403, "mfa_required",
         "Token request failed (HTTP 403 Forbidden — two-factor verification required.). Server said: mfa_required"},
        {403, "mfa_required mfa_enrollment_required",
         "Token request failed (HTTP 403 Forbidden — two-factor enrolment required.). Server said: mfa_required "
         "mfa_enrollment_required"},
        {400, "MFA Enrollment Required",
         "Token request failed (HTTP 400 Bad Request — two-factor enrolment required.). Server said: MFA Enrollment "
         "Required"},
        {401, "",
         "Token request failed (HTTP 401 Unauthorized — session expired. Sign out and sign in again.). Server said: "},
        {500, "", "Token request failed (HTTP 500 Internal Server Error). Server said: "},
        {500, std::string(300, 'y'),
         "Token request failed (HTTP 500 Internal Server Error). Server said: " + std::string(200, 'y')},
        {200, R"({"token":"t","usage_url":null})",
         "web-tokens response parse: invalid type: null, expected a string for `usage_url`"},
        {200, R"({"token":""})", "web-tokens response missing token field"},
        {200, R"({"token":"sf-secret-1",})", "web-tokens response parse: "},
    };
    for (auto& c : cases) {
        PeerScenario sc;
        sc.replies["/auth/api/web-tokens"] = {c.status, c.body, "text/plain"};
        AccountPeer peer(sc);
        auto client = signed_in(peer.base_url());
        auto r = cs::request_web_token(*client, peer.base_url(), "secrets", "n", 0, 1);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        EXPECT_EQ(r.error().find("sf-secret"), std::string::npos);  // a token never shows in an error
    }
}

TEST(WebTokens, MintDefaults) {
    AccountPeer peer;
    auto client = signed_in(peer.base_url());
    EXPECT_EQ(cs::streaming_mint_token(*client, {}).value(), "sf-1");
    (void)cs::streaming_mint_token(*client, {"stream", {}, {}, {}});
    (void)cs::streaming_mint_token(*client, {"Stream", 3, {}, "x"});
    auto sent = peer.requests_to("/auth/api/web-tokens");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body,
              R"({"purpose":"secrets","topic_id":0,"hours":8760,"name":"quillmarsh-intelligence-desktop"})");
    EXPECT_EQ(sent[1].body, R"({"purpose":"stream","topic_id":0,"hours":24,"name":"quillmarsh-intelligence-desktop"})");
    EXPECT_EQ(sent[2].body, R"({"purpose":"Stream","topic_id":3,"hours":8760,"name":"x"})");
    client->clear_signed_in();
    EXPECT_EQ(cs::streaming_mint_token(*client, {}).error(), "Not signed in. Sign in via Settings → Account first.");
}

TEST(SidecarFiles, EndpointsFromTheBaseUrl) {
    struct Case {
        const char* base;
        const char* host;
        const char* flight;
    } cases[] = {
        {"https://h.example:8443/app/", "h.example", "grpc+tls://h.example:50051"},
        {"http://h.example", "h.example", "grpc://h.example:50051"},
        {"HTTPS://h.example", "h.example", "grpc+tls://h.example:50051"},  // TLS whatever the case
        {"http://[::1]:8080/", "[::1]", "grpc://[::1]:50051"},
        {"h.example/p", "h.example", "grpc+tls://h.example:50051"},
    };
    for (auto c : cases) {
        auto e = cs::endpoints_of(c.base);
        EXPECT_EQ(e.pgwire_host, c.host) << c.base;
        EXPECT_EQ(e.flight_url, c.flight) << c.base;
    }
}

TEST(SidecarFiles, WritesBothFilesByteExactAndOwnerOnly) {
    Home home;
    PeerScenario sc;
    sc.token_prefix = "qmi-";
    sc.topics = R"([{"topic_id":0,"table_name":"claude_zero"},{"topic_id":4,"table_name":"claudex"},
                    {"topic_id":5,"table_name":"claude_a","database":null},
                    {"topic_id":6,"table_name":"claude_b","database":"lake"},
                    {"topic_id":7,"table_name":"claude_a","database":"other"}])";
    AccountPeer peer(sc);
    auto client = signed_in(peer.base_url() + "/");
    std::filesystem::create_directories(home.folder());
    std::ofstream(home.folder() / "credentials.json") << "old";
    ::chmod((home.folder() / "credentials.json").c_str(), 0644);

    auto r = cs::write_sidecar_config(*client);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (home.folder() / "credentials.json").string());
    std::string url = peer.base_url() + "/";
    EXPECT_EQ(read(home.folder() / "credentials.json"),
              "{\n  \"server_url\": \"" + url +
                  "\",\n  \"pgwire_host\": \"127.0.0.1\",\n  \"pgwire_port\": 5432,\n  \"flight_url\": "
                  "\"grpc://127.0.0.1:50051\",\n  \"auth_token\": \"qmi-1\",\n  \"catalog_name\": \"lake\",\n  "
                  "\"topic_tokens\": {\n    \"claude_a\": \"qmi-4\",\n    \"claude_b\": \"qmi-3\"\n  }\n}");
    EXPECT_EQ(read(home.folder() / "config.toml"),
              "[server]\nquillmarsh_url = \"grpc://127.0.0.1:50051\"\npgwire = \"127.0.0.1:5432\"\nauth_token = "
              "\"qmi-1\"\n\n[collector]\nhooks_port = 9876\nbatch_size = 1000\nflush_interval_ms = 100\n\n[user]\n"
              "user_id = \"ana\"\n\n[watcher]\nclaude_dir = \"" +
                  (home.dir.path() / ".claude").string() + "\"\npoll_interval_secs = 2\n");
    for (const char* f : {"credentials.json", "config.toml"}) {
        struct stat st {};
        ASSERT_EQ(::stat((home.folder() / f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    auto names = peer.requests_to("/auth/api/web-tokens");
    ASSERT_EQ(names.size(), 4u);
    EXPECT_NE(names[1].body.find(R"("name":"qmi-claude_a")"), std::string::npos);
    // The sidecar's reader takes what the desktop wrote.
    auto creds = qm::sidecar::Credentials::from_json_text(read(home.folder() / "credentials.json"));
    ASSERT_TRUE(creds.has_value()) << creds.error().message;
    EXPECT_FALSE(creds->ca_cert_path.has_value());
}

TEST(SidecarFiles, FailuresBeforeWritingChangeNothing) {
    Home home;
    struct Case {
        std::string topics;
        int status;
        std::string want;
    } cases[] = {
        {"[]", 200, "Your account has access to 0 topics but none are claude_* tables"},
        {R"([{"topic_id":0,"table_name":"claude_x"},{"topic_id":2,"table_name":"claude"}])", 200,
         "Your account has access to 2 topics"},
        {R"([{"topic_id":-1,"table_name":"claude_x"}])", 200, "topics parse: "},
        {"MFA_REQUIRED please", 403,
         "Topics request failed (HTTP 403 Forbidden — mfa_required). Server said: MFA_REQUIRED please"},
    };
    for (auto& c : cases) {
        PeerScenario sc;
        sc.replies["/auth/api/topics"] = {c.status, c.topics};
        AccountPeer peer(sc);
        auto client = signed_in(peer.base_url());
        auto r = cs::write_sidecar_config(*client);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
        EXPECT_FALSE(std::filesystem::exists(home.folder()));
    }
    auto none = signed_in("http://127.0.0.1:1");
    none->clear_signed_in();
    EXPECT_EQ(cs::write_sidecar_config(*none).error(), "Not signed in.");
}

TEST(SidecarFiles, UserNameAndEscapes) {
    Home home;
    qm::testing::ScopedEnv user("USER", "a\"b\\c\nd\x01\x7f");
    AccountPeer peer;
    auto client = signed_in(peer.base_url());
    ASSERT_TRUE(cs::write_sidecar_config(*client).has_value());
    std::string text = read(home.folder() / "config.toml");
    EXPECT_NE(text.find(R"(user_id = "a\"b\\c\nd\u0001\u007F")"), std::string::npos) << text;
    auto doc = qm::toml_text::Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message;
    auto user_table = doc->root().table("user", "user").value();
    std::string id;
    ASSERT_TRUE(user_table->text("user_id", id).has_value());
    EXPECT_EQ(id, "a\"b\\c\nd\x01\x7f");

    qm::testing::ScopedEnv no_user("USER", nullptr);
    qm::testing::ScopedEnv no_username("USERNAME", nullptr);
    ASSERT_TRUE(cs::write_sidecar_config(*client).has_value());
    EXPECT_NE(read(home.folder() / "config.toml").find("user_id = \"unknown\""), std::string::npos);
    qm::testing::ScopedEnv empty_user("USER", "");
    ASSERT_TRUE(cs::write_sidecar_config(*client).has_value());
    EXPECT_NE(read(home.folder() / "config.toml").find("user_id = \"\"\n"), std::string::npos);
}

TEST(SidecarFiles, ConcurrentInstallsNeverMix) {
    Home home;
    PeerScenario sc;
    sc.topics = R"([{"topic_id":7,"table_name":"claude_sessions"}])";
    AccountPeer peer(sc);
    auto client = signed_in(peer.base_url());
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) (void)cs::write_sidecar_config(*client);
        });
    for (auto& t : threads) t.join();
    auto creds = qm::sidecar::Credentials::from_json_text(read(home.folder() / "credentials.json"));
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->to_json_text(qm::sidecar::Credentials::Form::desktop), read(home.folder() / "credentials.json"));
    EXPECT_TRUE(qm::toml_text::Document::parse(read(home.folder() / "config.toml")).has_value());
    for (auto& e : std::filesystem::directory_iterator(home.folder()))
        EXPECT_TRUE(e.path().filename() == "credentials.json" || e.path().filename() == "config.toml") << e.path();
}

}  // namespace
