/*
 * Checks the Codex rollout reader against two fixture files and against small rollouts written
 * line by line into a temporary tree. Rows come from read(), and only() picks one type out of the
 * mixed list for comparison. Tests that span two passes hand the offset and the usage keys of the
 * first read to the second, since these carry the progress from one pass to the next. The
 * modification time of a rollout matters as well: it decides whether a turn without an end is
 * still open, which is why fixtures are copied before their open turn is examined.
 */
#include "src/ingest/codex_parser.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "src/ingest/codex_sync.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/tests/temp_tree.hpp"

namespace ingest::codex_parser {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCodex = fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures/codex";
const fs::path kParent =
    kCodex / "sessions/2025/06/01/rollout-2025-06-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01.jsonl";
// A session forked from the parent above; its rollout begins by repeating the parent's requests.
const fs::path kChild =
    kCodex / "sessions/2025/06/01/rollout-2025-06-01T10-30-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02.jsonl";

// The byte offset `grep -b` reports for the first line holding `needle`.
std::uint64_t grep_offset(const fs::path& file, const std::string& needle) {
    // -F takes the needle literally, so dots and brackets in it mean themselves. The shell sees it
    // inside single quotes, so it must not contain one.
    std::string cmd = "grep -b -F -m1 '" + needle + "' '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    std::uint64_t off = 0;
    // grep prints "offset:line" and stoull stops at the colon, so "1234:{..." gives 1234. The 64
    // bytes may cut the line short, but the number stands at its start. A needle that is not found
    // leaves 0.
    if (p && std::fgets(buf, sizeof buf, p)) off = std::stoull(buf);
    if (p) pclose(p);
    return off;
}

// Copies the rows of one type out of the mixed list and keeps their order, so tests can index them
// by position.
template <class T>
std::vector<T> only(const std::vector<ParsedRow>& rows) {
    std::vector<T> out;
    for (const auto& r : rows)
        if (auto* x = std::get_if<T>(&r)) out.push_back(*x);
    return out;
}

RolloutRead read(const fs::path& p, std::uint64_t start = 0, const UsageKeySet& known = {},
                 const orchestrator::CodexForkContexts& ctx = {}) {
    auto r = read_rollout(nullptr, p, start, "alice", ctx, known);
    // A failed read is recorded as a test failure here, and the caller goes on with an empty
    // result instead of reading the value of an error.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or(RolloutRead{});
}

// A rollout of the given lines under a Codex home without configuration.
fs::path rollout(const ingest_test::TempTree& t, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // The session id in this fixed name is the one that rows carry when no line gives another;
    // SettingsAndTimestamps expects it. Each line, the last one too, ends in a newline.
    return t.write("sessions/rollout-x-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a99.jsonl", text);
}

std::string ev(const char* ts, const std::string& payload) {
    return std::string(R"({"timestamp":")") + ts + R"(","type":"event_msg","payload":)" + payload + "}";
}
std::string item(const char* ts, const std::string& payload) {
    return std::string(R"({"timestamp":")") + ts + R"(","type":"response_item","payload":)" + payload + "}";
}
// Carries the usage of the last request alone, without a running total or a cached part.
std::string tokens(const char* ts, int in, int out) {
    return ev(ts, R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" + std::to_string(in) +
                      R"(,"output_tokens":)" + std::to_string(out) + "}}}");
}

// A copy written now: a rollout untouched for a quarter of an hour has its open turn closed.
fs::path fresh_copy(const ingest_test::TempTree& t, const fs::path& fixture) {
    fs::create_directories(t.root() / "sessions");
    // copy_file fails when its target exists, so the configuration is copied only once and a test
    // can bring both the parent and the child into one tree.
    if (!fs::exists(t.root() / "config.toml")) fs::copy_file(kCodex / "config.toml", t.root() / "config.toml");
    fs::path p = t.root() / "sessions" / fixture.filename();
    fs::copy_file(fixture, p);
    return p;
}

TEST(CodexRollout, TurnsOfTheFixtureRollout) {
    ingest_test::TempTree t;
    auto r = read(fresh_copy(t, kParent));
    // The open third turn is left for the next pass: the offset stops where it starts.
    EXPECT_EQ(r.offset, grep_offset(kParent, R"("turn_id":"t3")"));

    auto sessions = only<SessionRow>(r.rows);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].session_id, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01");
    EXPECT_EQ(sessions[0].project_path, "/home/dev/gamma");
    EXPECT_EQ(sessions[0].git_branch, "main");
    EXPECT_EQ(sessions[0].cc_version, "0.50.0");

    auto convs = only<ConversationRow>(r.rows);
    ASSERT_EQ(convs.size(), 4u);  // the environment context message gives no row
    EXPECT_EQ(convs[0].role, "user");
    EXPECT_EQ(convs[0].content_text, "Fix the failing test");
    EXPECT_FALSE(convs[0].model);
    const auto& a1 = convs[1];
    EXPECT_EQ(a1.role, "assistant");
    EXPECT_EQ(a1.model, "gpt-5-codex");
    EXPECT_EQ(a1.reasoning_effort, "medium");
    // The request's input of 1200 tokens includes 200 read from the cache. The conversation row
    // keeps the two apart, 1200 - 200 = 1000, while the usage key further down still has 1200.
    EXPECT_EQ(a1.input_tokens, 1000);
    EXPECT_EQ(a1.cache_read_tokens, 200);
    EXPECT_EQ(a1.output_tokens, 300);
    EXPECT_EQ(a1.reasoning_output_tokens, 50);
    EXPECT_EQ(a1.content_types, R"(["text","thinking"])");
    EXPECT_EQ(a1.speed, "fast");  // service_tier = "priority" in the Codex home's config.toml
    EXPECT_EQ(a1.request_id, "t1");
    EXPECT_EQ(a1.agent_source.text, "codex");
    EXPECT_EQ(a1.user_email, "alice");
    EXPECT_EQ(convs[2].content_types, R"(["text"])");  // no reasoning in the second turn
    // Every row links to the one before it, the first to the session start.
    EXPECT_EQ(convs[0].parent_uuid, sessions[0].session_id + ":0:0");
    EXPECT_EQ(convs[1].parent_uuid, convs[0].message_uuid);
    EXPECT_EQ(convs[2].parent_uuid, convs[1].message_uuid);

    auto calls = only<ToolCallRow>(r.rows);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool_name, "Bash");
    EXPECT_EQ(calls[0].tool_input_command, "cargo test");
    EXPECT_EQ(calls[0].tool_result_is_error, true);
    EXPECT_EQ(calls[0].tool_result_status, "error");
    EXPECT_EQ(calls[0].duration_ms, 2500);
    EXPECT_EQ(calls[1].tool_name, "Edit");
    EXPECT_EQ(calls[1].tool_input_path, "src/parser.rs");
    EXPECT_EQ(calls[1].tool_result_status, "success");

    auto usage = only<CodexUsageEventRow>(r.rows);
    ASSERT_EQ(usage.size(), 2u);
    // The usage event names the assistant row of its turn, which ties the two records of one
    // request together.
    EXPECT_EQ(usage[0].conversation_uuid, a1.message_uuid);
    EXPECT_EQ(usage[0].service_tier, "fast");
    // The key joins the event's time in milliseconds (10:00:20.100 UTC), the model and five
    // counts: input with its cached part, cached, output, reasoning and total. The total is 1200 +
    // 300 = 1500, so the 50 reasoning tokens are part of the output and are not added again.
    EXPECT_EQ(usage[0].event_key, "1748772020100|gpt-5-codex|1200|200|300|50|1500");
    // This read was given no known keys, so no event counts as stored, and both keys come back for
    // the caller to pass on.
    EXPECT_FALSE(usage[0].already_stored);
    EXPECT_EQ(r.new_usage_keys.size(), 2u);
}

TEST(CodexRollout, OpenTurnIsReadAgainOnceItCloses) {
    ingest_test::TempTree t;
    fs::create_directories(t.root() / "sessions");
    fs::copy_file(kCodex / "config.toml", t.root() / "config.toml");
    fs::path p = t.root() / "sessions" / kParent.filename();
    fs::copy_file(kParent, p);

    auto first = read(p);
    // A later pass needs two things from this one: the offset to start at and the keys of the
    // usage already counted.
    UsageKeySet known(first.new_usage_keys.begin(), first.new_usage_keys.end());
    EXPECT_TRUE(read(p, first.offset, known).rows.empty());  // still open

    // These lines give the third turn its answer and its end, so a read from the unchanged offset
    // now meets a complete turn.
    t.append(
        "sessions/" + kParent.filename().string(),
        R"({"timestamp":"2025-06-01T10:10:09.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Clean."}]}})"
        "\n"
        R"({"timestamp":"2025-06-01T10:10:09.500Z","type":"event_msg","payload":{"type":"task_complete"}})"
        "\n");
    auto second = read(p, first.offset, known);
    auto convs = only<ConversationRow>(second.rows);
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[0].content_text, "Now run clippy");
    EXPECT_EQ(convs[0].request_id, "t3");
    EXPECT_TRUE(only<CodexUsageEventRow>(second.rows).empty());  // the totals before the offset were replayed
    // With its last turn closed, the rollout has nothing left to read again, so the offset reaches
    // the end of the file.
    EXPECT_EQ(second.offset, fs::file_size(p));
    // Ids carry the byte offset of their line, so they cannot repeat those of the first read.
    for (const auto& c : convs) {
        // `a` and `b` are the first two colons of the id, and the byte offset lies between them:
        // "s:120:0" gives 120.
        auto a = c.message_uuid.find(':'), b = c.message_uuid.find(':', a + 1);
        EXPECT_GE(std::stoull(c.message_uuid.substr(a + 1, b - a - 1)), first.offset);
    }
}

