// The pass over transcripts that a user's folders really hold: resumed sessions, files read
// again, and entries that are not logs at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "src/ingest/codex_parser.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest_test;
using Json = nlohmann::json;

namespace {

// An empty Claude Code folder with its own database.
class Tree {
   public:
    fs::path claude() const { return tmp_.path() / "claude"; }
    // Takes a path below projects/, such as "p/s.jsonl" for a session or
    // "p/s/subagents/agent-x1.jsonl" for a sub-agent of that session.
    fs::path transcript(const std::string& rel) const { return claude() / "projects" / rel; }
    fs::path codex() const { return tmp_.path() / "codex"; }
    SyncDb& db() { return db_; }
    // Handed to run_sync on each sync(), so a test can set a hook here, run a pass with it and
    // clear it again.
    ingest::orchestrator::PassOptions seams;
    ingest::orchestrator::SyncStats sync() {
        ingest::orchestrator::SyncInputs in;
        in.claude_dir = claude().string();
        // The codex folder is passed on only once a test has created it, so trees that write
        // nothing below codex() leave codex_dir at its default.
        if (fs::exists(codex())) in.codex_dir = codex().string();
        in.user_name = "tester";
        auto s = ingest::orchestrator::run_sync(db_.conn(), in, seams);
        EXPECT_TRUE(s.has_value()) << s.error().message;
        // A failed pass is already recorded by the EXPECT above; the default statistics let the
        // test run on and show what else is wrong.
        return s.value_or(ingest::orchestrator::SyncStats{});
    }
    nlohmann::json rows(const std::string& sql) {
        auto r = db_.conn().query_rows(sql);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
        // A failed query gives a JSON null, which dumps as "null" and so also fails any comparison
        // with an expected row list.
        return r ? nlohmann::json(r->rows) : nlohmann::json();
    }

