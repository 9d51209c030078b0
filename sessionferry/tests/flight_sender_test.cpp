// FlightBatchSender against the Node Flight peer, which decodes every stream on its own
// with apache-arrow.
#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "common/testing/tcp_proxy.hpp"
#include "flight_test_support.hpp"
#include "sessionferry/src/flight/flight_client.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/flight_sender.hpp"

using namespace sf_delivery_test;
using namespace sessionferry;
using ingestion::FlightBatchSender;

namespace {

records::UtcTime at_us(std::int64_t us) {
    return records::UtcTime(std::chrono::microseconds(us));
}

columnar::RecordBatch conversations() {
    records::ConversationRecord a;
    a.session_id = "s1";
    a.message_uuid = "m1";
    a.ts = at_us(1748772000123456);
    a.msg_type = "assistant";
    a.role = "assistant";
    a.content_text = "héllo";
    a.is_sidechain = false;
    a.is_subagent = true;
    a.input_tokens = 120;
    a.project_path = "/p";
    a.user_id = "u@x";
    records::ConversationRecord b;  // every optional field left null
    b.session_id = "s1";
    b.message_uuid = "m2";
    b.ts = at_us(0);
    b.msg_type = "user";
    b.user_id = "u@x";
    std::vector<records::ParsedRecord> recs{a, b};
    return *ingestion::convert_buffer_to_batch(records::topics::conversations, recs);
}

columnar::RecordBatch costs() {
    records::CostRecord c;
    c.date_str = "2025-06-01";
    c.model = "m";
    c.input_tokens = 5;
    c.total_cost_usd = 1.25;
    c.user_id = "u";
    std::vector<records::ParsedRecord> recs{c};
    return *ingestion::convert_buffer_to_batch(records::topics::costs, recs);
}

std::string url(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// Passes everything to the Flight sender, and stops the server once the `freeze_after`-th batch
// of `freeze_topic` was handed to it; the first batch of `late_topic` goes `late_by` later, as
// the batch of a topic the reader meets only further on.
struct FreezingSender final : ingestion::BatchSender {
    std::shared_ptr<FlightBatchSender> inner;
    std::string freeze_topic;
    int freeze_after = 1;
    std::function<void()> freeze;
    std::string late_topic;
    std::chrono::milliseconds late_by{0};
    int submitted = 0;
    std::optional<std::chrono::steady_clock::time_point> frozen_at;

    ingestion::Delivery send_batch(std::string_view t, columnar::RecordBatch b) override {
        return submit(t, std::move(b), ingestion::new_batch_key())->wait();
    }
    ingestion::ReceiptPtr submit(std::string_view t, columnar::RecordBatch b, const ingestion::BatchKey& k) override {
        if (t == late_topic) std::this_thread::sleep_for(std::exchange(late_by, std::chrono::milliseconds(0)));
        auto r = inner->submit(t, std::move(b), k);
        if (t == freeze_topic && ++submitted == freeze_after) {
            freeze();
            frozen_at = std::chrono::steady_clock::now();
        }
        return r;
    }
    void close() override { inner->close(); }
    void abandon(std::string_view t) override { inner->abandon(t); }
    bool answers(std::string_view t) override { return inner->answers(t); }
    bool connection_up() override { return inner->connection_up(); }
    qm::Result<void> preflight_check(std::string_view t) override { return inner->preflight_check(t); }
};

std::string user_line(const std::string& uuid) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})" + "\n";
}

Config config_in(const fs::path& claude, std::uint64_t batch_size) {
    Config c;
    c.watcher.claude_dir = claude.string();
    c.user.user_id = "tester";
    c.collector.batch_size = batch_size;
    return c;
}

}  // namespace