TEST(CodexRollout, ForkedChildSkipsItsParentsReplay) {
    ingest_test::TempTree t;
    const fs::path parent = fresh_copy(t, kParent), child = fresh_copy(t, kChild);
    auto contexts = orchestrator::build_fork_contexts({parent, child});
    // Only the child has an entry, stored under its full path; the parent was not forked and gets
    // none.
    ASSERT_EQ(contexts.size(), 1u);
    const auto& ctx = contexts.at(child.string());
    // The baseline holds the parent's two usage events, against which the child's opening events
    // are matched.
    ASSERT_EQ(ctx.baseline.size(), 2u);
    // The same five counts in the same order as in a usage key: input, cached, output, reasoning,
    // total.
    EXPECT_EQ(ctx.baseline[0], (std::array<std::int64_t, 5>{1200, 200, 300, 50, 1500}));
    ASSERT_TRUE(ctx.replay_window);  // the child's first two events are 200 ms apart

    auto forked = read(child, 0, {}, contexts);
    auto usage = only<CodexUsageEventRow>(forked.rows);
    // Two of the child's three events repeat the parent's, which leaves 3 - 2 = 1 of its own. The
    // last check of this test reads the child without the context and finds all three.
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].input_tokens, 600);
    auto convs = only<ConversationRow>(forked.rows);
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[1].input_tokens, 100);
    EXPECT_EQ(convs[1].reasoning_effort, "high");

    // Without the context the replayed requests would be counted as the child's own.
    EXPECT_EQ(only<CodexUsageEventRow>(read(child).rows).size(), 3u);
}