   private:
    // Declared before db_, so it is destroyed after it: the folder object outlives the database
    // object.
    TempDir tmp_;
    SyncDb db_;
};

// dump() escapes line breaks inside strings, so one object always takes one physical line, and the
// final newline lets lines be joined or appended as they are.
std::string line(const Json& j) {
    return j.dump() + "\n";
}

// User content is a plain string, while assistant content is an empty block array, so neither kind
// brings a tool call into the pass.
Json message(const std::string& session, const std::string& uuid, const std::string& ts, const std::string& role) {
    Json m = {{"type", role},
              {"uuid", uuid},
              {"sessionId", session},
              {"timestamp", ts},
              {"message", {{"role", role}, {"content", role == "user" ? Json("hi") : Json::array()}}}};
    return m;
}

// Time and cause are fixed, so two errors of one session differ in their uuid alone.
Json api_error(const std::string& session, const std::string& uuid) {
    return {{"type", "system"},
            {"subtype", "api_error"},
            {"uuid", uuid},
            {"sessionId", session},
            {"timestamp", "2025-06-01T10:00:03Z"},
            {"cause", {{"code", "ECONNRESET"}}},
            {"retryAttempt", 1}};
}

Json session_start(const std::string& session) {
    return {{"type", "progress"},
            {"uuid", "p-" + session},
            {"sessionId", session},
            {"timestamp", "2025-06-01T09:59:59Z"},
            {"data", {{"type", "hook_progress"}, {"hookEvent", "SessionStart"}}}};
}

// An assistant line with one edit call of `name` on `path`, and the user line of its result.
Json edit_call(const std::string& session, const std::string& id, const std::string& name, const std::string& path,
               const std::string& ts) {
    // The edit turns one line into two, which agrees with the patch that edit_result records: two
    // lines added, one removed.
    Json input = {{"file_path", path}, {"old_string", "a"}, {"new_string", "b\nc"}};
    // The written content has three lines, but the recorded patch says +2 -1. The expected row for
    // w1 holds 2 and 1, so the counts must come from the patch and not from this input.
    if (name == "Write") input = {{"file_path", path}, {"content", "x\ny\nz\n"}};
    return {{"type", "assistant"},
            {"uuid", "a-" + id},
            {"sessionId", session},
            {"timestamp", ts},
            {"requestId", "req-" + id},
            {"message",
             {{"role", "assistant"},
              {"model", "claude-sonnet-4-5"},
              {"content", {{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}}}}};
}
Json edit_result(const std::string& session, const std::string& id, const std::string& path, const std::string& ts,
                 bool failed = false) {
    Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", failed ? "Error" : "ok"}};
    // A failed result still carries the same patch below, so is_error is the one thing that may
    // keep the edit from being counted.
    if (failed) block["is_error"] = true;
    return {{"type", "user"},
            {"uuid", "u-" + id},
            {"sessionId", session},
            {"timestamp", ts},
            {"message", {{"role", "user"}, {"content", Json::array({block})}}},
            {"toolUseResult", {{"filePath", path}, {"structuredPatch", {{{"lines", {"-a", "+b", "+c"}}}}}}}};
}

}  // namespace

// One edit row per edit that the transcripts' calls made, however the lines reach the passes:
// all at once, one pass per line (an edit's result in the pass after its call), again from the
// start after the head changed, and in a sub-agent transcript read whole each time it grows.
TEST(PassInputs, EditCallsGiveOneEditRowEach) {
    // Three calls succeed (e1, w1, e3), e2 is refused and e4 gets no result. Three edits of
    // /w/a.py are therefore answered, but just two of them were made.
    std::vector<std::string> lines = {
        line(edit_call("s", "e1", "Edit", "/w/a.py", "2025-06-01T10:00:00Z")),
        line(edit_result("s", "e1", "/w/a.py", "2025-06-01T10:00:01Z")),
        line(edit_call("s", "w1", "Write", "/w/b.md", "2025-06-01T10:00:02Z")),
        line(edit_result("s", "w1", "/w/b.md", "2025-06-01T10:00:03Z")),
        line(edit_call("s", "e2", "Edit", "/w/a.py", "2025-06-01T10:00:04Z")),
        line(edit_result("s", "e2", "/w/a.py", "2025-06-01T10:00:05Z", true)),
        line(edit_call("s", "e3", "Edit", "/w/a.py", "2025-06-01T10:00:06Z")),
        line(edit_result("s", "e3", "/w/a.py", "2025-06-01T10:00:07Z")),
        // Asked, never answered: no edit.
        line(edit_call("s", "e4", "Edit", "/w/a.py", "2025-06-01T10:00:08Z")),
    };
    // e3 has version 2: it is the second edit of /w/a.py that was made, and the refused e2 between
    // them uses up no number. w1 starts at 1 because versions count per file.
    const std::string want =
        R"([["e1","/w/a.py",1,2,1,"Python"],["e3","/w/a.py",2,2,1,"Python"],["w1","/w/b.md",1,2,1,"Markdown"]])";
    // The filter leaves out rows that come from file-history snapshots, which have no tool_use_id;
    // the order makes the dumped text comparable.
    const std::string query =
        "SELECT tool_use_id, file_path, version, lines_added, lines_removed, language FROM claude_file_edits WHERE "
        "tool_use_id IS NOT NULL ORDER BY 1";
    std::string all;
    for (const auto& l : lines) all += l;

    Tree whole;
    write_file(whole.transcript("p/s.jsonl"), all);
    // File-history snapshots of the same edits stand aside; those of a session whose transcript
    // shows no edit stay its edits.
    write_file(whole.claude() / "file-history" / "s" / "3f9a@v1", "a\n");
    write_file(whole.claude() / "file-history" / "other" / "77aa@v1", "x\ny\n");
    whole.sync();
    EXPECT_EQ(whole.rows(query).dump(), want);
    EXPECT_EQ(whole.rows("SELECT session_id, file_path FROM claude_file_edits WHERE tool_use_id IS NULL").dump(),
              R"([["other","77aa@v1"]])");
    EXPECT_EQ(whole.db().count("SELECT count(*) FROM _row_archive WHERE source_table = 'claude_file_edits'"), 1);
    // A pass over unchanged files; the checks after the next pass would also show rows that this
    // one had doubled.
    whole.sync();
    // The head changed: read again from its start.
    write_file(whole.transcript("p/s.jsonl"), line(message("s", "m0", "2025-06-01T09:00:00Z", "user")) + all);
    whole.sync();
    EXPECT_EQ(whole.rows(query).dump(), want);
    // Rereading must not double the calls either: e1, w1 and e3 are the successes, e2 ended in an
    // error and e4 was never answered.
    EXPECT_EQ(whole.db().count("SELECT count(*) FROM claude_tool_calls WHERE tool_name IN ('Edit', 'Write') AND "
                               "tool_result_status = 'success'"),
              3);

    Tree by_line;
    // Starts empty, so the first pass already sees a single line. Each result then meets a call
    // that an earlier pass has stored, not one read in the same pass.
    write_file(by_line.transcript("p/s.jsonl"), "");
    for (const auto& l : lines) {
        append(by_line.transcript("p/s.jsonl"), l);
        by_line.sync();
    }
    EXPECT_EQ(by_line.rows(query).dump(), want);

    Tree agent;
    // The parent transcript holds one plain message, so the edit rows of this tree can come from
    // the sub-agent file alone.
    write_file(agent.transcript("p/s.jsonl"), line(message("s", "m0", "2025-06-01T09:00:00Z", "user")));
    const auto sub = agent.transcript("p/s/subagents/agent-x1.jsonl");
    write_file(sub, "");
    for (const auto& l : lines) {
        append(sub, l);
        agent.sync();
    }
    EXPECT_EQ(agent.rows(query).dump(), want);
    // Edits found in a sub-agent transcript are stored without a project path.
    EXPECT_EQ(agent.db().count("SELECT count(*) FROM claude_file_edits WHERE project_path IS NOT NULL"), 0);
}

TEST(PassInputs, DeepLinesFifosAndDevicesDoNotStopThePass) {
    Tree t;
    // Balanced brackets, so the text is well-formed JSON whose one peculiarity is its depth of
    // 50,000.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // The deep line stands between two good ones: m2 is stored only if the pass skips that line
    // and reads on.
    write_file(t.transcript("p/s.jsonl"), line(message("s", "m1", "2025-06-01T10:00:00Z", "user")) + deep + "\n" +
                                              line(message("s", "m2", "2025-06-01T10:00:01Z", "user")));
    // Opening a FIFO for reading blocks until a writer comes, and none ever does here, so the pass
    // has to look at the file's type before it opens it.
    ASSERT_EQ(::mkfifo(t.transcript("p/x.jsonl").c_str(), 0600), 0);
    // /dev/zero never reaches an end of file. The entry is a link, so its type must be judged by
    // what it points to.
    fs::create_symlink("/dev/zero", t.transcript("p/z.jsonl"));
    ASSERT_EQ(::mkfifo((t.claude() / "history.jsonl").c_str(), 0600), 0);  // read by the engine itself
    write_file(t.claude() / "stats-cache.json", R"({"dailyActivity":[],"x":)" + deep + "}");

    // Set up before the pass, because the warnings counted below are written while it runs.
    qm::log::Capture cap("warn");
    auto start = std::chrono::steady_clock::now();
    t.sync();
    // Bounds a pass that is slow but returns; one that blocks on a FIFO would hang the test here
    // instead of failing this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(t.rows("SELECT message_uuid FROM claude_conversations ORDER BY 1").dump(), R"([["m1"],["m2"]])");
    // The offset reaches the end of the file, so the skipped line counts as read and is not tried
    // again by the next pass.
    EXPECT_EQ(t.db().count("SELECT byte_offset FROM _file_registry WHERE file_path LIKE '%s.jsonl'"),
              static_cast<std::int64_t>(fs::file_size(t.transcript("p/s.jsonl"))));
    // Counts the captured lines that contain the text, a line once at most. The checks below ask
    // for exactly one, so a missing warning fails as much as a repeated one.
    auto warned = [&](const std::string& text) {
        int n = 0;
        for (const auto& l : cap.lines()) n += l.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(warned("Skipping JSON line nested too deeply"), 1);
    EXPECT_EQ(warned("Skipping source that is not a regular file path=" + t.transcript("p/x.jsonl").string()), 1);
    EXPECT_EQ(warned("Skipping source that is not a regular file path=" + t.transcript("p/z.jsonl").string()), 1);
    EXPECT_EQ(warned("Skipping source that is not a regular file path=" + (t.claude() / "history.jsonl").string()), 1);
    EXPECT_EQ(warned("Skipping statistics file that is unreadable or nested too deeply"), 1);
}

TEST(PassInputs, AResumedSessionLeavesTheCopiedMessagesWithTheOriginalWhicheverIsListedFirst) {
    // The resumed file's name sorts first and it repeats the original's lines, times and uuids.
    const std::string original = line(session_start("sess-b")) +
                                 line(message("sess-b", "u1", "2025-06-01T10:00:00Z", "user")) +
                                 line(message("sess-b", "a1", "2025-06-01T10:00:05Z", "assistant"));
    const std::string resumed = line(message("sess-b", "u1", "2025-06-01T10:00:00Z", "user")) +
                                line(message("sess-b", "a1", "2025-06-01T10:00:05Z", "assistant")) +
                                line(message("sess-a", "u2", "2025-06-02T08:00:00Z", "user"));
    nlohmann::json results[2];
    for (int reversed = 0; reversed < 2; ++reversed) {
        Tree t;
        write_file(t.transcript("p/sess-b.jsonl"), original);
        write_file(t.transcript("p/sess-a.jsonl"), resumed);
        // Fixes the order in which the pass meets the two files: ascending puts the resumed sess-a
        // first, descending puts the original sess-b first.
        t.seams.listing_order = [&](std::vector<ingest::orchestrator::SourceFile>& s) {
            std::sort(s.begin(), s.end(),
                      [&](const auto& x, const auto& y) { return reversed ? x.path > y.path : x.path < y.path; });
        };
        t.sync();
        // The hook refers to the loop variable, so it is dropped as soon as the pass that needs it
        // is over.
        t.seams.listing_order = nullptr;
        results[reversed] = t.rows("SELECT message_uuid, session_id, ts FROM claude_conversations ORDER BY 1");
    }
    // Equal results alone could both be wrong, so the rows are also compared with fixed text: the
    // copied u1 and a1 stay with sess-b, and just the new u2 belongs to sess-a.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0].dump(), R"([["a1","sess-b","2025-06-01 10:00:05Z"],["u1","sess-b","2025-06-01 10:00:00Z"],)"
                                 R"(["u2","sess-a","2025-06-02 08:00:00Z"]])");
}

TEST(PassInputs, RowsWithoutTheirOwnKeyAreWrittenOnceWhenAFileIsReadAgain) {
    Tree t;
    const auto session = t.transcript("p/sess-k.jsonl");
    const auto agent = t.transcript("p/sess-k/subagents/agent-x1.jsonl");
    // One error sits in each file, since the two are reread for different reasons: e1 when the
    // session file's head changes, e2 when the sub-agent file grows.
    write_file(session, line(session_start("sess-k")) + line(api_error("sess-k", "e1")));
    write_file(agent, line(api_error("sess-k", "e2")) + line(message("sess-k", "x1", "2025-06-01T10:00:04Z", "user")));
    t.sync();
    for (int change = 0; change < 4; ++change) {
        // The sub-agent transcript grows (it is read whole again), and the session file gets a
        // new head, so it is read again from its start.
        append(agent, line(message("sess-k", "x" + std::to_string(change + 2), "2025-06-01T10:00:05Z", "user")));
        // slurp() is an argument, so it has read the old content before write_file replaces the
        // file.
        write_file(session, line(message("sess-k", "h" + std::to_string(change), "2025-06-01T09:00:00Z", "user")) +
                                slurp(session));
        t.sync();
    }
    EXPECT_EQ(t.rows("SELECT message_uuid FROM claude_api_errors ORDER BY 1").dump(), R"([["e1"],["e2"]])");
    EXPECT_EQ(t.db().count("SELECT count(*) FROM claude_sessions WHERE session_id = 'sess-k'"), 1);
    // Eleven is two system lines (e1, e2, which also give message rows), five sub-agent messages
    // (x1 to x5) and four new heads (h0 to h3). The session start gives no message row.
    EXPECT_EQ(t.db().count("SELECT count(*) FROM claude_conversations WHERE session_id = 'sess-k'"), 11);
}

// Rollout lines of a turn that is still open, then the lines that close it.
const std::string kRolloutName = "rollout-2025-06-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77.jsonl";

// The payload is pasted in as raw JSON text without escaping, so callers must pass a complete,
// valid value.
std::string codex_line(const std::string& ts, const std::string& type, const std::string& payload) {
    return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}
// The figures are those of one event, not a running total: events of 40 and 60 input tokens make
// 100 for the turn.
std::string codex_tokens(const std::string& ts, int input, int output) {
    return codex_line(ts, "event_msg",
                      R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" + std::to_string(input) +
                          R"(,"output_tokens":)" + std::to_string(output) + "}}}");
}
// There is a task_started without a task_complete, which is what leaves the turn open.
std::string open_turn() {
    return codex_line("2025-06-01T10:00:00Z", "event_msg", R"({"type":"task_started","turn_id":"t1"})") +
           codex_line("2025-06-01T10:00:01Z", "turn_context", R"({"turn_id":"t1","model":"gpt-5"})") +
           codex_line("2025-06-01T10:00:05Z", "response_item",
                      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"half"}]})") +
           codex_tokens("2025-06-01T10:00:06Z", 40, 7);
}

