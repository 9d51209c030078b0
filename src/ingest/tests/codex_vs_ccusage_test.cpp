// A Codex session's cost is the one ccusage gives for it, at every point of its rollout: right
// after a turn that has not closed yet, while that turn grows, and once it closes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/testing/npm_peer.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest_test;

namespace {

// The rollout's file name, its session_meta line and the cost query share this id; ours() finds
// the session by it.
constexpr const char* kSession = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77";

// The payload goes in as ready JSON and nothing is escaped. The closing newline lets callers join
// results straight into a JSONL file.
std::string line(const std::string& ts, const std::string& type, const std::string& payload) {
    return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

// A token event whose running total grows by the given request.
struct Totals {
    long input = 0, cached = 0, output = 0, reasoning = 0;
    // Adds the request to the sums before writing, so the running total in an event already
    // includes its own request.
    std::string event(const std::string& ts, long in, long cache, long out, long think) {
        input += in;
        cached += cache;
        output += out;
        reasoning += think;
        auto usage = [](long i, long c, long o, long r) {
            // Cached tokens lie within the input and reasoning within the output, so the total
            // adds just i and o: 12,000 + 900 = 12,900 for the first event of the test.
            return R"({"input_tokens":)" + std::to_string(i) + R"(,"cached_input_tokens":)" + std::to_string(c) +
                   R"(,"output_tokens":)" + std::to_string(o) + R"(,"reasoning_output_tokens":)" + std::to_string(r) +
                   R"(,"total_tokens":)" + std::to_string(i + o) + "}";
        };
        return line(ts, "event_msg",
                    R"({"type":"token_count","info":{"total_token_usage":)" + usage(input, cached, output, reasoning) +
                        R"(,"last_token_usage":)" + usage(in, cache, out, think) + "}}");
    }
};

std::string turn_start(const std::string& ts, const std::string& turn, const std::string& model) {
    // Both lines carry the same turn id, but the model stands in the turn_context alone. A later
    // turn_context with that id can therefore change the model in the middle of a turn.
    return line(ts, "event_msg", R"({"type":"task_started","turn_id":")" + turn + R"("})") +
           line(ts, "turn_context", R"({"turn_id":")" + turn + R"(","cwd":"/w","model":")" + model + R"("})");
}

std::string message(const std::string& ts, const std::string& role, const std::string& text) {
    // The content kind depends on who speaks; a role other than "user" gets the assistant's kind.
    const char* kind = role == "user" ? "input_text" : "output_text";
    return line(ts, "response_item",
                R"({"type":"message","role":")" + role + R"(","content":[{"type":")" + kind + R"(","text":")" + text +
                    R"("}]})");
}

class CodexCosts : public ::testing::Test {
   protected:
    TempDir home;
    SyncDb db;
    // Built from home, so home has to stay declared above it: members are initialised in the order
    // of their declaration.
    fs::path rollout = home.path() / "codex" / "sessions" / "2025" / "06" / "01" /
                       ("rollout-2025-06-01T10-00-00-" + std::string(kSession) + ".jsonl");

    void SetUp() override {
        auto cli = qm::testing::install_npm_peer(fs::path(QM_SOURCE_DIR) / "src/ingest/tests/peers/ccusage",
                                                 fs::path(QM_BUILD_DIR) / "peers" / "ccusage", "ccusage", "20.0.24");
        // A fatal failure in SetUp keeps the test body from running, so theirs() is not called
        // without an installed program.
        ASSERT_TRUE(cli) << cli.error();
        ccusage = *cli;
        fs::create_directories(rollout.parent_path());
        // Stays empty, which leaves the rollout as the one session to be costed.
        fs::create_directories(home.path() / "claude");
    }

    // Syncs and enriches the same database on each call, so a later call meets the rows of the
    // earlier ones, as a repeated sync would. Enrichment must come second: it works out costs from
    // the rows that the sync wrote.
    double ours() {
        ingest::orchestrator::SyncInputs in;
        in.claude_dir = (home.path() / "claude").string();
        in.codex_dir = (home.path() / "codex").string();
        in.user_name = "tester";
        auto s = ingest::orchestrator::run_sync(db.conn(), in);
        EXPECT_TRUE(s) << s.error().message;
        EXPECT_TRUE(ingest::orchestrator::run_enrichment(db.conn()));
        return db.value("SELECT total_cost_usd FROM claude_sessions WHERE session_id = '" + std::string(kSession) + "'")
            .get<double>();
    }