// Three turns in one rollout. Turn a makes three tool calls and uses tokens but has no message,
// and it is aborted. Turn b has an assistant message without content and is closed by the arrival
// of turn c. Turn c has only an empty user text. Together they must give three calls and two
// conversation rows.
TEST(CodexRollout, TurnEdgeCases) {
    ingest_test::TempTree t;
    auto p = rollout(
        t,
        {
            ev("2025-01-01T00:00:00Z", R"({"type":"task_started","turn_id":"a"})"),
            item("2025-01-01T00:00:01Z",
                 R"({"type":"function_call","name":"exec_command","arguments":"{\"cmd\":[\"ls\"]}","call_id":"c1"})"),
            item("2025-01-01T00:00:02Z", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c2"})"),
            item("2025-01-01T00:00:03Z", R"({"type":"function_call_output","call_id":"c2","output":"no marker"})"),
            item(
                "2025-01-01T00:00:04Z",
                R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Add File: new.txt\n+x","call_id":"c3"})"),
            ev("2025-01-01T00:00:05Z",
               R"({"type":"patch_apply_end","call_id":"c3","success":false,"changes":{"b.txt":{},"a.txt":{}}})"),
            item("2025-01-01T00:00:05Z",
                 R"({"type":"custom_tool_call_output","call_id":"c3","output":"Exit code: 0"})"),
            tokens("2025-01-01T00:00:06Z", 10, 2),
            ev("2025-01-01T00:00:07Z", R"({"type":"turn_aborted"})"),
            // A new turn id closes the turn in progress.
            R"({"timestamp":"2025-01-01T00:01:00Z","type":"turn_context","payload":{"turn_id":"b"}})",
            item("2025-01-01T00:01:01Z", R"({"type":"message","role":"assistant","content":[]})"),
            R"({"timestamp":"2025-01-01T00:01:02Z","type":"turn_context","payload":{"turn_id":"c"}})",
            item("2025-01-01T00:01:03Z",
                 R"({"type":"message","role":"user","content":[{"type":"input_text","text":""}]})"),
            ev("2025-01-01T00:01:04Z", R"({"type":"task_complete"})"),
        });
    auto r = read(p);
    auto calls = only<ToolCallRow>(r.rows);
    ASSERT_EQ(calls.size(), 3u);
    // Completed calls come in the order of their results, the unanswered one after them.
    EXPECT_EQ(calls[0].tool_use_id, "c2");
    // The output says nothing about success or failure, so the status stays unset while the text
    // itself is kept.
    EXPECT_FALSE(calls[0].tool_result_status);
    EXPECT_EQ(calls[0].tool_result_content, "no marker");
    EXPECT_EQ(calls[1].tool_use_id, "c3");
    EXPECT_EQ(calls[1].tool_result_status, "error");  // the patch result wins over the exit code
    // The patch text names new.txt, but the path comes from the changes reported when the patch
    // was applied. They list b.txt before a.txt in the line, and a.txt comes first in key order.
    EXPECT_EQ(calls[1].tool_input_path, "a.txt");
    EXPECT_EQ(calls[2].tool_use_id, "c1");
    // The rollout calls this tool exec_command; rows carry the common name.
    EXPECT_EQ(calls[2].tool_name, "Bash");
    // The command was given as an array, ["ls"], not as text, and so none is recorded.
    EXPECT_FALSE(calls[2].tool_input_command);
    // No output line ever names c1, so the call is emitted at the turn's end without a result.
    EXPECT_FALSE(calls[2].tool_result_content);

    auto convs = only<ConversationRow>(r.rows);
    // One row each for turns a and b. The empty user text of turn c gives none.
    ASSERT_EQ(convs.size(), 2u);
    // Usage without an assistant message gets a substitute row that carries it.
    EXPECT_EQ(convs[0].role, "assistant");
    EXPECT_FALSE(convs[0].content_types);
    EXPECT_EQ(convs[0].input_tokens, 10);
    EXPECT_EQ(convs[0].stop_reason, "aborted");
    EXPECT_EQ(convs[0].request_id, "a");
    // The substitute takes the time of the turn's last tool call, 00:00:04, not that of the usage
    // at 00:00:06.
    EXPECT_EQ(sql_insert::sql_timestamp(convs[0].ts), "'2025-01-01 00:00:04.000000+00'::TIMESTAMPTZ");
    EXPECT_EQ(convs[1].request_id, "b");
    // An empty content list still gives a row, only without text. Turn b had no token event
    // either, so its usage is unset, not 0.
    EXPECT_FALSE(convs[1].content_text);
    EXPECT_FALSE(convs[1].input_tokens);
    EXPECT_EQ(r.offset, fs::file_size(p));
}

