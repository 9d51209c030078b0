// `sessionferry watch` and `backfill` end to end against the Flight peer: live delivery,
// SIGTERM, a restart, a server that is away, frozen or refusing a topic, catching up at
// start, large records, a damaged state file, and a collector that cannot bind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "flight_test_support.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/state.hpp"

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
            eventually([&] { return read_file(home / "watch.out").find("for JSONL changes") != std::string::npos; }));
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
    make_home(home, peer.port(), collector(0, 1000, 100));
    ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
    {
        Watch w(home);
        write_file(home / kTranscript, line("live-1") + line("live-2"), true);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 2; }, 2s));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    // A quiet gap that never comes: only the stop can flush these.
    write_file(home / ".sessionferry" / "config.toml",
               "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(peer.port()) +
                   "\"\nauth_token = \"shared-token\"\n" + collector(0, 1000, 600000));
    {
        Watch w(home);
        write_file(home / kTranscript, line("buffered-1") + line("buffered-2") + line("buffered-3"), true);
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(uuids(peer).size(), 2u);
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(uuids(peer), (std::vector<std::string>{"live-1", "live-2", "buffered-1", "buffered-2", "buffered-3"}));
    auto state = json::parse(read_file(home / ".sessionferry" / "state.json"));
    auto key = (home / kTranscript).string();
    EXPECT_EQ(state["topics"]["claude.conversations"]["file_offsets"][key], fs::file_size(home / kTranscript));

    // After a restart only what is new is sent.
    write_file(home / ".sessionferry" / "config.toml",
               "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(peer.port()) +
                   "\"\nauth_token = \"shared-token\"\n" + collector(0, 1000, 100));
    {
        Watch w(home);
        write_file(home / kTranscript, line("after-restart"), true);
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 6; }, 3s));
        w.child->signal(SIGINT);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(uuids(peer).back(), "after-restart");
    EXPECT_EQ(uuids(peer).size(), 6u);
    auto log = read_file(home / "watch.out.old") + read_file(home / "watch.out");
    EXPECT_NE(log.find("Shutting down gracefully..."), std::string::npos);
    EXPECT_NE(log.find("Consumer: shutdown complete"), std::string::npos);
}

TEST(WatchCli, RecordsWaitForAServerThatIsAwayAndArriveWhenItIsBack) {
    TempDir t;
    auto home = t / "home";
    ReservedPort away;  // refuses connections as a server that is down does
    make_home(home, away.port(), collector(0, 1000, 100));
    Watch w(home);
    write_file(home / kTranscript, line("while-away-1") + line("while-away-2"), true);
    // Several failed attempts.
    ASSERT_TRUE(eventually([&] {
        auto out = read_file(home / "watch.out");
        std::size_t n = 0;
        for (auto at = out.find("retrying in"); at != std::string::npos; at = out.find("retrying in", at + 1)) ++n;
        return n >= 3;
    }));
    Peer peer("flight-peer", {"--port", std::to_string(away.release())}, t / "peer.log");
    EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 2; }, 15s));
    EXPECT_EQ(uuids(peer), (std::vector<std::string>{"while-away-1", "while-away-2"}));
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_NE(read_file(home / "watch.out").find("retrying"), std::string::npos);
}

// A server back after an outage gets the records as soon as the connection is made again,
// however long the pause between attempts grew while it was away.
TEST(WatchCli, RecordsArriveOnceTheConnectionIsBackWhateverThePauseBetweenAttempts) {
    TempDir t;
    auto home = t / "home";
    auto peer = std::make_unique<Peer>("flight-peer", std::vector<std::string>{}, t / "peer.log");
    int port = peer->port();
    make_home(home, port, collector(0, 1000, 100));
    ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
    Watch w(home);
    write_file(home / kTranscript, line("before-outage"), true);
    ASSERT_TRUE(eventually([&] { return uuids(*peer).size() == 1; }));
    peer->stop();
    write_file(home / kTranscript, line("while-away"), true);
    // The pauses double from 100 ms: this one would run for 6.4 s.
    ASSERT_TRUE(eventually(
        [&] { return read_file(home / "watch.out").find("retrying in 6400 ms") != std::string::npos; }, 30s));
    Peer back("flight-peer", {"--port", std::to_string(port)}, t / "peer.log");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return uuids(back).size() == 2; }, 20s));
    // The transport tries to connect again at least every 2 s (its longest back-off).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2 * 2s + 1s);
    EXPECT_EQ(uuids(back), (std::vector<std::string>{"before-outage", "while-away"}));
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
}

TEST(WatchCli, ACollectorThatCannotBindEndsTheRunWithExitOne) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    ReservedPort taken;
    int taken_port = taken.port();
    make_home(home, peer.port(), collector(taken_port, 1000, 100));
    auto run = run_program(home, {"watch"}, 20s);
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
    make_home(home, peer.port(), collector(0, 1000, 100));
    Child start({program().string(), "start"}, {{"HOME", home.string()}, {"NO_COLOR", "1"}},
                (home / "start.err").string(), (home / "start.out").string());
    ASSERT_TRUE(
        eventually([&] { return read_file(home / "start.out").find("for JSONL changes") != std::string::npos; }));
    EXPECT_EQ(peer.rows("claude_prompts").size(), 3u);  // from the backfill
    write_file(home / kTranscript, line("after-start"), true);
    EXPECT_TRUE(eventually([&] { return uuids(peer) == std::vector<std::string>{"after-start"}; }, 3s));
    start.signal(SIGTERM);
    EXPECT_EQ(start.wait(20s), 0);
    auto out = read_file(home / "start.out");
    EXPECT_NE(out.find("Step 2/2: Starting file watcher and hook collector..."), std::string::npos);
}

