// config.toml, credentials.json and state.json.
#include "common/time_text.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/credentials.hpp"
#include "sessionferry/src/parser/time.hpp"
#include "sessionferry/src/state.hpp"
#include "sf_support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace sessionferry;

namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(Config, DefaultsAndPartialFiles) {
    sf::TempHome home;
    auto p = home.path() / "c.toml";
    auto missing = Config::load_from(p);
    ASSERT_TRUE(missing);
    sf::write_file(p, "");
    EXPECT_EQ(*Config::load_from(p), *missing);
    EXPECT_EQ(missing->watcher.claude_dir, (home.path() / ".claude").string());
    EXPECT_EQ(missing->server.quillmarsh_url, "grpc://localhost:50051");

    sf::write_file(p, "[collector]\nbatch_size = 50\nbatchsize = 7\n[other]\nx = [1]\n[user]\nteam = \"t\"\n");
    auto c = Config::load_from(p);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->collector.batch_size, 50u);
    EXPECT_EQ(c->collector.hooks_port, 9876);
    EXPECT_EQ(c->collector.flush_interval_ms, 100u);
    EXPECT_EQ(c->user.team, "t");
    EXPECT_EQ(c->user.department, std::nullopt);
}

TEST(Config, RefusedValues) {
    sf::TempHome home;
    auto p = home.path() / "c.toml";
    const struct {
        const char* text;
        const char* needle;
    } cases[] = {
        {"[collector]\nhooks_port = 70000\n", "hooks_port"},
        {"[collector]\nhooks_port = -1\n", "hooks_port"},
        {"[collector]\nhooks_port = \"9876\"\n", "hooks_port"},
        {"server = 3\n", "struct ServerConfig"},
        {"[server\n", "line 1"},
    };
    for (const auto& c : cases) {
        sf::write_file(p, c.text);
        auto r = Config::load_from(p);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.needle), std::string::npos) << r.error().message;
    }
    std::filesystem::create_directories(home.path() / "dir.toml");
    EXPECT_FALSE(Config::load_from(home.path() / "dir.toml"));
}

TEST(Config, UserIdAndTildeExpansion) {
    sf::TempHome home;
    ::unsetenv("USER");
    ::setenv("USERNAME", "win", 1);
    EXPECT_EQ(default_user_id(), "win");
    Config c;
    c.watcher.claude_dir = "~/.claude";
    EXPECT_EQ(claude_root(c), home.path() / ".claude");  // a leading "~/" means the home folder
    c.watcher.claude_dir = "/abs/~/x";
    EXPECT_EQ(claude_root(c), std::filesystem::path("/abs/~/x"));
}

TEST(Config, WrittenFileIsOwnerOnlyEvenWhenItWasWider) {
    sf::TempHome home;
    ::setenv("USER", "me", 1);
    auto path = config_path();
    sf::write_file(path, "old");
    ::chmod(path.c_str(), 0644);
    Credentials cr;
    cr.flight_url = "grpc://localhost:50051";
    cr.pgwire_host = "localhost";
    cr.pgwire_port = 5432;
    cr.auth_token = "tok\"en";
    ASSERT_TRUE(write_config_toml(cr));
    EXPECT_EQ(mode_of(path), 0600u);
    auto text = sf::read_file(path);
    EXPECT_NE(text.find("quillmarsh_url = \"grpc://localhost:50051\"\n"), std::string::npos);
    EXPECT_NE(text.find("pgwire = \"localhost:5432\"\n"), std::string::npos);
    auto back = Config::load_from(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->server.auth_token, "tok\"en");
    EXPECT_EQ(back->user.user_id, "me");
}

TEST(Credentials, ReadingRules) {
    const std::string req =
        R"("server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","auth_token":"a")";
    auto ok = Credentials::from_json_text("  {" + req + R"(,"ca_cert_path":null,"extra":[1]} )");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->ca_cert_path, std::nullopt);
    EXPECT_TRUE(ok->topic_tokens.empty());
    const struct {
        std::string text;
        const char* needle;
    } bad[] = {
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":1,"auth_token":"a"})", "flight_url"},
        {R"({"pgwire_host":"h","pgwire_port":1,"auth_token":"a"})", "server_url"},
        {"{" + req + R"(,"server_url":"again"})", "duplicate field `server_url`"},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":65536,"flight_url":"f","auth_token":"a"})",
         "pgwire_port"},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":-1,"flight_url":"f","auth_token":"a"})", "pgwire_port"},
        {R"({"server_url":"s","pgwire_host":"h","pgwire_port":"1","flight_url":"f","auth_token":"a"})", "pgwire_port"},
        {"[]", "struct Credentials"},
        {"{" + req + "} x", "line 1"},
    };
    for (const auto& b : bad) {
        auto r = Credentials::from_json_text(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_NE(r.error().message.find(b.needle), std::string::npos) << r.error().message;
    }
    auto dup_tokens = Credentials::from_json_text("{" + req + R"(,"topic_tokens":{"t":"1","t":"2"}})");
    ASSERT_TRUE(dup_tokens);
    EXPECT_EQ(dup_tokens->topic_tokens.at("t"), "2");
}