// Older rollouts wrap each result as JSON with its exit code beside the text.
TEST(CodexRollout, WrappedResultsKeepTheirTextAndExitCode) {
    ingest_test::TempTree t;
    // dump() turns the wrapper into text, and the dump() of the whole payload below escapes that
    // text once more. The line thus holds JSON inside a JSON string, and the reader has to parse
    // twice to reach the exit code.
    const std::string wrapped_fail = json({{"output", "error: could not compile\n\nsee above"},
                                           {"metadata", {{"exit_code", 101}, {"duration_seconds", 1.5}}}})
                                         .dump();
    const std::string wrapped_ok =
        json({{"output", "Success. Updated the following files:\nM a.rs\n"}, {"metadata", {{"exit_code", 0}}}}).dump();
    auto p = rollout(
        t,
        {
            ev("2025-01-01T00:00:00Z", R"({"type":"task_started","turn_id":"a"})"),
            item("2025-01-01T00:00:01Z", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"})"),
            item("2025-01-01T00:00:02Z",
                 json({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", wrapped_fail}}).dump()),
            item(
                "2025-01-01T00:00:03Z",
                R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Update File: a.rs\n","call_id":"c2"})"),
            item("2025-01-01T00:00:04Z",
                 json({{"type", "custom_tool_call_output"}, {"call_id", "c2"}, {"output", wrapped_ok}}).dump()),
            // Text that only looks like JSON stays as it is.
            item("2025-01-01T00:00:05Z", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c3"})"),
            item("2025-01-01T00:00:06Z",
                 R"({"type":"function_call_output","call_id":"c3","output":"{\"answer\": 42}"})"),
            ev("2025-01-01T00:00:07Z", R"({"type":"task_complete"})"),
        });
    auto calls = only<ToolCallRow>(read(p).rows);
    ASSERT_EQ(calls.size(), 3u);
    // The wrapper is gone and the line breaks of the inner text survive. Exit code 101 is not 0,
    // so the call counts as failed.
    EXPECT_EQ(calls[0].tool_result_content, "error: could not compile\n\nsee above");
    EXPECT_EQ(calls[0].tool_result_is_error, true);
    EXPECT_EQ(calls[0].tool_result_status, "error");
    EXPECT_EQ(calls[1].tool_result_content, "Success. Updated the following files:\nM a.rs\n");
    // The status comes from exit code 0 in the wrapper's metadata.
    EXPECT_EQ(calls[1].tool_result_status, "success");
    EXPECT_EQ(calls[2].tool_result_content, "{\"answer\": 42}");
    // {"answer": 42} parses as JSON but has neither an output nor an exit code, so it is stored
    // verbatim and yields no status.
    EXPECT_FALSE(calls[2].tool_result_status);
}

// Besides ISO text, times are written here as a number of seconds (1735689600 is 2025-01-01
// 00:00:00 UTC), as a string of milliseconds (1735689603000 is three seconds later) and as the
// fraction 1.5. The fraction stands on the closing line, which gives no row of its own, and must
// not keep the turn's two messages from coming out.
TEST(CodexRollout, SettingsAndTimestamps) {
    ingest_test::TempTree t;
    auto p = rollout(
        t,
        {
            R"({"timestamp":1735689600,"type":"turn_context","payload":{"model":"gpt-5","service_tier":"flex"}})",
            item("2025-01-01T00:00:01Z",
                 R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]})"),
            ev("2025-01-01T00:00:02Z",
               R"({"type":"thread_settings_applied","thread_settings":{"service_tier":"Priority"}})"),
            R"({"timestamp":"1735689603000","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}]}})",
            R"({"timestamp":1.5,"type":"event_msg","payload":{"type":"task_complete"}})",
        });
    auto convs = only<ConversationRow>(read(p).rows);
    ASSERT_EQ(convs.size(), 2u);
    EXPECT_EQ(convs[0].speed, "flex");  // a turn context's tier is kept as written
    // The setting applied at 00:00:02 holds for the message after it and leaves the earlier one at
    // "flex". "Priority" becomes "fast" despite its capital letter.
    EXPECT_EQ(convs[1].speed, "fast");
    EXPECT_EQ(sql_insert::sql_timestamp(convs[1].ts), "'2025-01-01 00:00:03.000000+00'::TIMESTAMPTZ");
    // No line of this rollout names a session or a working directory, so the id comes from the
    // file name and the project is "unknown".
    EXPECT_EQ(convs[0].session_id, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a99");
    EXPECT_EQ(convs[0].project_path, "unknown");
}

