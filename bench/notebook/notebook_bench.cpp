// The notebook's hot paths: a Claude run from the CLI's exit to "done" (a 200 KB result of
// 50 blocks, replayed by the test fake), an append to a session of 1,000 messages with its
// lock, the list of 1,000 sessions, and the Codex reply parser on 1 MB of prose.
#include <benchmark/benchmark.h>

#include <fstream>

#include "src/notebook/reply_blocks.hpp"
#include "src/notebook/runners.hpp"
#include "src/notebook/session_store.hpp"
#include "src/notebook/tests/fake_cli.hpp"

namespace ss = session_store;
using namespace notebook_test;

namespace {

// Builds the i-th message of a chat in which even numbers are the user and odd ones the assistant:
// message(7) has id "m7" and role "assistant". The padding of 200 letters puts every content above
// 200 bytes.
ss::ChatMessage message(int i) {
    return {"m" + std::to_string(i),
            i % 2 ? "assistant" : "user",
            ss::now_rfc3339(),
            "question number " + std::to_string(i) + std::string(200, 'q'),
            std::nullopt,
            std::nullopt,
            std::nullopt,
            std::nullopt};
}

// Notes the time of the latest "status-changed" event that carries a message. It reads
// system_clock because the other end of the interval is stamped by another process, and a steady
// clock need not share its origin.
class DoneClock : public Events {
   public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        if (event == "status-changed" && payload.contains("message"))
            done_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    }
    long long done_ns = 0;
};

void BM_ClaudeExitToDone(benchmark::State& state) {
    FakeClis fakes;
    std::string sid = fakes.new_session();
    nlohmann::json blocks = nlohmann::json::array();
    for (int i = 0; i < 50; ++i) blocks.push_back({{"type", "text"}, {"content", std::string(4000, 'a' + i % 26)}});
    // The reply is a fenced JSON document held as a string. Dumping it again below escapes its
    // quotes and newlines, so the stream file holds exactly one line.
    std::string result = "```json\n" + nlohmann::json{{"blocks", blocks}}.dump() + "\n```";
    fs::path stream = fakes.root() / "stream.jsonl";
    std::ofstream(stream) << nlohmann::json{{"type", "result"}, {"result", result}, {"session_id", "x"}}.dump() << "\n";
    fakes.set_env("FAKE_STREAM=" + stream.string() + "\nFAKE_EXIT_STAMP=1\n");
    db::DbSender no_db;
    for (auto _ : state) {
        fakes.new_session();  // each run appends to a session without earlier replies
        DoneClock clock;
        agent_runner::run_claude({&clock, sid, "q", "p"}, std::nullopt, no_db);
        long long exit_ns = std::stoll(fakes.record("claude", "exit_ns"));
        // The library expects seconds, so the nanosecond difference is divided by 1e9. Starting
        // the fake and replaying its stream fall before exit_ns and are not counted.
        state.SetIterationTime(static_cast<double>(clock.done_ns - exit_ns) / 1e9);
    }
}
BENCHMARK(BM_ClaudeExitToDone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_AppendTo1000(benchmark::State& state) {
    qm::testing::TempDir dir("qm-bench-sessions");
    ss::NotebookSession s{"big", "t", "c", "u", {}, std::nullopt};
    for (int i = 0; i < 1000; ++i) s.messages.push_back(message(i));
    ss::ensure_sessions_dir(dir.path());
    int i = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        // Writes the session back with its 1,000 messages while the clock is paused. Without this
        // the file would grow by one message per iteration and later appends would cost more.
        ss::save_session(dir.path(), s);
        state.ResumeTiming();
        benchmark::DoNotOptimize(ss::append_message(dir.path(), "big", message(i++)));
    }
}
BENCHMARK(BM_AppendTo1000)->Unit(benchmark::kMillisecond);

void BM_List1000(benchmark::State& state) {
    qm::testing::TempDir dir("qm-bench-sessions");
    ss::ensure_sessions_dir(dir.path());
    for (int i = 0; i < 1000; ++i) {
        ss::NotebookSession s{"s" + std::to_string(i), "t", "c", ss::now_rfc3339(), {}, std::nullopt};
        // Ten messages in each session make 10,000 on disk, all written before the timed loop.
        for (int m = 0; m < 10; ++m) s.messages.push_back(message(m));
        ss::save_session(dir.path(), s);
    }
    for (auto _ : state) benchmark::DoNotOptimize(ss::list_summaries(dir.path()));
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond);

void BM_ParseCodexProse(benchmark::State& state) {
    std::string prose;
    while (prose.size() < (1u << 20)) prose += "The spend went up on Tuesday, mostly from long sessions.\n";
    // The sentence has 57 bytes, so the loop above stops after 18,397 copies, at 1,048,629 bytes.
    // The text has no brace or code fence.
    for (auto _ : state) benchmark::DoNotOptimize(agent_runner::parse_codex_reply(prose));
}
BENCHMARK(BM_ParseCodexProse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