    double theirs() {
        qm::child_process::Options o;
        // Both variables point into the temporary home, so ccusage reads the very rollout that
        // ours() syncs.
        o.env = {{"HOME", home.path().string()}, {"CODEX_HOME", (home.path() / "codex").string()}};
        auto r = qm::child_process::run({ccusage.string(), "codex", "session", "--json", "--offline"}, o);
        EXPECT_TRUE(r && r->succeeded()) << (r ? r->stderr_text : r.error().message);
        // The expectation above does not stop the function, so this guard keeps a failed run from
        // being read. No cost equals -1, so the comparison fails as well.
        if (!r || !r->succeeded()) return -1;
        auto j = nlohmann::json::parse(r->stdout_text);
        EXPECT_EQ(j["sessions"].size(), 1u) << j.dump();
        return j["sessions"][0]["costUSD"].get<double>();
    }

    fs::path ccusage;
};

TEST_F(CodexCosts, EqualCcusageWhileATurnIsOpenAndOnceItCloses) {
    Totals t;
    // The first turn ends with task_complete, the second does not. Together they hold 30,000 input
    // tokens, 16,000 of them cached, and 1,500 output tokens.
    write_file(rollout, line("2025-06-01T10:00:00Z", "session_meta",
                             R"({"id":")" + std::string(kSession) + R"(","cwd":"/w","cli_version":"0.50.0"})") +
                            turn_start("2025-06-01T10:00:01Z", "t1", "gpt-5") +
                            message("2025-06-01T10:00:02Z", "user", "fix it") +
                            message("2025-06-01T10:00:05Z", "assistant", "done") +
                            t.event("2025-06-01T10:00:06Z", 12000, 4000, 900, 300) +
                            line("2025-06-01T10:00:07Z", "event_msg", R"({"type":"task_complete"})") +
                            turn_start("2025-06-01T10:01:00Z", "t2", "gpt-5") +
                            message("2025-06-01T10:01:01Z", "user", "and the tests") +
                            t.event("2025-06-01T10:01:04Z", 18000, 12000, 600, 200));
    // Right after the layout: the second turn has not closed.
    double open = ours();
    // Without this, two costs of zero would pass as equal.
    EXPECT_GT(open, 0.0);
    EXPECT_NEAR(open, theirs(), 1e-12);

    // The open turn grows, by a request of another model too: replaced, not added to.
    append(rollout, t.event("2025-06-01T10:01:09Z", 22000, 14000, 800, 300) +
                        line("2025-06-01T10:01:10Z", "turn_context", R"({"turn_id":"t2","model":"gpt-5-mini"})") +
                        t.event("2025-06-01T10:01:12Z", 5000, 1000, 100, 0));
    // Turn t2 now has 45,000 input tokens, 40,000 under gpt-5 and 5,000 under gpt-5-mini. Each
    // request needs the price of its own model; one price for the whole turn would not match.
    double grown = ours();
    EXPECT_GT(grown, open);
    EXPECT_NEAR(grown, theirs(), 1e-12);

    // Closed: the same cost, now for good.
    append(rollout, message("2025-06-01T10:01:13Z", "assistant", "tests pass") +
                        line("2025-06-01T10:01:14Z", "event_msg", R"({"type":"task_complete"})"));
    // The added lines carry no tokens, so closing the turn must leave the cost as it was. The next
    // check syncs the unchanged file once more and expects no drift.
    EXPECT_NEAR(ours(), grown, 1e-12);
    EXPECT_NEAR(ours(), theirs(), 1e-12);
    // The row that stood for the open turn must be gone, or its tokens would be counted beside
    // those of the closed one.
    EXPECT_EQ(db.count("SELECT count(*) FROM claude_conversations WHERE ends_with(message_uuid, ':open')"), 0);
}

}  // namespace
