// `sessionferry watch` end to end against the Flight peer: live delivery, SIGTERM, a
// restart, a server that is away for a while, and a collector that cannot bind.
#include <gtest/gtest.h>

#include "flight_test_support.hpp"

using namespace sf_delivery_test;

namespace {

const char* kTranscript = ".claude/projects/-home-u-proj/sess-1111.jsonl";

std::string line(const std::string& uuid) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})" + "\n";
}

std::vector<std::string> uuids(const Peer& p) {
    std::vector<std::string> out;
    // Only the lines the tests append (the fixture's own ids have no hyphen).
    for (auto& r : p.rows("claude_conversations")) {
        std::string id = r["message_uuid"];
        if (id.find('-') != std::string::npos) out.push_back(id);
    }
    return out;
}

struct Watch {
    std::unique_ptr<Child> child;
    explicit Watch(const fs::path& home) {
        std::error_code ec;
        fs::rename(home / "watch.out", home / "watch.out.old", ec);
        child = std::make_unique<Child>(std::vector<std::string>{program().string(), "watch"},
                                        std::map<std::string, std::string>{{"HOME", home.string()}, {"NO_COLOR", "1"}},
                                        (home / "watch.err").string(), (home / "watch.out").string());
        // Ready once the watch is in place.
        EXPECT_TRUE(
            eventually([&] { return slurp(home / "watch.out").find("for JSONL changes") != std::string::npos; }));
    }
};

std::string collector(int port, std::uint64_t batch, std::uint64_t interval) {
    return "[collector]\nhooks_port = " + std::to_string(port) + "\nbatch_size = " + std::to_string(batch) +
           "\nflush_interval_ms = " + std::to_string(interval) + "\n";
}

}  // namespace

TEST(WatchCli, AppendedLinesArriveAndSigtermFlushesWhatIsBuffered) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(free_port(), 1000, 100));
    ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
    {
        Watch w(home);
        spit(home / kTranscript, line("live-1") + line("live-2"), true);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 2; }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    // A quiet gap that never comes: only the stop can flush these.
    spit(home / ".sessionferry" / "config.toml",
         "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(peer.port()) +
             "\"\nauth_token = \"shared-token\"\n" + collector(free_port(), 1000, 600000));
    {
        Watch w(home);
        spit(home / kTranscript, line("buffered-1") + line("buffered-2") + line("buffered-3"), true);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(uuids(peer).size(), 2u);
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(uuids(peer), (std::vector<std::string>{"live-1", "live-2", "buffered-1", "buffered-2", "buffered-3"}));
    auto state = json::parse(slurp(home / ".sessionferry" / "state.json"));
    auto key = (home / kTranscript).string();
    EXPECT_EQ(state["topics"]["claude.conversations"]["file_offsets"][key], fs::file_size(home / kTranscript));

    // After a restart only what is new is sent.
    spit(home / ".sessionferry" / "config.toml",
         "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(peer.port()) +
             "\"\nauth_token = \"shared-token\"\n" + collector(free_port(), 1000, 100));
    {
        Watch w(home);
        spit(home / kTranscript, line("after-restart"), true);
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 6; }, 3s));
        w.child->signal(SIGINT);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(uuids(peer).back(), "after-restart");
    EXPECT_EQ(uuids(peer).size(), 6u);
    auto log = slurp(home / "watch.out.old") + slurp(home / "watch.out");
    EXPECT_NE(log.find("Shutting down gracefully..."), std::string::npos);
    EXPECT_NE(log.find("Consumer: shutdown complete"), std::string::npos);
}

TEST(WatchCli, RecordsWaitForAServerThatIsAwayAndArriveWhenItIsBack) {
    TempDir t;
    auto home = t / "home";
    int port = free_port();
    make_home(home, port, collector(free_port(), 1000, 100));
    Watch w(home);
    spit(home / kTranscript, line("while-away-1") + line("while-away-2"), true);
    std::this_thread::sleep_for(1500ms);  // several failed attempts
    Peer peer("flight-peer", {"--port", std::to_string(port)}, t / "peer.log");
    EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 2; }, 15s));
    EXPECT_EQ(uuids(peer), (std::vector<std::string>{"while-away-1", "while-away-2"}));
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_NE(slurp(home / "watch.out").find("retrying"), std::string::npos);
}

TEST(WatchCli, ACollectorThatCannotBindEndsTheRunWithExitOne) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    int taken_port = free_port();
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(taken_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    make_home(home, peer.port(), collector(taken_port, 1000, 100));
    auto run = run_program(home, {"watch"}, 20s);
    ::close(blocker);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Failed to start hook server: Failed to bind 127.0.0.1:" + std::to_string(taken_port)),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Hook server stopped"), std::string::npos);
    EXPECT_NE(run.err.find("Error: Hook server stopped"), std::string::npos) << run.err;
}

TEST(WatchCli, StartBackfillsThenFollowsTheTranscripts) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(free_port(), 1000, 100));
    Child start({program().string(), "start"}, {{"HOME", home.string()}, {"NO_COLOR", "1"}},
                (home / "start.err").string(), (home / "start.out").string());
    ASSERT_TRUE(eventually([&] { return slurp(home / "start.out").find("for JSONL changes") != std::string::npos; }));
    EXPECT_EQ(peer.rows("claude_prompts").size(), 3u);  // from the backfill
    spit(home / kTranscript, line("after-start"), true);
    EXPECT_TRUE(eventually([&] { return uuids(peer) == std::vector<std::string>{"after-start"}; }, 3s));
    start.signal(SIGTERM);
    EXPECT_EQ(start.wait(20s), 0);
    auto out = slurp(home / "start.out");
    EXPECT_NE(out.find("Step 2/2: Starting file watcher and hook collector..."), std::string::npos);
}