TEST(FlightSender, DeliversDescriptorTokenSchemaAndRowsPerTopic) {
    TempDir t;
    Peer peer("flight-peer", {}, t / "peer.log");
    FlightBatchSender s(url(peer.port()), "shared", std::nullopt, "cat");
    s.set_topic_tokens({{"claude_costs", "by-table"}, {"claude.costs", "by-topic"}});
    ASSERT_TRUE(s.send_batch("claude.conversations", conversations()));
    ASSERT_TRUE(s.send_batch("claude.conversations", conversations()));
    ASSERT_TRUE(s.send_batch("claude.costs", costs()));
    s.close();

    auto streams = peer.events("stream");
    ASSERT_EQ(streams.size(), 2u);  // one session per topic, the schema sent once
    EXPECT_EQ(streams[0]["path"], json({"cat", "main", "claude_conversations"}));
    EXPECT_EQ(streams[0]["descriptor_type"], 1);
    EXPECT_EQ(streams[0]["token"], "shared");
    EXPECT_EQ(streams[1]["token"], "by-table");
    for (auto& f : streams[0]["schema"]) EXPECT_TRUE(f["nullable"].get<bool>()) << f;
    EXPECT_EQ(streams[0]["schema"][3], json({{"name", "ts"}, {"type", "Timestamp<MICROSECOND>"}, {"nullable", true}}));
    EXPECT_EQ(peer.events("end").size(), 2u);

    auto rows = peer.rows("claude_conversations");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["ts"], 1748772000123456);
    EXPECT_EQ(rows[0]["content_text"], "héllo");
    EXPECT_EQ(rows[0]["is_sidechain"], false);
    EXPECT_EQ(rows[0]["is_subagent"], true);
    EXPECT_EQ(rows[0]["input_tokens"], 120);
    EXPECT_TRUE(rows[1]["content_text"].is_null());
    EXPECT_TRUE(rows[1]["is_subagent"].is_null());
    EXPECT_TRUE(rows[1]["input_tokens"].is_null());
    EXPECT_EQ(rows[1]["ts"], 0);
    auto cost = peer.rows("claude_costs");
    ASSERT_EQ(cost.size(), 1u);
    EXPECT_EQ(cost[0]["total_cost_usd"], 1.25);
    EXPECT_EQ(cost[0]["cache_read_tokens"], 0);
}

TEST(FlightSender, DescriptorAndTokenRules) {
    FlightBatchSender plain("grpc://h:1", "", std::nullopt, std::nullopt);
    EXPECT_EQ(plain.descriptor_path("claude.tool_calls"), std::vector<std::string>{"claude_tool_calls"});
    EXPECT_EQ(plain.token_for("claude.costs"), "");
    plain.set_topic_tokens({{"claude.costs", "t"}});
    EXPECT_EQ(plain.token_for("claude.costs"), "t");
    EXPECT_EQ(flight::endpoint_url("grpc://h:1"), "https://h:1");
    EXPECT_EQ(flight::endpoint_url("grpc+tls://h:1"), "https://h:1");
    EXPECT_EQ(flight::endpoint_url("http://h:1"), "http://h:1");
}

TEST(FlightSender, FailuresBeforeAnyConnection) {
    ReservedPort dead;
    FlightBatchSender s(url(dead.port()), "tok", std::nullopt, std::nullopt);
    // A batch without rows costs nothing, not even a connection.
    std::vector<records::ParsedRecord> none;
    auto zero = ingestion::convert_buffer_to_batch("claude.conversations", none);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(s.send_batch("claude.conversations", *zero));
    auto unknown = s.preflight_check("claude.nothing");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Unknown topic: claude.nothing");
    auto down = s.send_batch("claude.conversations", conversations());
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message.rfind("FlightRPC connect to " + url(dead.port()) + " failed: ", 0), 0u)
        << down.error().message;

    FlightBatchSender nocert("grpc://127.0.0.1:1", "tok", "/nonexistent/ca.pem", std::nullopt);
    for (int i = 0; i < 2; ++i) {  // not remembered: the next call tries again
        auto r = nocert.preflight_check("claude.costs");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Failed to read CA cert /nonexistent/ca.pem: No such file or directory");
    }
}