namespace {

// `n` lines with the ids prefix-0 .. prefix-(n-1).
std::string lines(const std::string& prefix, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += line(prefix + "-" + std::to_string(i));
    return out;
}

std::string config_for(int flight_port, const std::string& extra) {
    return "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(flight_port) +
           "\"\nauth_token = \"shared-token\"\n" + extra;
}

}  // namespace

TEST(WatchCli, AServerFrozenForFiveSecondsAndRestartedGetsEveryLineOnce) {
    TempDir t;
    auto home = t / "home";
    auto peer = std::make_unique<Peer>("flight-peer", std::vector<std::string>{}, t / "peer.log");
    int port = peer->port();
    make_home(home, port, collector(0, 1000, 100), false);
    Watch w(home);
    auto append = [&](int from, int to) {
        for (int i = from; i < to; i += 10) {
            write_file(home / kTranscript, lines("f", i, i + 10), true);
            std::this_thread::sleep_for(20ms);
        }
    };
    append(0, 300);
    ASSERT_TRUE(eventually([&] { return uuids(*peer).size() == 300; }, 10s));
    // The server hangs while the agent goes on writing, and is then restarted.
    peer->signal(SIGSTOP);
    auto frozen_at = std::chrono::steady_clock::now();
    append(300, 700);
    std::this_thread::sleep_until(frozen_at + 5s);
    peer.reset();
    peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)}, t / "peer.log");
    append(700, 1000);
    ASSERT_TRUE(eventually([&] { return uuids(*peer).size() >= 1000; }, 40s)) << uuids(*peer).size();
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    auto got = uuids(*peer);
    std::set<std::string> distinct(got.begin(), got.end());
    EXPECT_EQ(got.size(), 1000u);
    EXPECT_EQ(distinct.size(), 1000u);
}

// The server takes a batch and dies before its answer leaves: the batch goes again to the
// restarted server, which knows it by its id, so each line arrives once.
TEST(WatchCli, ABatchTheServerTookBeforeItDiedArrivesOnce) {
    TempDir t;
    auto home = t / "home";
    auto peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--late-replies", "60000"}, t / "peer.log");
    int port = peer->port();
    make_home(home, port, collector(0, 1000, 100), false);
    Watch w(home);
    write_file(home / kTranscript, lines("d", 0, 5), true);
    ASSERT_TRUE(eventually([&] { return uuids(*peer).size() == 5; }, 10s));
    peer.reset();  // SIGKILL, its answer still waiting
    peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)}, t / "peer.log");
    EXPECT_TRUE(eventually([&] { return !peer->events("repeat").empty() || uuids(*peer).size() > 5; }, 30s));
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_EQ(uuids(*peer), (std::vector<std::string>{"d-0", "d-1", "d-2", "d-3", "d-4"}));
}

TEST(WatchCli, LinesWrittenWhileWatchWasStoppedArriveAtItsStart) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    write_file(home / kTranscript, line("first-0"));
    {
        Watch w(home);
        ASSERT_TRUE(eventually([&] { return uuids(peer).size() == 1; }));
        w.child->signal(SIGTERM);
        ASSERT_EQ(w.child->wait(20s), 0);
    }
    write_file(home / kTranscript, lines("away", 0, 10), true);
    auto t0 = std::chrono::steady_clock::now();
    Watch w(home);
    EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 11; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_EQ(uuids(peer).size(), 11u);
}

TEST(WatchCli, ARefusedTopicIsParkedWhileTheOthersFlowAndALaterRunSendsIt) {
    TempDir t;
    auto home = t / "home";
    auto peer = std::make_unique<Peer>(
        "flight-peer", std::vector<std::string>{"--refuse", "claude_sessions=UNAUTHENTICATED"}, t / "peer.log");
    int port = peer->port();
    make_home(home, port, collector(0, 1000, 100), false);
    std::string session_start =
        R"({"type":"progress","timestamp":"2025-06-02T10:00:00Z","data":{"type":"hook_progress","hookEvent":"SessionStart"}})"
        "\n";
    {
        Watch w(home);
        write_file(home / kTranscript, session_start + lines("c", 0, 3), true);
        EXPECT_TRUE(eventually([&] { return uuids(*peer).size() == 3; }, 5s));
        write_file(home / kTranscript, lines("c", 3, 5), true);
        EXPECT_TRUE(eventually([&] { return uuids(*peer).size() == 5; }, 5s));
        auto t0 = std::chrono::steady_clock::now();
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(5s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    auto out = read_file(home / "watch.out");
    auto refused_lines = 0;
    for (std::size_t at = 0; (at = out.find("Topic claude.sessions refused by the server", at)) != std::string::npos;
         ++at)
        ++refused_lines;
    EXPECT_EQ(refused_lines, 1) << out;
    EXPECT_NE(out.find("(The request does not have valid authentication credentials)"), std::string::npos);
    EXPECT_NE(read_file(home / "watch.err").find("Error: Topics refused by the server: claude.sessions"),
              std::string::npos);
    EXPECT_TRUE(peer->rows("claude_sessions").empty());

    peer.reset();
    peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)}, t / "peer.log");
    {
        Watch w(home);
        EXPECT_TRUE(eventually([&] { return peer->rows("claude_sessions").size() == 1; }, 5s));
        // The stop flushes whatever a wrong run would send again: it is counted below.
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(peer->rows("claude_sessions").size(), 1u);
    EXPECT_EQ(uuids(*peer).size(), 5u);  // the conversations were not sent again
}