// A turn that has not closed is counted at once; each later read replaces what was counted of
// it, while it grows and once it closes, and adds nothing beside it.
TEST(PassInputs, ACodexTurnStillOpenIsCountedAndReplacedUntilItCloses) {
    Tree t;
    const auto rollout = t.codex() / "sessions" / kRolloutName;
    write_file(rollout, open_turn());
    t.sync();
    // Folds the assistant rows into one line: how many there are, their token sums, and whether
    // all of them carry the ':open' suffix that marks a turn still being counted.
    auto counted = [&] {
        return t.rows(
            "SELECT count(*), sum(input_tokens), sum(output_tokens), bool_and(ends_with(message_uuid, ':open')) FROM "
            "claude_conversations WHERE role = 'assistant'");
    };
    EXPECT_EQ(counted().dump(), R"([[1,40,7,true]])");
    EXPECT_EQ(t.db().count("SELECT count(*) FROM _codex_usage_events"), 1);

    append(rollout, codex_tokens("2025-06-01T10:00:08Z", 60, 9));
    t.sync();
    // 40 + 60 input and 7 + 9 output tokens in a single row. Had the second read added a row
    // beside the first, the count would be 2 and the 40 would be summed twice.
    EXPECT_EQ(counted().dump(), R"([[1,100,16,true]])");
    EXPECT_EQ(t.db().count("SELECT count(*) FROM _codex_usage_events"), 2);

    append(rollout, codex_line("2025-06-01T10:00:09Z", "event_msg", R"({"type":"task_complete"})"));
    t.sync();
    // Closing changes the uuid but no figure; a leftover open row would show as a count of 2.
    EXPECT_EQ(counted().dump(), R"([[1,100,16,false]])");
    // The usage events follow the message to its final uuid. Both must name the same one, and none
    // may still point to the ':open' row that was replaced.
    EXPECT_EQ(t.rows("SELECT count(*), count(DISTINCT conversation_uuid), bool_or(ends_with(conversation_uuid, "
                     "':open')) FROM _codex_usage_events")
                  .dump(),
              R"([[2,1,false]])");
    EXPECT_EQ(t.db().count("SELECT byte_offset FROM _file_registry WHERE file_path LIKE '%rollout%'"),
              static_cast<std::int64_t>(fs::file_size(rollout)));
    // With the turn closed and the file unchanged, a further pass has no reason to read it again.
    EXPECT_EQ(t.sync().modified_files, 0u);
}