TEST(FlightSender, RefusalsCarryTheStatusDescription) {
    TempDir t;
    Peer refuse("flight-peer", {"--mode", "refuse"}, t / "refuse.log");
    FlightBatchSender s(url(refuse.port()), "tok", std::nullopt, std::nullopt);
    auto pf = s.preflight_check("claude.conversations");
    ASSERT_FALSE(pf);
    EXPECT_EQ(pf.error().message,
              "Preflight failed for 'claude.conversations': invalid ingestion token (The request does not have "
              "valid authentication credentials)");
    auto send = s.send_batch("claude.conversations", conversations());
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().message,
              "do_exchange failed for topic claude.conversations: invalid ingestion token (The request does not "
              "have valid authentication credentials)");

    Peer fail("flight-peer", {"--mode", "fail-after-metadata"}, t / "fail.log");
    FlightBatchSender f(url(fail.port()), "tok", std::nullopt, std::nullopt);
    auto hs = f.preflight_check("claude.costs");
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().message,
              "Preflight handshake failed: table not writable (The caller does not have permission to execute the "
              "specified operation)");

    FlightBatchSender bad(url(fail.port()), "line\nbreak", std::nullopt, std::nullopt);
    auto hdr = bad.send_batch("claude.costs", costs());
    ASSERT_FALSE(hdr);
    EXPECT_EQ(hdr.error().message, "Invalid auth header");
}

TEST(FlightSender, ServerEndingAStreamAtOnceMakesTheNextBatchReconnect) {
    TempDir t;
    Peer peer("flight-peer", {"--mode", "end-early"}, t / "peer.log");
    qm::log::Capture cap("debug");
    FlightBatchSender s(url(peer.port()), "tok", std::nullopt, std::nullopt);
    for (int i = 0; i < 2; ++i) {
        // The call is over before the batch is on it: that is an error, not a silent loss,
        // and a passing one, since the next call may take it.
        auto sent = s.send_batch("claude.costs", costs());
        ASSERT_FALSE(sent);
        EXPECT_FALSE(sent.error().permanent);
        EXPECT_TRUE(sent.error().broken_by_other);  // the writer sends it again on a new call
        EXPECT_EQ(sent.error().message,
                  "FlightRPC session closed for topic claude.costs — will reconnect on next batch");
    }
    EXPECT_TRUE(cap.contains("FlightRPC empty schema response for topic claude.costs"));
    EXPECT_EQ(peer.events("stream").size(), 2u);  // each batch found the session stale and opened one
}

TEST(FlightSender, ABatchIsDeliveredOnlyOnceTheServerConfirmedIt) {
    TempDir t;
    // A server without put results confirms by ending the call with OK: learned from the
    // first batch, after which each batch ends its own call. The server's OK may come back
    // before the sender has looked at how its own end went: it still confirms the batch.
    Peer silent("flight-peer", {"--silent"}, t / "silent.log");
    FlightBatchSender s(url(silent.port()), "tok", std::nullopt, std::nullopt);
    s.set_timeouts({.put_result = 300ms});
    constexpr std::size_t kCalls = 40;
    for (std::size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(s.send_batch("claude.costs", costs())) << i;
    EXPECT_EQ(silent.rows("claude_costs").size(), kCalls);
    EXPECT_EQ(silent.events("end").size(), kCalls);

    // A message beyond what the server takes fails the call, and the batch with it.
    Peer small("flight-peer", {"--max-message", "2000"}, t / "small.log");
    FlightBatchSender big(url(small.port()), "tok", std::nullopt, std::nullopt);
    std::vector<records::ParsedRecord> many;
    for (int i = 0; i < 50; ++i) many.push_back(records::PromptRecord{{}, std::string(100, 'x'), {}, {}, {}, "u"});
    auto refused = big.send_batch("claude.prompts", *ingestion::convert_buffer_to_batch("claude.prompts", many));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("(Some resource has been exhausted)"), std::string::npos)
        << refused.error().message;
    EXPECT_FALSE(refused.error().permanent);
    EXPECT_TRUE(small.rows("claude_prompts").empty());
    EXPECT_TRUE(big.send_batch("claude.costs", costs()));  // a small one still goes through
}

// The server ends the call when a batch comes, taking neither it nor what follows on the
// call: its OK confirms none of them, and only batches it took count as delivered.
TEST(FlightSender, AnOkEndingACallBeforeOurRequestStreamConfirmsNothingWrittenOnIt) {
    TempDir t;
    Peer peer("flight-peer", {"--drop-batch", "claude_costs=2"}, t / "peer.log");
    FlightBatchSender s(url(peer.port()), "tok", std::nullopt, std::nullopt);
    std::vector<ingestion::ReceiptPtr> receipts;
    for (int i = 0; i < 4; ++i) receipts.push_back(s.submit("claude.costs", costs(), ingestion::new_batch_key()));
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < receipts.size(); ++i) {
        auto r = receipts[i]->wait();
        if (i == 1) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().broken_by_other);  // the writer sends it again on a new call
        }
        if (r) ++delivered;
    }
    EXPECT_EQ(peer.events("dropped").size(), 1u);
    EXPECT_EQ(delivered, peer.events("batch").size());
}