TEST(WatchCli, ATopicTheServerNeverAnswersIsParkedWhileTheOthersFlow) {
    TempDir t;
    auto home = t / "home";
    auto peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--stall", "claude_sessions"}, t / "peer.log");
    int port = peer->port();
    make_home(home, port, collector(0, 1000, 100), false);
    std::string session_start =
        R"({"type":"progress","timestamp":"2025-06-02T10:00:00Z","data":{"type":"hook_progress","hookEvent":"SessionStart"}})"
        "\n";
    int sent = 0;
    {
        Watch w(home);
        write_file(home / kTranscript, session_start, true);
        // Conversations keep arriving at once while the sessions topic waits, until it is parked.
        auto give_up = std::chrono::steady_clock::now() + 40s;
        while (read_file(home / "watch.out").find("Topic claude.sessions not answered by the server") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < give_up) {
            write_file(home / kTranscript, lines("c", sent, sent + 1), true);
            ++sent;
            ASSERT_TRUE(eventually([&] { return uuids(*peer).size() == static_cast<std::size_t>(sent); }, 3s)) << sent;
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_NE(read_file(home / "watch.out").find("Topic claude.sessions not answered by the server"),
                  std::string::npos);
        EXPECT_FALSE(peer->events("unconfirmed").empty());
        auto t0 = std::chrono::steady_clock::now();
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(10s), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    EXPECT_NE(read_file(home / "watch.err").find("Error: Topics the server did not answer: claude.sessions"),
              std::string::npos)
        << read_file(home / "watch.err");

    // A later run sends the session, and none of the conversations again.
    peer.reset();
    peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)}, t / "peer.log");
    {
        Watch w(home);
        EXPECT_TRUE(eventually([&] { return peer->rows("claude_sessions").size() == 1; }, 5s));
        // The stop flushes whatever a wrong run would send again: it is counted below.
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_EQ(uuids(*peer).size(), static_cast<std::size_t>(sent));
}

TEST(BackfillCli, LargeToolInputsGoInBatchesTheServerAccepts) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {"--quiet"}, t / "peer.log");
    make_home(home, peer.port(), "", false);
    std::string input(4096, 'i');
    std::string out;
    for (int i = 0; i < 1000; ++i) {
        std::string id = "toolu_" + std::to_string(i);
        out +=
            R"({"type":"assistant","uuid":"a)" + std::to_string(i) +
            R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":")" +
            id + R"(","name":"Bash","input":{"command":")" + input + R"("}}]}})" + "\n";
        out +=
            R"({"type":"user","uuid":"r)" + std::to_string(i) +
            R"(","timestamp":"2025-06-02T10:00:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
            id + R"(","content":"ok"}]}})" + "\n";
    }
    write_file(home / kTranscript, out);
    auto run = run_program(home, {"backfill"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::uint64_t rows = 0;
    std::size_t batches = 0;
    for (auto& e : peer.events("batch"))
        if (e["table"] == "claude_tool_calls") {
            rows += e["num_rows"].get<std::uint64_t>();
            ++batches;
        }
    EXPECT_EQ(rows, 1000u);
    EXPECT_GT(batches, 1u);
    EXPECT_TRUE(peer.events("error").empty());
}

TEST(BackfillCli, ADamagedStateFileStopsTheRunAndStaysAsItWas) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port());
    ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
    auto state = home / ".sessionferry" / "state.json";
    std::string text = read_file(state);
    fs::resize_file(state, text.size() / 2);
    std::string truncated = read_file(state);
    auto rows_before = peer.events("batch").size();
    auto run = run_program(home, {"backfill"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Error: Failed to load " + state.string() + ": "), std::string::npos) << run.err;
    EXPECT_EQ(read_file(state), truncated);
    EXPECT_EQ(peer.events("batch").size(), rows_before);
}

TEST(BackfillCli, ARefusedTopicIsReportedAndTheRunFails) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {"--refuse", "claude_prompts"}, t / "peer.log");
    make_home(home, peer.port());
    auto run = run_program(home, {"backfill"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("  ⚠ claude.prompts: 1 errors"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  ✓ claude.conversations"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("✗ claude.prompts: flush failed: "), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Error: Backfill finished with 1 errors"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Backfill complete"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  ⚠ Backfill finished with errors:\n    Records:  "), std::string::npos) << run.out;
    // The other topics are recorded; only the prompts are read again.
    Peer ok("flight-peer", {}, t / "ok.log");
    write_file(home / ".sessionferry" / "config.toml", config_for(ok.port(), ""));
    EXPECT_EQ(run_program(home, {"backfill"}).status, 0);
    std::uint64_t rows = 0;
    for (auto& e : ok.events("batch")) rows += e["num_rows"].get<std::uint64_t>();
    EXPECT_EQ(rows, 3u);
    EXPECT_EQ(ok.rows("claude_prompts").size(), 3u);
}