// What a read gave that matters across passes: each conversation row's role, request id and
// usage, and each usage event.
std::vector<std::string> summary(const std::vector<ParsedRow>& rows) {
    // A user row without usage reads "user t1 -1": the -1 marks an absent count, which a 0 would
    // hide. Conversations are listed before usage events, whatever their order in `rows`. Each
    // conversation row must have a role, as it is read without a test.
    std::vector<std::string> out;
    for (const auto& c : only<ConversationRow>(rows))
        out.push_back(*c.role + " " + c.request_id.value_or("NULL") + " " +
                      std::to_string(c.input_tokens.value_or(-1)));
    for (const auto& u : only<CodexUsageEventRow>(rows)) out.push_back("usage " + std::to_string(u.input_tokens));
    return out;
}

bool ends_open(const std::string& id) {
    // The mark is part of the id itself, so rows of an unfinished turn can be recognised and
    // replaced without any other record of them.
    return id.ends_with(kOpenTurnMark);
}

// What stays stored of a read once the next read of the rollout replaced its open turn.
std::vector<ParsedRow> without_open_turn(std::vector<ParsedRow> rows) {
    std::erase_if(rows, [](const ParsedRow& r) {
        if (auto* c = std::get_if<ConversationRow>(&r)) return ends_open(c->message_uuid);
        // Tool calls and usage events are judged by the conversation row they point to, so a turn
        // goes or stays as a whole.
        if (auto* t = std::get_if<ToolCallRow>(&r)) return ends_open(t->message_uuid);
        if (auto* u = std::get_if<CodexUsageEventRow>(&r)) return ends_open(u->conversation_uuid.value_or(""));
        // Rows of other types, such as the session row, do not belong to a turn and stay.
        return false;
    });
    return rows;
}