TEST(FlightSender, EveryBatchOfAQuickSeriesIsConfirmedWhileOthersAreOnTheirWay) {
    TempDir t;
    Peer peer("flight-peer", {"--quiet"}, t / "peer.log");
    auto s = std::make_shared<FlightBatchSender>(url(peer.port()), "tok", std::nullopt, std::nullopt);
    s->set_timeouts({.confirm = 3000ms});  // a lost confirmation would fail a batch
    ingestion::TopicWriter w(s, 10, 100);
    for (int i = 0; i < 3000; ++i) {
        records::PromptRecord p;
        p.prompt_text = "p" + std::to_string(i);
        p.user_id = "u";
        ASSERT_TRUE(w.write(p)) << i;
    }
    ASSERT_TRUE(w.flush_all());
    EXPECT_EQ(w.records_sent(), 3000u);
    EXPECT_EQ(w.in_flight(), 0u);
    std::uint64_t rows = 0;
    for (auto& e : peer.events("batch")) rows += e["num_rows"].get<std::uint64_t>();
    EXPECT_EQ(rows, 3000u);
}

TEST(FlightSender, RefusedTopicsArePermanentAndOthersStillFlow) {
    TempDir t;
    Peer peer("flight-peer", {"--refuse", "claude_sessions=UNAUTHENTICATED,claude_costs"}, t / "peer.log");
    FlightBatchSender s(url(peer.port()), "tok", std::nullopt, std::nullopt);
    records::SessionRecord sess;
    sess.session_id = "s";
    sess.event_type = "start";
    std::vector<records::ParsedRecord> one{sess};
    auto a = s.send_batch("claude.sessions", *ingestion::convert_buffer_to_batch("claude.sessions", one));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().permanent);
    EXPECT_NE(a.error().message.find("(The request does not have valid authentication credentials)"),
              std::string::npos);
    auto b = s.send_batch("claude.costs", costs());
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().permanent);
    EXPECT_NE(b.error().message.find("(The caller does not have permission"), std::string::npos);
    EXPECT_TRUE(s.send_batch("claude.conversations", conversations()));
    EXPECT_EQ(peer.rows("claude_conversations").size(), 2u);
}