TEST(BackfillCli, FileNamesReachTheTerminalWithTheirControlCharactersEscaped) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port());
    write_file(home / ".claude/projects/-home-u-proj/evil\x1b[2J\r.jsonl", "\xff\xfe broken\n");
    auto run = run_program(home, {"backfill"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("evil\\x1b[2J\\x0d.jsonl: line at byte 0 skipped"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

namespace {

// A tool call whose Bash command is `command_bytes` long, and its result.
std::string bash_call(const std::string& id, std::size_t command_bytes) {
    std::string cmd = "cat <<'EOF'\n" + std::string(command_bytes, 'h') + "\nEOF";
    nlohmann::json use = {
        {"type", "assistant"},
        {"uuid", "use_" + id},
        {"timestamp", "2025-06-02T10:00:00Z"},
        {"message",
         {{"role", "assistant"},
          {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", cmd}}}}}}}}};
    nlohmann::json result = {
        {"type", "user"},
        {"uuid", "res_" + id},
        {"timestamp", "2025-06-02T10:00:01Z"},
        {"message",
         {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}}}}}};
    return use.dump() + "\n" + result.dump() + "\n";
}

}  // namespace

TEST(WatchCli, AHugeBashCommandIsCutAndNothingWaitsBehindIt) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    Watch w(home);
    write_file(home / kTranscript, bash_call("toolu_big", 6 << 20) + lines("after", 0, 10), true);
    EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 10; }, 2s * qm::testing::kSlowdown));
    ASSERT_TRUE(eventually([&] { return peer.rows("claude_tool_calls").size() == 1; }, 2s));
    auto call = peer.rows("claude_tool_calls")[0];
    EXPECT_EQ(call["tool_use_id"], "toolu_big");
    EXPECT_EQ(call["tool_input_command"].get<std::string>().size(), 32768u);
    EXPECT_EQ(call["tool_input_json"].get<std::string>().size(), 4096u);
    auto t0 = std::chrono::steady_clock::now();
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s * qm::testing::kSlowdown);
}

TEST(WatchCli, AToolCallStillRunningWhenWatchStopsArrivesWithItsResultAfterARestart) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    auto call = bash_call("toolu_open", 10);
    auto split = call.find('\n') + 1;  // the tool-use line, then its result
    {
        Watch w(home);
        write_file(home / kTranscript, call.substr(0, split) + lines("c", 0, 1), true);
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 1; }, 5s));
        // The stop flushes whatever a wrong run would send again: it is counted below.
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    EXPECT_TRUE(peer.rows("claude_tool_calls").empty());
    {
        Watch w(home);
        write_file(home / kTranscript, call.substr(split) + lines("c", 1, 2), true);
        EXPECT_TRUE(eventually([&] { return uuids(peer).size() == 2; }, 5s));
        ASSERT_TRUE(eventually([&] { return peer.rows("claude_tool_calls").size() == 1; }, 5s));
        auto row = peer.rows("claude_tool_calls")[0];
        EXPECT_EQ(row["tool_use_id"], "toolu_open");
        EXPECT_EQ(row["tool_result_content"], "ok");
        // The stop flushes whatever a wrong run would send again: it is counted below.
        w.child->signal(SIGTERM);
        EXPECT_EQ(w.child->wait(20s), 0);
    }
    // Reading the tool-use line again sent none of its conversation rows twice.
    std::set<std::string> ids;
    auto rows = peer.rows("claude_conversations");
    for (auto& r : rows) ids.insert(r["message_uuid"].get<std::string>());
    EXPECT_EQ(ids.size(), rows.size());
    EXPECT_TRUE(ids.contains("use_toolu_open"));
}

TEST(BackfillCli, AToolCallOpenWhenARunEndsIsSentOnceWithItsResultByTheNextRunOfEitherCommand) {
    // X is still running when the first run ends; Y, made after it, is done.
    auto x = bash_call("toolu_x", 10);
    auto x_result = x.substr(x.find('\n') + 1);
    const std::string first_part = x.substr(0, x.size() - x_result.size()) + bash_call("toolu_y", 10) + line("c-0");
    const std::string second_part = x_result + line("c-1");
    for (auto [first, second] :
         {std::pair{"backfill", "backfill"}, {"backfill", "watch"}, {"watch", "backfill"}, {"watch", "watch"}}) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        TempDir t;
        auto home = t / "home";
        Peer peer("flight-peer", {}, t / "peer.log");
        make_home(home, peer.port(), collector(0, 1000, 100), false);
        auto calls = [&] {
            std::vector<std::string> ids;
            for (auto& r : peer.rows("claude_tool_calls")) {
                auto result = r["tool_result_content"];
                ids.push_back(r["tool_use_id"].get<std::string>() + "=" +
                              (result.is_string() ? result.get<std::string>() : "no result"));
            }
            std::sort(ids.begin(), ids.end());
            return ids;
        };
        auto run = [&](const std::string& command, std::size_t conversations) {
            if (command == "backfill") {
                auto r = run_program(home, {"backfill"});
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                return;
            }
            Watch w(home);
            EXPECT_TRUE(eventually([&] { return peer.rows("claude_conversations").size() >= conversations; }, 10s));
            // The stop flushes whatever a wrong run would send again: it is counted below.
            w.child->signal(SIGTERM);
            EXPECT_EQ(w.child->wait(20s), 0);
        };
        write_file(home / kTranscript, first_part);
        run(first, 3);
        EXPECT_EQ(calls(), (std::vector<std::string>{"toolu_y=ok"}));
        // The state keeps where the open call was made.
        auto state = json::parse(read_file(home / ".sessionferry" / "state.json"));
        EXPECT_EQ(state["open_tool_calls"][(home / kTranscript).string()], 0);

        write_file(home / kTranscript, second_part, true);
        run(second, 4);
        EXPECT_EQ(calls(), (std::vector<std::string>{"toolu_x=ok", "toolu_y=ok"}));
        // Nothing left open, and a further run sends nothing again.
        ASSERT_TRUE(run_program(home, {"backfill"}).status == 0);
        EXPECT_EQ(calls().size(), 2u);
        state = json::parse(read_file(home / ".sessionferry" / "state.json"));
        EXPECT_FALSE(state.contains("open_tool_calls"));
        std::set<std::string> ids;
        auto rows = peer.rows("claude_conversations");
        for (auto& r : rows) ids.insert(r["message_uuid"].get<std::string>());
        EXPECT_EQ(rows.size(), 4u);
        EXPECT_EQ(ids.size(), rows.size());
    }
}