// Wherever the first pass happens to stop, two passes together must give the same rows as one read
// of the finished file. The risk lies in the opening lines: a resume that began after the line
// with the turn's id would produce rows without it.
TEST(CodexRollout, AResumeAfterAnyLineOfATurnKeepsItsId) {
    const std::string context =
        R"({"timestamp":"2025-01-01T00:00:00.100Z","type":"turn_context","payload":{"turn_id":"t1","model":"gpt-5"}})";
    const std::string started = ev("2025-01-01T00:00:00.200Z", R"({"type":"task_started","turn_id":"t1"})");
    const std::vector<std::string> body = {
        item("2025-01-01T00:00:01Z",
             R"({"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]})"),
        item("2025-01-01T00:00:02Z",
             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]})"),
        tokens("2025-01-01T00:00:03Z", 40, 7),
        ev("2025-01-01T00:00:04Z", R"({"type":"task_complete"})"),
    };
    // Codex writes the turn's context before or after its start; both orders, and a start
    // without an id after the context.
    const std::string started_without_id = ev("2025-01-01T00:00:00.200Z", R"({"type":"task_started"})");
    for (const auto& opening : {std::vector<std::string>{context, started}, std::vector<std::string>{started, context},
                                std::vector<std::string>{context, started_without_id}}) {
        std::vector<std::string> lines = opening;
        lines.insert(lines.end(), body.begin(), body.end());
        ingest_test::TempTree whole;
        const auto expected = summary(read(rollout(whole, lines)).rows);
        // Spelling out the result guards the comparison below: a mistake shared by the whole read
        // and the split reads would otherwise go unnoticed.
        ASSERT_EQ(expected, (std::vector<std::string>{"user t1 -1", "assistant t1 40", "usage 40"})) << lines[0];

        // A pass that ends after line `cut`, then one that reads the rest from the saved offset
        // and replaces what the first counted of the open turn.
        for (std::size_t cut = 1; cut < lines.size(); ++cut) {
            // Each opening has 2 + 4 = 6 lines, so `cut` runs from 1 to 5, and the three openings
            // make 15 splits, each in a tree of its own.
            ingest_test::TempTree t;
            auto p = rollout(t, std::vector<std::string>(lines.begin(), lines.begin() + cut));
            auto first = read(p);
            // Done before `known` is filled, so that it holds only the keys of events that stay
            // stored. The usage of the open turn is replaced and has to count as new in the second
            // read.
            first.rows = without_open_turn(std::move(first.rows));
            UsageKeySet known;
            for (const auto& u : only<CodexUsageEventRow>(first.rows)) known.insert(u.event_key);
            // Writes the complete rollout under the same path. Its first `cut` lines are the same
            // bytes as before, so the saved offset still points to the same line.
            rollout(t, lines);
            auto rest = read(p, first.offset, known);
            // No cut includes the closing line, so the turn is open in the first read and its rows
            // are expected from the second. Joining the lists shows both a lost row and one
            // counted twice.
            auto got = summary(first.rows);
            auto more = summary(rest.rows);
            got.insert(got.end(), more.begin(), more.end());
            EXPECT_EQ(got, expected) << "cut after line " << cut << " of an opening with " << lines[0];
        }
    }
}