TEST(FlightSender, ASlowServerIsWaitedForWhileConnectedAndOnlyALostOneFailsTheBatch) {
    TempDir t;
    auto peer = std::make_unique<Peer>("flight-peer", std::vector<std::string>{}, t / "peer.log");
    int port = peer->port();
    FlightBatchSender s(url(port), "tok", std::nullopt, std::nullopt);
    s.set_timeouts({.confirm = 500ms, .slow_server = 3000ms});
    ASSERT_TRUE(s.send_batch("claude.costs", costs()));
    // Frozen for longer than the confirmation time, but connected: the batch waits and
    // arrives once.
    peer->signal(SIGSTOP);
    std::thread resume([&] {
        std::this_thread::sleep_for(1500ms);
        peer->signal(SIGCONT);
    });
    EXPECT_TRUE(s.send_batch("claude.costs", costs()));
    resume.join();
    EXPECT_EQ(peer->rows("claude_costs").size(), static_cast<std::size_t>(2 * costs().num_rows()));

    // Frozen past the bound: the batch fails for a retry.
    peer->signal(SIGSTOP);
    auto t0 = std::chrono::steady_clock::now();
    auto frozen = s.send_batch("claude.costs", costs());
    ASSERT_FALSE(frozen);
    EXPECT_FALSE(frozen.error().permanent);
    EXPECT_EQ(frozen.error().message, "FlightRPC batch for topic claude.costs not confirmed within 3000 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);

    // Killed while frozen and started again: the next attempt reaches the new server.
    peer.reset();
    peer =
        std::make_unique<Peer>("flight-peer", std::vector<std::string>{"--port", std::to_string(port)}, t / "peer.log");
    ASSERT_TRUE(eventually([&] { return s.send_batch("claude.costs", costs()).has_value(); }, 10s));
}

// A server that takes a topic's calls but never answers its batches: the wait ends at its
// bound, and with it the backfill, with an error; what the server confirmed before is kept.
TEST(FlightSender, ABackfillEndsAtTheBoundOfAWaitTheServerLeavesUnanswered) {
    TempDir t;
    Peer peer("flight-peer", {"--stall", "claude_debug_logs"}, t / "peer.log");
    fs::copy(source_dir() / "tests" / "fixtures" / "claude", t / "claude", fs::copy_options::recursive);
    Config c;
    c.watcher.claude_dir = (t / "claude").string();
    c.user.user_id = "tester";
    auto s = std::make_shared<FlightBatchSender>(url(peer.port()), "tok", std::nullopt, std::nullopt);
    FlightBatchSender::Timeouts bounds{.confirm = 300ms, .slow_server = 1500ms};
    s->set_timeouts(bounds);
    ingestion::Backfiller b(c, t / "state.json", s);
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.run(std::nullopt, false);
    // The bound, and the moment a cancelled call is given to settle.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bounds.slow_server + 5s + 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message.starts_with("Backfill stopped: the server did not answer in time (FlightRPC batch "
                                      "for topic claude.debug_logs not confirmed within"))
        << r.error().message;
    // The transcripts were confirmed first and are kept; the later steps were not sent.
    auto state = state::BackfillState::load(t / "state.json");
    ASSERT_TRUE(state);
    auto transcript = (t / "claude" / "projects" / "-home-u-proj" / "sess-1111.jsonl").string();
    EXPECT_EQ(state->offset_for("claude.conversations", transcript), fs::file_size(transcript));
    EXPECT_FALSE(peer.rows("claude_conversations").empty());
    EXPECT_TRUE(peer.rows("claude_prompts").empty());
}