// Every call that brings one batch breaks, so it is given up while the batches after it are
// confirmed; the next run, of either command, against a server that takes everything, sends
// that batch alone: each line arrives once.
TEST(BackfillCli, ABatchGivenUpAmongConfirmedOnesIsAllTheNextRunOfEitherCommandSends) {
    for (auto [first, second] :
         {std::pair{"backfill", "backfill"}, {"watch", "watch"}, {"backfill", "watch"}, {"watch", "backfill"}}) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        TempDir t;
        auto home = t / "home";
        auto peer = std::make_unique<Peer>(
            "flight-peer", std::vector<std::string>{"--drop-batch", "claude_conversations=2"}, t / "peer.log");
        int port = peer->port();
        make_home(home, port, collector(0, 2, 100), false);
        write_file(home / kTranscript, lines("g", 0, 10));
        auto run = [&](const std::string& command, int status, std::size_t arrived) {
            if (command == "backfill") {
                auto r = run_program(home, {"backfill"});
                EXPECT_EQ(r.status, status) << r.out << r.err;
                return;
            }
            Watch w(home);
            EXPECT_TRUE(eventually([&] { return uuids(*peer).size() >= arrived; }, 10s)) << uuids(*peer).size();
            // The stop flushes whatever a wrong run would send again: it is counted below.
            w.child->signal(SIGTERM);
            EXPECT_EQ(w.child->wait(20s), status);
        };
        run(first, 1, 8);  // records were left unsent
        ASSERT_FALSE(peer->events("dropped").empty());
        EXPECT_EQ(uuids(*peer).size(), 8u);
        // The file's offset stays at the batch given up; the lines confirmed after it are kept.
        const std::string key = (home / kTranscript).string();
        auto state = json::parse(read_file(home / ".sessionferry" / "state.json"));
        auto& conversations = state["topics"]["claude.conversations"];
        auto offset = conversations["file_offsets"].value(key, std::uint64_t{0});
        auto beyond = conversations["confirmed_beyond"][key];
        EXPECT_FALSE(beyond.empty()) << state.dump();
        for (auto& end : beyond) {
            EXPECT_GT(end.get<std::uint64_t>(), offset);
        }

        peer.reset();
        peer = std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)},
                                      t / "peer.log");
        run(second, 0, 10);
        auto got = uuids(*peer);
        std::sort(got.begin(), got.end());
        std::vector<std::string> want;
        for (int i = 0; i < 10; ++i) want.push_back("g-" + std::to_string(i));
        EXPECT_EQ(got, want);
        EXPECT_EQ(read_file(home / ".sessionferry" / "state.json").find("confirmed_beyond"), std::string::npos);
    }
}