// An open turn of a file nobody writes any more is closed by a pass once the quarter of an
// hour is over, although size and time are what the registry holds; until then it is counted
// as open.
TEST(PassInputs, ACodexTurnLeftOpenIsClosedOnceNobodyWritesItsFile) {
    Tree t;
    const auto rollout = t.codex() / "sessions" / kRolloutName;
    write_file(rollout, open_turn());
    // Sets the file's age three seconds short of the idle limit, so the first pass still finds the
    // turn open and the wait below takes seconds, not the whole limit.
    fs::last_write_time(
        rollout, fs::file_time_type::clock::now() - ingest::codex_parser::kOpenTurnIdle + std::chrono::seconds(3));
    t.sync();
    EXPECT_EQ(t.rows("SELECT input_tokens, ends_with(message_uuid, ':open') FROM claude_conversations").dump(),
              R"([[40,true]])");
    // The quarter of an hour of the file's time runs out a few seconds on.
    struct stat st {};
    // The time is read back through stat because the filesystem clock need not share the system
    // clock's epoch, and is_idle is given system time.
    ASSERT_EQ(::stat(rollout.c_str(), &st), 0);
    const ingest::Timestamp modified{std::chrono::seconds{st.st_mtim.tv_sec} +
                                     std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    // Asks the parser's own rule instead of sleeping a fixed time, so the next pass starts once
    // that rule calls the file idle.
    while (!ingest::codex_parser::is_idle(modified, std::chrono::system_clock::now()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.sync();
    // The file got no closing line, yet the row loses its ':open' suffix and keeps its 40 tokens;
    // the single row shows that the open one was replaced. The request id is the turn id t1.
    EXPECT_EQ(t.rows("SELECT role, request_id, input_tokens, ends_with(message_uuid, ':open') FROM "
                     "claude_conversations")
                  .dump(),
              R"([["assistant","t1",40,false]])");
    EXPECT_EQ(t.db().count("SELECT count(*) FROM _codex_usage_events"), 1);
    EXPECT_EQ(t.db().count("SELECT byte_offset FROM _file_registry WHERE file_path LIKE '%rollout%'"),
              static_cast<std::int64_t>(fs::file_size(rollout)));
    // And later passes skip it.
    EXPECT_EQ(t.sync().modified_files, 0u);
}