TEST(FlightSender, CloseGivesUpOnAServerThatNeverEndsItsStreams) {
    TempDir t;
    Peer peer("flight-peer", {"--mode", "never-close"}, t / "peer.log");
    qm::log::Capture cap("warn");
    FlightBatchSender s(url(peer.port()), "tok", std::nullopt, std::nullopt);
    s.set_timeouts({.close = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(s.send_batch("claude.costs", costs()));
    auto t0 = std::chrono::steady_clock::now();
    s.close();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(cap.contains("Timed out waiting for server to close FlightRPC streams"));
    EXPECT_EQ(peer.rows("claude_costs").size(), 1u);

    FlightBatchSender idle(url(peer.port()), "tok", std::nullopt, std::nullopt);
    auto t1 = std::chrono::steady_clock::now();
    idle.close();  // no session was ever opened
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 100ms);
}

// The server freezes while two topics flow. Frozen for several stall times, it answers no
// probe and is waited for: nothing is parked, nothing given up, and every row arrives once.
TEST(FlightSender, AFrozenServerIsWaitedForAndNoTopicIsParked) {
    TempDir t;
    Peer peer("flight-peer", {"--quiet"}, t / "peer.log");
    auto s = std::make_shared<FlightBatchSender>(url(peer.port()), "tok", std::nullopt, std::nullopt);
    s->set_timeouts({.confirm = 300ms, .slow_server = 30s, .probe = 200ms});
    ingestion::TopicWriter w(s, 5, 100, ingestion::kMaxBatchBytes, 2, 400ms);
    EXPECT_TRUE(s->answers("claude.prompts"));
    std::thread thaw;
    bool answered_while_frozen = true;
    std::chrono::steady_clock::duration probe_took{};
    std::size_t failed_writes = 0;
    for (int i = 0; i < 600; ++i) {
        if (i == 300) {
            peer.signal(SIGSTOP);
            thaw = std::thread([&] {
                std::this_thread::sleep_for(1s);
                auto t0 = std::chrono::steady_clock::now();
                answered_while_frozen = s->answers("claude.prompts");
                probe_took = std::chrono::steady_clock::now() - t0;
                std::this_thread::sleep_for(1s);
                peer.signal(SIGCONT);
            });
        }
        records::PromptRecord p;
        p.prompt_text = "p" + std::to_string(i);
        p.user_id = "u";
        records::DebugLogRecord d;
        d.session_id = "s";
        d.log_message = "d" + std::to_string(i);
        failed_writes += !w.write(p) + !w.write(d);
    }
    auto flushed = w.flush_all();
    thaw.join();
    EXPECT_EQ(failed_writes, 0u);
    EXPECT_FALSE(answered_while_frozen);
    EXPECT_LT(probe_took, 1s * qm::testing::kSlowdown);
    ASSERT_TRUE(flushed) << flushed.error().front().message;
    EXPECT_TRUE(w.stalled().empty());
    std::map<std::string, std::uint64_t> rows;
    for (auto& e : peer.events("batch")) rows[e["table"]] += e["num_rows"].get<std::uint64_t>();
    EXPECT_EQ(rows["claude_prompts"], 600u);
    EXPECT_EQ(rows["claude_debug_logs"], 600u);
}

// A server that stops answering inside a transcript, frozen or behind a path that stops moving
// bytes with the connection open, ends the backfill at its bound, counted from the first batch
// it left unanswered. What was not confirmed stays unpassed: once the server is back, the next
// run sends every line the first did not, and those sent twice carry the keys the server knows.
TEST(FlightSender, ABackfillStoppedByAServerThatStoppedAnsweringLosesNothing) {
    constexpr int kLines = 3000;
    for (bool by_proxy : {false, true}) {
        SCOPED_TRACE(by_proxy ? "a path that stops moving bytes" : "a server stopped by SIGSTOP");
        TempDir t;
        Peer peer("flight-peer", {}, t / "peer.log");
        std::optional<qm::testing::TcpProxy> proxy;
        if (by_proxy) proxy.emplace(peer.port());
        int port = by_proxy ? proxy->port() : peer.port();
        std::string transcript;
        for (int i = 0; i < kLines; ++i) transcript += user_line("u-" + std::to_string(i));
        write_file(t / "claude" / "projects" / "-p" / "s.jsonl", transcript);
        FlightBatchSender::Timeouts bounds{.confirm = 300ms, .slow_server = 2000ms};
        auto first = std::make_shared<FreezingSender>();
        first->inner = std::make_shared<FlightBatchSender>(url(port), "tok", std::nullopt, std::nullopt);
        first->inner->set_timeouts(bounds);
        first->freeze_topic = "claude.conversations";
        first->freeze_after = 3;
        first->freeze = [&] { by_proxy ? proxy->freeze() : peer.signal(SIGSTOP); };
        {
            ingestion::Backfiller b(config_in(t / "claude", 100), t / "state.json", first);
            auto r = b.run(std::nullopt, false);
            auto ended = std::chrono::steady_clock::now();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message.starts_with("Backfill stopped: the server did not answer in time"))
                << r.error().message;
            ASSERT_TRUE(first->frozen_at);
            EXPECT_LT(ended - *first->frozen_at, bounds.slow_server + 3s);
        }
        by_proxy ? proxy->thaw() : peer.signal(SIGCONT);

        auto second = std::make_shared<FlightBatchSender>(url(port), "tok", std::nullopt, std::nullopt);
        ingestion::Backfiller b(config_in(t / "claude", 100), t / "state.json", second);
        auto r = b.run(std::nullopt, false);
        ASSERT_TRUE(r) << r.error().message;
        std::map<std::string, int> taken;
        for (auto& row : peer.rows("claude_conversations")) ++taken[row["message_uuid"].get<std::string>()];
        EXPECT_EQ(taken.size(), static_cast<std::size_t>(kLines));
        for (const auto& [id, n] : taken) ASSERT_EQ(n, 1) << id;
    }
}