TEST(WatchCli, ARecordTooLargeForTheServerIsSetAsideOnceAndTheRestFlows) {
    TempDir t;
    auto home = t / "home";
    // A server that takes messages of 64 KiB at most; one line whose record is about 96 KiB.
    Peer peer("flight-peer", {"--max-message", "65536"}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    Watch w(home);
    std::string wide(32000, 'w');
    nlohmann::json big = {{"type", "user"},
                          {"uuid", "too-big"},
                          {"cwd", wide},
                          {"gitBranch", wide},
                          {"timestamp", "2025-06-02T10:00:00Z"},
                          {"message", {{"role", "user"}, {"content", wide}}}};
    std::string before = lines("before", 0, 3);
    write_file(home / kTranscript, before + big.dump() + "\n", true);
    // Later lines come from another directory, so they are small again.
    write_file(home / kTranscript,
               R"({"type":"user","uuid":"x","cwd":"/p","timestamp":"2025-06-02T10:00:00Z"})"
               "\n" +
                   lines("after", 0, 5),
               true);
    ASSERT_TRUE(eventually([&] { return uuids(peer).size() == 8; }, 10s)) << uuids(peer).size();
    auto dead = home / ".sessionferry" / "dead_letters.jsonl";
    ASSERT_TRUE(eventually([&] { return fs::exists(dead); }));
    EXPECT_EQ(fs::status(dead).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto entry = json::parse(read_file(dead));
    EXPECT_EQ(entry["topic"], "claude.conversations");
    EXPECT_EQ(entry["source"], (home / kTranscript).string());
    EXPECT_EQ(entry["offset"], before.size());
    EXPECT_EQ(entry["record"]["message_uuid"], "too-big");
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    auto log = read_file(home / "watch.out");
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = log.find("cannot be sent", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, 1u);
    // The offset moved past it: a restart sends nothing again.
    auto state = json::parse(read_file(home / ".sessionferry" / "state.json"));
    EXPECT_EQ(state["topics"]["claude.conversations"]["file_offsets"][(home / kTranscript).string()],
              fs::file_size(home / kTranscript));
}

TEST(WatchCli, LinesArriveAndOffsetsAreSavedWhileLinesKeepComing) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    Watch w(home);
    // 20 lines a second for two seconds: never a quiet gap of the flush interval.
    std::size_t arrived_while_streaming = 0;
    std::uint64_t saved_while_streaming = 0;
    auto state_offset = [&]() -> std::uint64_t {
        auto text = read_file(home / ".sessionferry" / "state.json");
        auto j = json::parse(text, nullptr, false);
        const auto offsets = json::json_pointer("/topics/claude.conversations/file_offsets");
        if (j.is_discarded() || !j.contains(offsets)) return 0;
        return j[offsets].value((home / kTranscript).string(), 0ull);
    };
    // The stream starts once watch is delivering, so a slow start does not count against it.
    write_file(home / kTranscript, line("s-0"), true);
    ASSERT_TRUE(eventually([&] { return uuids(peer).size() == 1 && state_offset() > 0; }, 20s));
    for (int i = 1; i <= 40; ++i) {
        write_file(home / kTranscript, line("s-" + std::to_string(i)), true);
        std::this_thread::sleep_for(50ms);
        if (i == 40) {
            arrived_while_streaming = uuids(peer).size();
            saved_while_streaming = state_offset();
        }
    }
    EXPECT_GE(arrived_while_streaming, 31u);
    EXPECT_GE(saved_while_streaming, 31 * line("s-10").size());
    ASSERT_TRUE(eventually([&] { return uuids(peer).size() == 41; }, 5s));
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
}

TEST(WatchCli, AStateThatCannotBeSavedStopsDeliveryWithExitOne) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100));
    // The state is written through a temporary file; a directory in its place makes every save fail.
    fs::create_directories(home / ".sessionferry" / "state.json.tmp" / "x");
    auto backfill = run_program(home, {"backfill"});
    EXPECT_EQ(backfill.status, 1);
    EXPECT_NE(backfill.err.find("state.json"), std::string::npos) << backfill.err;
    EXPECT_EQ(backfill.out.find("Backfill complete"), std::string::npos) << backfill.out;
    // Watch stops by itself, at once.
    auto t0 = std::chrono::steady_clock::now();
    auto watch = run_program(home, {"watch"}, 30s);
    EXPECT_EQ(watch.status, 1);
    EXPECT_NE(watch.err.find("state.json"), std::string::npos) << watch.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s * qm::testing::kSlowdown);

    // Saves that start failing while it runs end it with exit 1 too, once it has read a new
    // line, and what it read still reaches the server. The transcript is longer than its
    // digested head, so that growing does not save its identity at once.
    fs::remove_all(home / ".sessionferry" / "state.json.tmp");
    write_file(home / ".sessionferry" / "config.toml", config_for(peer.port(), collector(0, 1000, 5000)));
    write_file(home / kTranscript, line(std::string(5000, 'p')), true);
    ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
    Watch w(home);
    fs::create_directories(home / ".sessionferry" / "state.json.tmp" / "x");
    write_file(home / kTranscript, line("after-full"), true);
    EXPECT_EQ(w.child->wait(20s), 1) << read_file(home / "watch.out") << read_file(home / "watch.err");
    EXPECT_NE(read_file(home / "watch.err").find("state.json"), std::string::npos);
    EXPECT_EQ(uuids(peer), std::vector<std::string>{"after-full"});
}

// The server refuses a message as too large: the record past its limit is set aside once, and
// the records that shared a batch or a call with it arrive once, whatever the batch size, also
// when the server took them but the call broke before their answers left.
TEST(BackfillCli, ARecordTheServerCannotTakeCostsItsNeighboursNothing) {
    std::string wide(90000, 'w');
    nlohmann::json big = {
        {"type", "assistant"},
        {"uuid", "too-big"},
        {"requestId", wide},
        {"parentUuid", wide},
        {"userType", wide},
        {"timestamp", "2025-06-02T10:00:00Z"},
        {"message", {{"role", "assistant"}, {"model", wide}, {"content", {{{"type", "text"}, {"text", wide}}}}}}};
    // Answers 5 s late come after the sender's wait for a put result: each batch then ends its
    // own call, and the call's end confirms it.
    for (auto [batch, late_ms] : {std::pair{1000, 0}, {1, 0}, {1000, 1000}, {1, 1000}, {1, 5000}}) {
        SCOPED_TRACE("batch_size " + std::to_string(batch) + ", answers " + std::to_string(late_ms) + " ms late");
        const bool late = late_ms > 0;
        TempDir t;
        auto home = t / "home";
        std::vector<std::string> args{"--max-message", "60000"};
        if (late) args.insert(args.end(), {"--late-replies", std::to_string(late_ms)});
        Peer peer("flight-peer", args, t / "peer.log");
        make_home(home, peer.port(), collector(0, batch, 100), false);
        write_file(home / kTranscript, line("s-0") + line("s-1") + big.dump() + "\n" + line("s-2"));
        for (int run = 0; run < 3; ++run) {
            auto r = run_program(home, {"backfill"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            if (run == 0) {
                EXPECT_NE(r.out.find("Set aside: 1 records the server cannot take"), std::string::npos) << r.out;
            }
        }
        auto got = uuids(peer);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"s-0", "s-1", "s-2"}));
        // The answers were lost with the call: the batches went again and the server knew them.
        if (late) {
            EXPECT_FALSE(peer.events("repeat").empty());
        }
        auto dead = read_file(home / ".sessionferry" / "dead_letters.jsonl");
        ASSERT_EQ(std::count(dead.begin(), dead.end(), '\n'), 1);
        EXPECT_EQ(json::parse(dead)["record"]["message_uuid"], "too-big");
    }
}