TEST(CodexRollout, ATurnLeftOpenInAFileNobodyWritesIsClosed) {
    ingest_test::TempTree t;
    const std::vector<std::string> lines = {
        ev("2025-01-01T00:00:00Z", R"({"type":"task_started","turn_id":"t1"})"),
        item("2025-01-01T00:00:02Z",
             R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"half"}]})"),
        tokens("2025-01-01T00:00:03Z", 40, 7),
    };
    auto p = rollout(t, lines);
    // Still being written: the turn is counted now, with ids that mark it as open, and read
    // again by the next pass.
    auto live = read(p);
    EXPECT_EQ(summary(live.rows), (std::vector<std::string>{"assistant t1 40", "usage 40"}));
    EXPECT_TRUE(ends_open(only<ConversationRow>(live.rows)[0].message_uuid));
    // The event carries the same marked id as its message, so the next pass can replace both
    // together.
    EXPECT_EQ(only<CodexUsageEventRow>(live.rows)[0].conversation_uuid,
              only<ConversationRow>(live.rows)[0].message_uuid);
    // The open turn starts on the first line, so the next read has to begin at 0 again.
    EXPECT_EQ(live.offset, 0u);

    // Sets the file's time back an hour, well beyond the quarter of an hour after which a turn is
    // closed, without waiting or changing its content.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto idle = read(p);
    EXPECT_EQ(summary(idle.rows), (std::vector<std::string>{"assistant t1 40", "usage 40"}));
    // The rows look the same as in the live read, but the turn now counts as finished and the
    // offset moves past it.
    EXPECT_EQ(idle.offset, fs::file_size(p));

    // Lines written later start a turn of their own, with ids that cannot repeat the first ones.
    t.append("sessions/rollout-x-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a99.jsonl",
             ev("2025-01-01T01:00:00Z", R"({"type":"task_started","turn_id":"t2"})") + "\n" +
                 item("2025-01-01T01:00:01Z",
                      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"more"}]})") +
                 "\n" + ev("2025-01-01T01:00:02Z", R"({"type":"task_complete"})") + "\n");
    UsageKeySet known(idle.new_usage_keys.begin(), idle.new_usage_keys.end());
    auto later = read(p, idle.offset, known);
    // Only the new turn appears. It has no token event, hence the -1, and the first turn is not
    // read again.
    EXPECT_EQ(summary(later.rows), (std::vector<std::string>{"assistant t2 -1"}));
    EXPECT_NE(only<ConversationRow>(later.rows)[0].message_uuid, only<ConversationRow>(idle.rows)[0].message_uuid);
}

TEST(CodexRollout, MissingFileIsAnOpenError) {
    // A file that cannot be opened must come back as an error value, not as an empty read, which
    // would look like a rollout without news.
    auto r = read_rollout(nullptr, "/nonexistent/rollout-x.jsonl", 0, "u", {}, {});
    ASSERT_FALSE(r);
    // rfind() with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text. The reason after the colon comes from the system and is not compared.
    EXPECT_EQ(r.error().message.rfind("Failed to open /nonexistent/rollout-x.jsonl: ", 0), 0u);
}

}  // namespace
}  // namespace ingest::codex_parser