// The server stops answering while a batch waits on one call: a call the reader needs next has
// its first reply waited for within the same bound, counted from the batch, calls left idle by
// an earlier step are not waited for either, and once the bound passes nothing more is sent.
TEST(FlightSender, OneBoundEndsEveryWaitOfABackfillOnAServerThatStoppedAnswering) {
    struct Case {
        const char* name;
        std::string freeze_topic;
        std::string late_topic;  // its first batch comes halfway through the bound
        bool fixture = false;    // the whole tree, step after step
    };
    const std::vector<Case> cases = {
        {"a new call after the batch", "claude.conversations", "claude.sessions"},
        {"calls of an earlier step left idle", "claude.debug_logs", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        Peer peer("flight-peer", {"--quiet"}, t / "peer.log");
        if (c.fixture) {
            fs::copy(source_dir() / "tests" / "fixtures" / "claude", t / "claude", fs::copy_options::recursive);
        } else {
            std::string transcript =
                R"({"type":"progress","uuid":"p-0","timestamp":"2025-06-02T10:00:00Z","data":{"type":"hook_progress","hookEvent":"SessionStart"}})"
                "\n";
            for (int i = 0; i < 150; ++i) transcript += user_line("u-" + std::to_string(i));
            write_file(t / "claude" / "projects" / "-p" / "s.jsonl", transcript);
        }
        FlightBatchSender::Timeouts bounds{.confirm = 300ms, .slow_server = 2000ms};
        auto sender = std::make_shared<FreezingSender>();
        sender->inner = std::make_shared<FlightBatchSender>(url(peer.port()), "tok", std::nullopt, std::nullopt);
        sender->inner->set_timeouts(bounds);
        sender->freeze_topic = c.freeze_topic;
        sender->freeze = [&] { peer.signal(SIGSTOP); };
        sender->late_topic = c.late_topic;
        sender->late_by = bounds.slow_server / 2;
        ingestion::Backfiller b(config_in(t / "claude", 100), t / "state.json", sender);
        auto r = b.run(std::nullopt, false);
        auto ended = std::chrono::steady_clock::now();
        peer.signal(SIGCONT);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with("Backfill stopped: the server did not answer in time"))
            << r.error().message;
        ASSERT_TRUE(sender->frozen_at);
        EXPECT_LT(ended - *sender->frozen_at, bounds.slow_server + 3s);
    }
}

// A batch the server leaves unanswered while it confirms another topic's batches outlives the
// server's bound: a server that confirms batches is not given up. The topic is parked as
// stalled once the stall time passed, and the other topic loses nothing.
TEST(FlightSender, AServerThatConfirmsOtherTopicsIsNotGivenUpAtItsBound) {
    TempDir t;
    Peer peer("flight-peer", {"--quiet", "--stall", "claude_debug_logs"}, t / "peer.log");
    auto s = std::make_shared<FlightBatchSender>(url(peer.port()), "tok", std::nullopt, std::nullopt);
    FlightBatchSender::Timeouts bounds{.confirm = 300ms, .slow_server = 1500ms, .probe = 2000ms};
    s->set_timeouts(bounds);
    const auto stall_after = 2 * bounds.slow_server;
    ingestion::TopicWriter w(s, 1, 100, ingestion::kMaxBatchBytes, 2, stall_after);
    records::DebugLogRecord d;
    d.session_id = "s";
    std::vector<ingestion::DeliveryError> failures;
    auto take = [&](ingestion::FlushAll r) {
        if (!r) failures.insert(failures.end(), r.error().begin(), r.error().end());
    };
    if (auto r = w.write(d); !r) failures.push_back(r.error());
    auto t0 = std::chrono::steady_clock::now();
    int prompts = 0;
    while (w.stalled().empty() && std::chrono::steady_clock::now() - t0 < stall_after + 10s) {
        records::PromptRecord p;
        p.prompt_text = "p" + std::to_string(prompts++);
        p.user_id = "u";
        if (auto r = w.write(p); !r) failures.push_back(r.error());
        take(w.settle_ready());
        std::this_thread::sleep_for(20ms);
    }
    take(w.flush_all());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, stall_after);
    ASSERT_EQ(failures.size(), 1u) << failures.front().message;
    EXPECT_EQ(failures[0].topic, "claude.debug_logs");
    EXPECT_TRUE(failures[0].stalled) << failures[0].message;
    EXPECT_FALSE(failures[0].timed_out) << failures[0].message;
    std::uint64_t rows = 0;
    for (auto& e : peer.events("batch"))
        if (e["table"] == "claude_prompts") rows += e["num_rows"].get<std::uint64_t>();
    EXPECT_EQ(rows, static_cast<std::uint64_t>(prompts));
}