TEST(Credentials, SaveIsOwnerOnlyAndRoundTrips) {
    sf::TempHome home;
    EXPECT_EQ(*Credentials::load(), std::nullopt);
    Credentials c;
    c.server_url = "https://x";
    c.topic_tokens = {{"claude_conversations", "secret"}};
    sf::write_file(Credentials::path(), "{}");
    ::chmod(Credentials::path().c_str(), 0666);
    ASSERT_TRUE(c.save());
    EXPECT_EQ(mode_of(Credentials::path()), 0600u);
    auto text = sf::read_file(Credentials::path());
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"ca_cert_path\": null"), std::string::npos);
    EXPECT_EQ(**Credentials::load(), c);
}

TEST(State, LoadSaveAndOffsets) {
    sf::TempHome home;
    auto path = state::BackfillState::default_path();
    auto empty = state::BackfillState::load(path);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->topics.empty());
    EXPECT_EQ(empty->offset_for("claude.x", "/f"), 0u);

    state::BackfillState s;
    s.set_offset("claude.prompts", "/h", 42);
    s.topics["claude.costs"].backfill_complete = true;
    s.topics["claude.costs"].backfill_completed_at = *qm::time_text::parse_log_time("2025-01-01T00:00:00.5+01:00");
    s.files["/h"] = state::FileIdentity{.device = 2049, .inode = 77, .head_bytes = 10, .head_hash = 0xabc};
    s.open_calls["/t"] = 7;
    ASSERT_TRUE(s.save(path));
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".sessionferry/state.json.tmp"));
    auto text = sf::read_file(path);
    EXPECT_NE(text.find("\"backfill_completed_at\": \"2024-12-31T23:00:00.500Z\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("/h": {"device": 2049, "inode": 77, "head": "10:0000000000000abc"})"), std::string::npos)
        << text;
    auto back = state::BackfillState::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->offset_for("claude.prompts", "/h"), 42u);
    EXPECT_FALSE(back->topics.at("claude.prompts").backfill_complete);

    for (const char* bad :
         {R"({})", R"({"topics":{"t":{"backfill_complete":false}}})",
          R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":-1}}}})", R"({"topics":{},"topics":{}})",
          R"({"topics":{},"files":{"/h":{"device":1,"inode":2,"head":"10:abc"}}})",
          R"({"topics":{},"open_tool_calls":{"/t":-1}})", R"({"topics":{},"open_tool_calls":[7]})",
          R"({"topics":{},"files":{"/h":{"device":1,"head":"1:0000000000000abc"}}})",
          R"({"topics":{},"files":{"/h":{"device":1,"inode":2,"head":"99999999999999999999:0000000000000abc"}}})"})
        EXPECT_FALSE(state::BackfillState::from_json_text(bad)) << bad;
}

// Lines delivered past a file's offset: kept under their topic after the members every
// reader knows, only when there are some, and optional when reading.
TEST(State, ConfirmedBeyondRoundTripsAndIsWrittenOnlyWhenThereIsSome) {
    sf::TempHome home;
    auto path = state::BackfillState::default_path();
    state::BackfillState s;
    s.set_offset("claude.conversations", "/t", 10);
    ASSERT_TRUE(s.save(path));
    EXPECT_EQ(sf::read_file(path).find("confirmed_beyond"), std::string::npos);

    s.set_confirmed_beyond("claude.conversations", "/t", {40, 25});
    s.set_confirmed_beyond("claude.tool_calls", "/t", {40});  // a topic with no offset of its own
    ASSERT_TRUE(s.save(path));
    auto text = sf::read_file(path);
    EXPECT_NE(text.find(R"("backfill_completed_at": null,
      "file_offsets": {
        "/t": 10
      },
      "confirmed_beyond": {
        "/t": [25, 40]
      }
    })"),
              std::string::npos)
        << text;
    auto back = state::BackfillState::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(*back->confirmed_beyond("claude.tool_calls", "/t"), (std::set<std::uint64_t>{40}));
    EXPECT_EQ(back->confirmed_beyond("claude.conversations", "/other"), nullptr);

    // Emptied, the entry goes, and with it a topic that held nothing else.
    back->set_confirmed_beyond("claude.tool_calls", "/t", {});
    EXPECT_FALSE(back->topics.contains("claude.tool_calls"));
    back->set_confirmed_beyond("claude.conversations", "/t", {});
    EXPECT_TRUE(back->topics.at("claude.conversations").confirmed_beyond.empty());

    auto older =
        state::BackfillState::from_json_text(R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"/a":3}}}})");
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->topics.at("t").confirmed_beyond.empty());
    for (const char* bad :
         {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{},"confirmed_beyond":[1]}}})",
          R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{},"confirmed_beyond":{"/a":1}}}})",
          R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{},"confirmed_beyond":{"/a":[-1]}}}})"})
        EXPECT_FALSE(state::BackfillState::from_json_text(bad)) << bad;
}

TEST(State, TryLockSeesAnotherProcess) {
    sf::TempHome home;
    auto path = state::BackfillState::default_path();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto held = state::StateLock::lock(path);
        char c = held ? 'y' : 'n';
        (void)::write(ready[1], &c, 1);
        for (;;) ::pause();  // holds the lock until it is killed
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto second = state::StateLock::try_lock(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->has_value());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto third = state::StateLock::try_lock(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}