// A transcript rewritten in place, or cut, while a backfill reads it: each line of what it
// holds in the end reaches the server once, and what was confirmed of the old content is not
// sent again; only a forced run reads it from its start again.
TEST(BackfillCli, ATranscriptRewrittenOrCutWhileItIsReadIsSentOnce) {
    auto numbered = [](const std::string& prefix, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += line(prefix + std::to_string(i));
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string final_prefix;
        int final_lines;
        // The reader goes on in the new content, and sends some of it, before it sees the change.
        bool reads_on_in_new_content = false;
    };
    const std::vector<Case> cases = {
        // Emptied first, as a shell's redirection does.
        {"rewritten through a truncation", [&](const fs::path& f) { write_file(f, numbered("B-", 30000)); }, "B-",
         30000},
        // Never shorter than what was read of it meanwhile.
        {"overwritten from its start",
         [&](const fs::path& f) {
             std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << numbered("B-", 30000);
             fs::resize_file(f, numbered("B-", 30000).size());
         },
         "B-", 30000, true},
        {"cut to its first lines", [&](const fs::path& f) { fs::resize_file(f, numbered("A-", 1000).size()); }, "A-",
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        auto home = t / "home";
        // The first batch is confirmed, the later ones wait for the test's word.
        Peer peer("flight-peer", {"--hold-replies", "2"}, t / "peer.log");
        // Only full batches go, so that the batches the server got tell how far the file was read.
        make_home(home, peer.port(), collector(0, 2000, 600000), false);
        auto file = home / kTranscript;
        write_file(file, numbered("A-", 60000));
        auto sent = [&] {
            std::map<std::string, int> n;
            for (auto& r : peer.rows("claude_conversations")) ++n[r["message_uuid"].get<std::string>()];
            return n;
        };
        {
            Child run({program().string(), "backfill"}, {{"HOME", home.string()}, {"NO_COLOR", "1"}},
                      (home / "run.err").string(), (home / "run.out").string());
            // With its window of unconfirmed batches full, the reader stops within two batches
            // more: past line 10,000 and before line 15,000, whatever the machine's pace.
            ASSERT_TRUE(eventually(
                [&] { return peer.events("batch").size() >= 1 + sessionferry::ingestion::kBatchesInFlight; }, 30s));
            c.change(file);
            peer.signal(SIGUSR2);
            EXPECT_EQ(run.wait(120s), 0) << read_file(home / "run.out") << read_file(home / "run.err");
        }
        if (c.reads_on_in_new_content) {
            auto rows = peer.rows("claude_conversations");
            auto first_new = std::find_if(rows.begin(), rows.end(), [](auto& r) {
                return r["message_uuid"].template get<std::string>()[0] == 'B';
            });
            ASSERT_NE(first_new, rows.end());
            EXPECT_NE((*first_new)["message_uuid"], "B-0");
        }
        auto after_first = peer.events("batch").size();
        auto again = run_program(home, {"backfill"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(peer.events("batch").size(), after_first);
        auto n = sent();
        for (int i = 0; i < c.final_lines; ++i) ASSERT_EQ(n[c.final_prefix + std::to_string(i)], 1) << i;
        for (const auto& [id, times] : n) ASSERT_EQ(times, 1) << id;

        auto forced = run_program(home, {"backfill", "--force"});
        EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
        n = sent();
        for (int i = 0; i < c.final_lines; ++i) ASSERT_EQ(n[c.final_prefix + std::to_string(i)], 2) << i;
    }
}

// A backfill killed inside a large transcript while its batches wait for the server's answers:
// what the server confirmed was saved as it was confirmed, so the next run sends again only the
// batches that were on their way, under the keys they had. A server that drops repeated keys
// takes every line once.
TEST(BackfillCli, ABackfillKilledInsideATranscriptSendsAgainOnlyWhatWasOnItsWayUnderItsKeys) {
    constexpr int kLines = 20000;
    constexpr int kConfirmed = 5;  // batches of 1,000 answered before the kill
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {"--quiet", "--hold-replies", std::to_string(kConfirmed + 1)}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 600000), false);
    auto file = home / kTranscript;
    write_file(file, lines("k", 0, kLines));
    {
        Child run({program().string(), "backfill"}, {{"HOME", home.string()}, {"NO_COLOR", "1"}},
                  (home / "run.err").string(), (home / "run.out").string());
        // Killed once the answered batches are saved and a batch without an answer was taken.
        auto confirmed_end = lines("k", 0, kConfirmed * 1000).size();
        std::uint64_t saved = 0;
        ASSERT_TRUE(eventually(
            [&] {
                auto st = sessionferry::state::BackfillState::load(home / ".sessionferry" / "state.json");
                saved = st ? st->offset_for("claude.conversations", file.string()) : 0;
                return saved == confirmed_end && peer.events("batch").size() > kConfirmed;
            },
            60s))
            << "saved offset " << saved << " of " << confirmed_end << "; " << read_file(home / "run.out")
            << read_file(home / "run.err");
        run.signal(SIGKILL);
        EXPECT_EQ(run.wait(10s), 128 + SIGKILL);
    }
    std::set<std::string> before_kill;
    for (auto& e : peer.events("batch")) before_kill.insert(e["batch_id"].get<std::string>());
    peer.signal(SIGUSR2);  // answers at once from now on
    auto again = run_program(home, {"backfill"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    std::uint64_t taken = 0;
    std::set<std::string> ids;
    for (auto& e : peer.events("batch")) {
        taken += e["num_rows"].get<std::uint64_t>();
        ids.insert(e["batch_id"].get<std::string>());
    }
    EXPECT_EQ(taken, static_cast<std::uint64_t>(kLines));
    auto repeats = peer.events("repeat");
    EXPECT_LE(repeats.size(), sessionferry::ingestion::kBatchesInFlight + 1);
    for (auto& r : repeats) EXPECT_TRUE(before_kill.contains(r["batch_id"].get<std::string>()));
    EXPECT_FALSE(repeats.empty());  // the held batches went again under their keys
}

// A transcript read whole, then cut to its first lines (its first 4 KiB kept) and appended to:
// under `backfill` run again, and under a running `watch`, every line written after the cut
// reaches the server once and none of the kept ones twice.
TEST(BackfillCli, ACutTranscriptAppendedToSendsEveryNewLineOnceUnderBothCommands) {
    constexpr int kRead = 6000, kKept = 100, kAdded = 2000;
    for (bool watching : {false, true}) {
        SCOPED_TRACE(watching ? "watch" : "backfill");
        TempDir t;
        auto home = t / "home";
        Peer peer("flight-peer", {}, t / "peer.log");
        make_home(home, peer.port(), collector(0, 1000, 100), false);
        auto file = home / kTranscript;
        write_file(file, lines("A", 0, kRead));
        std::unique_ptr<Watch> w;
        if (watching)
            w = std::make_unique<Watch>(home);
        else
            ASSERT_EQ(run_program(home, {"backfill"}).status, 0);
        ASSERT_TRUE(eventually([&] { return uuids(peer).size() == kRead; }, 60s)) << uuids(peer).size();
        fs::resize_file(file, lines("A", 0, kKept).size());
        write_file(file, lines("B", 0, kAdded), true);
        if (watching) {
            ASSERT_TRUE(eventually([&] { return uuids(peer).size() >= kRead + kAdded; }, 60s)) << uuids(peer).size();
            w->child->signal(SIGTERM);
            EXPECT_EQ(w->child->wait(30s), 0);
        } else {
            auto again = run_program(home, {"backfill"});
            EXPECT_EQ(again.status, 0) << again.out << again.err;
        }
        std::map<std::string, int> n;
        for (auto& id : uuids(peer)) ++n[id];
        EXPECT_EQ(n.size(), static_cast<std::size_t>(kRead + kAdded));
        for (const auto& [id, times] : n) ASSERT_EQ(times, 1) << id;
    }
}

// Once the server named its bound, what is refused goes again in parts that fit it, so that even
// a small bound costs only the batches that were on their way when it was learnt.
TEST(BackfillCli, BatchesLargerThanTheServerTakesAreSplitUntilTheyFitAndSentOnce) {
    for (const char* limit : {"1800000", "20000"}) {
        SCOPED_TRACE(limit);
        TempDir t;
        auto home = t / "home";
        Peer peer("flight-peer", {"--max-message", limit, "--quiet"}, t / "peer.log");
        make_home(home, peer.port(), "", false);
        std::string text;
        for (int i = 0; i < 1000; ++i) text += line("x-" + std::to_string(i) + "-" + std::string(6000, 'c'));
        write_file(home / kTranscript, text);
        std::size_t refused = 0;
        for (int run = 0; run < 2; ++run) {
            auto r = run_program(home, {"backfill"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            for (auto at = r.out.find("is too large for the server"); at != std::string::npos;
                 at = r.out.find("is too large for the server", at + 1))
                ++refused;
        }
        std::uint64_t rows = 0;
        for (auto& e : peer.events("batch")) rows += e["num_rows"].get<std::uint64_t>();
        EXPECT_EQ(rows, 1000u);
        EXPECT_LE(refused, sessionferry::ingestion::kBatchesInFlight);
    }
}

// Hook calls are delivered with the transcripts' records: the collector's queue drains, so
// calls are taken again after a burst, and every call answered 200 reaches the server, also
// those still queued when watch is stopped.
TEST(WatchCli, EveryHookCallTheCollectorTookReachesTheServer) {
    TempDir t;
    auto home = t / "home";
    Peer peer("flight-peer", {"--quiet"}, t / "peer.log");
    make_home(home, peer.port(), collector(0, 1000, 100), false);
    Watch w(home);
    // The collector may start listening a moment after the watch is in place.
    const std::string listening = "Hook collector listening on 127.0.0.1:";
    std::string out;
    std::string::size_type at = std::string::npos;
    eventually([&] {
        out = read_file(home / "watch.out");
        return (at = out.find(listening)) != std::string::npos;
    });
    ASSERT_NE(at, std::string::npos) << out;
    httplib::Client client("127.0.0.1", std::stoi(out.substr(at + listening.size())));
    auto post = [&](int n) {
        int ok = 0;
        for (int i = 0; i < n; ++i) {
            auto r = client.Post("/hook/session-start", R"({"session_id":"h"})", "application/json");
            ok += r && r->status == 200;
        }
        return ok;
    };
    auto delivered = [&] {
        std::uint64_t rows = 0;
        for (auto& e : peer.events("batch"))
            if (e["table"] == "claude_sessions") rows += e["num_rows"].get<std::uint64_t>();
        return rows;
    };
    int taken = post(4200);
    EXPECT_GT(taken, 4096);
    ASSERT_TRUE(eventually([&] { return delivered() == static_cast<std::uint64_t>(taken); }, 10s)) << delivered();
    EXPECT_EQ(post(10), 10);
    // Taken just before the stop: still delivered.
    taken += 10 + post(300);
    w.child->signal(SIGTERM);
    EXPECT_EQ(w.child->wait(20s), 0);
    EXPECT_EQ(delivered(), static_cast<std::uint64_t>(taken));
}
