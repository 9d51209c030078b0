/*
 * Feeds single transcript lines to parse_claude_session_line and checks both the rows that come
 * back and the state left in the ClaudeParseContext. That context ties lines together: tool calls
 * of an assistant line wait in it until a user line brings their results, and it carries folder,
 * version, agent and edit versions from line to line. Tests that follow a call to its result
 * therefore pass one context through the lines in order, while the tables of cases take a fresh
 * one for each case. SeenKeys, which drops repeated rows, is tested on its own.
 */
#include "src/ingest/session_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"

using namespace ingest;
using namespace ingest::orchestrator;
using Json = nlohmann::json;

namespace {

// The values that rows fall back on when a line does not bring its own: cwd shows up as
// project_path and user_id as user_email in the checks below.
ClaudeParseContext context() {
    ClaudeParseContext c;
    c.session_id = "s1";
    c.cwd = "-home-dev-p";
    c.user_id = "dev";
    return c;
}

// The context is taken by reference, so what a line leaves in it is there for the next call. The
// newline makes the text look like a line read from a file.
std::vector<ParsedRow> parse(const Json& line, ClaudeParseContext& ctx) {
    return parse_claude_session_line(line.dump() + "\n", ctx);
}

template <class T>
std::vector<T> only(const std::vector<ParsedRow>& rows) {
    std::vector<T> out;
    for (const auto& r : rows)
        if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
    return out;
}

// Content may be a block array or a plain string; the parser treats the two differently.
Json assistant(const std::string& uuid, const std::string& ts, Json content) {
    return {{"type", "assistant"},
            {"uuid", uuid},
            {"timestamp", ts},
            {"message", {{"role", "assistant"}, {"model", "m1"}, {"content", content}}}};
}

Json user(const std::string& uuid, const std::string& ts, Json content) {
    return {{"type", "user"}, {"uuid", uuid}, {"timestamp", ts}, {"message", {{"role", "user"}, {"content", content}}}};
}

Json tool_use(const std::string& id, const std::string& name, Json input) {
    return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

}  // namespace

TEST(SessionParser, LinesWithoutRows) {
    auto ctx = context();
    // The inputs are an object without a type, JSON that is no object, text that is no JSON, a
    // summary, and a hook event other than SessionStart. Each must give no rows and must not
    // throw.
    for (std::string line : {"{}", "[1,2]", "not json", "\"text\"", R"({"type":"summary","summary":"x"})",
                             R"({"type":"progress","data":{"type":"hook_progress","hookEvent":"PostToolUse"}})"}) {
        EXPECT_TRUE(parse_claude_session_line(line, ctx).empty()) << line;
    }
    // None of the lines above may have touched the context.
    EXPECT_EQ(ctx.cwd, "-home-dev-p");
    EXPECT_FALSE(ctx.version);

    // A line without rows still updates the context. The gitBranch is a number here, and a value
    // of the wrong type is ignored, not converted.
    parse(Json{{"type", "summary"}, {"cwd", "/work"}, {"version", "2.1"}, {"gitBranch", 7}}, ctx);
    EXPECT_EQ(ctx.cwd, "/work");
    EXPECT_EQ(ctx.version, "2.1");
    EXPECT_FALSE(ctx.git_branch);
}

TEST(SessionParser, AssistantBlocksAndUsage) {
    auto ctx = context();
    // The two text blocks have a tool call between them, and the tool's input keys are out of
    // alphabetical order; both matter for the checks below.
    Json line = assistant("a1", "2025-01-01T00:00:00Z",
                          {{{"type", "thinking"}, {"thinking", "hmm"}},
                           {{"type", "text"}, {"text", "one"}},
                           tool_use("t1", "Bash", {{"command", "ls"}, {"b", 1}, {"a", 2}}),
                           {{"type", "text"}, {"text", "two"}}});
    // Covers the number forms: a plain integer, a float with a whole value, the largest 64-bit
    // integer and a count nested one level down.
    line["message"]["usage"] = {{"input_tokens", 10},
                                {"output_tokens", 2.0},
                                {"cache_read_input_tokens", 9223372036854775807LL},
                                {"cache_creation", {{"ephemeral_1h_input_tokens", 3}}},
                                {"service_tier", "standard"}};
    line["requestId"] = "req";
    auto rows = parse(line, ctx);
    ASSERT_EQ(rows.size(), 1u);
    auto c = std::get<ConversationRow>(rows[0]);
    // Each type is listed once, in order of first appearance: the second text block adds nothing.
    EXPECT_EQ(c.content_types, R"(["thinking","text","tool_use"])");
    // Text blocks are joined with a newline; the thinking text is left out.
    EXPECT_EQ(c.content_text, "one\ntwo");
    EXPECT_EQ(c.input_tokens, 10);
    // 2.0 is a float in JSON, and a token count is taken from integers alone, so the column stays
    // empty instead of becoming 2.
    EXPECT_FALSE(c.output_tokens);
    EXPECT_EQ(c.cache_read_tokens, 9223372036854775807LL);
    EXPECT_EQ(c.cache_1h_input_tokens, 3);
    EXPECT_EQ(c.model, "m1");
    EXPECT_EQ(c.request_id, "req");
    // Neither the line nor the context names a team or an organisation, so these are the defaults.
    EXPECT_EQ(c.team_name, "default");
    EXPECT_EQ(c.org_name, "Personal");
    EXPECT_EQ(c.user_email, "dev");
    EXPECT_FALSE(c.is_subagent);
    // The call is not among the rows yet: it waits here, under its id, for the line with its
    // result.
    ASSERT_EQ(ctx.pending_tool_calls.count("t1"), 1u);
    // The input is stored as JSON with sorted keys, because nlohmann::json keeps an object's keys
    // in order.
    EXPECT_EQ(ctx.pending_tool_calls["t1"].tool_input_json, R"({"a":2,"b":1,"command":"ls"})");
    EXPECT_EQ(ctx.pending_tool_calls["t1"].tool_input_command, "ls");

    // An assistant line whose content is a plain string still gives a message row, but with
    // neither text nor types.
    auto str = parse(assistant("a2", "2025-01-01T00:00:00Z", "plain string"), ctx);
    EXPECT_FALSE(std::get<ConversationRow>(str[0]).content_text);
    EXPECT_FALSE(std::get<ConversationRow>(str[0]).content_types);
}

TEST(SessionParser, ToolInputColumns) {
    // Pairs a tool's name and input with the columns they should fill. The lower-case "bash" is
    // recognised, a ToolSearch query lands in the pattern, and a Skill's name in the description.
    // For Write, "path" stands in when file_path is absent; for Read, a file_path of the wrong
    // type leaves the column empty although "path" is there. Glob fills its pattern but not its
    // path.
    struct Case {
        std::string name;
        Json input;
        std::optional<std::string> command, path, pattern, description;
    } cases[] = {
        {"bash", {{"command", "make"}}, "make", {}, {}, {}},
        {"Glob", {{"path", "src"}, {"pattern", "*.rs"}}, {}, {}, "*.rs", {}},
        {"ToolSearch", {{"query", "q"}}, {}, {}, "q", {}},
        {"Read", {{"file_path", 5}, {"path", "p"}}, {}, {}, {}, {}},
        {"Write", {{"path", "p"}}, {}, "p", {}, {}},
        {"Skill", {{"skill", "pdf"}}, {}, {}, {}, "pdf"},
        {"WebFetch", {{"url", "u"}}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto ctx = context();
        parse(assistant("a", "", {tool_use("t", c.name, c.input)}), ctx);
        const auto& t = ctx.pending_tool_calls.at("t");
        EXPECT_EQ(t.tool_input_command, c.command) << c.name;
        EXPECT_EQ(t.tool_input_path, c.path) << c.name;
        EXPECT_EQ(t.tool_input_pattern, c.pattern) << c.name;
        EXPECT_EQ(t.tool_input_description, c.description) << c.name;
    }
    // A call without name and input is still kept: the name becomes "unknown" and the input stays
    // empty, so a later result can find the call by its id.
    auto ctx = context();
    parse(assistant("a", "", {{{"type", "tool_use"}, {"id", "t"}}}), ctx);
    EXPECT_EQ(ctx.pending_tool_calls.at("t").tool_name, "unknown");
    EXPECT_FALSE(ctx.pending_tool_calls.at("t").tool_input_json);
}

TEST(SessionParser, ToolResultsCompletePendingCalls) {
    auto ctx = context();
    // Three calls wait after this line. The first user line answers t1 and t2, the second answers
    // t3.
    parse(assistant("a1", "2025-01-01T00:00:00Z",
                    {tool_use("t1", "Bash", {{"command", "ls"}}), tool_use("t2", "Read", {{"file_path", "f"}}),
                     tool_use("t3", "Grep", {{"pattern", "x"}})}),
          ctx);

    auto rows = parse(
        user(
            "u1", "2025-01-01T00:00:01.500Z",
            {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "out"}, {"is_error", true}},
             {{"type", "tool_result"},
              {"tool_use_id", "t2"},
              {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}}},
             {{"type", "tool_result"}, {"tool_use_id", "nope"}, {"content", "x"}}}),
        ctx);
    auto calls = only<ToolCallRow>(rows);
    // A user line made of nothing but tool results is no message of its own, so it gives tool call
    // rows alone.
    EXPECT_TRUE(only<ConversationRow>(rows).empty());
    // Three results came in, but "nope" matches no waiting call and is dropped.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool_use_id, "t1");
    EXPECT_EQ(calls[0].tool_result_status, "error");
    EXPECT_EQ(calls[0].tool_result_is_error, true);
    // From 00:00:00 to 00:00:01.500, the times of the call's line and the result's line, is 1,500
    // ms.
    EXPECT_EQ(calls[0].duration_ms, 1500);
    // The image between the two texts is skipped without leaving an empty line.
    EXPECT_EQ(calls[1].tool_result_content, "a\nb");
    EXPECT_EQ(calls[1].tool_result_status, "success");
    // Without is_error in the result the flag stays empty, not false, although the status reads
    // "success".
    EXPECT_FALSE(calls[1].tool_result_is_error);

    // Same time as the tool use: no duration. A text beside the result keeps the message row.
    rows = parse(user("u2", "2025-01-01T00:00:00Z",
                      {{{"type", "tool_result"}, {"tool_use_id", "t3"}}, {{"type", "text"}, {"text", "and"}}}),
                 ctx);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(std::get<ToolCallRow>(rows[0]).duration_ms);
    EXPECT_FALSE(std::get<ToolCallRow>(rows[0]).tool_result_content);
    EXPECT_EQ(std::get<ConversationRow>(rows[1]).content_types, R"(["tool_result","text"])");
    // An answered call is removed from the context, which is why the second answer to t1 just
    // below counts as unknown.
    EXPECT_TRUE(ctx.pending_tool_calls.empty());

    // An answer to an unknown call yields nothing at all.
    EXPECT_TRUE(parse(user("u3", "", {{{"type", "tool_result"}, {"tool_use_id", "t1"}}}), ctx).empty());
    // A line with only an image still is a message.
    EXPECT_EQ(only<ConversationRow>(parse(user("u4", "", {{{"type", "image"}}}), ctx)).size(), 1u);
}

TEST(SessionParser, SystemLinesAndApiErrors) {
    auto ctx = context();
    // Again mixes number forms: a fractional delay, an attempt number written as a float, and an
    // integer limit.
    Json line = {{"type", "system"},
                 {"subtype", "api_error"},
                 {"uuid", "s1"},
                 {"retryInMs", 1500.5},
                 {"retryAttempt", 2.0},
                 {"maxRetries", 10},
                 {"cause", {{"code", "ECONNRESET"}}},
                 {"error", {{"type", "overloaded_error"}}},
                 {"message", {{"content", "boom"}}}};
    auto rows = parse(line, ctx);
    // One line gives two rows, the message first and the error after it; the std::get calls below
    // rely on that order.
    ASSERT_EQ(rows.size(), 2u);
    auto c = std::get<ConversationRow>(rows[0]);
    EXPECT_EQ(c.role, "system");
    EXPECT_EQ(c.content_text, "boom");
    EXPECT_EQ(c.content_types, R"(["text"])");
    // The line has no timestamp, and the row then carries the default Timestamp{} instead of being
    // dropped.
    EXPECT_EQ(c.ts, Timestamp{});
    auto e = std::get<ApiErrorRow>(rows[1]);
    // The delay may have a fraction and is kept as it is, whereas the attempt number must be an
    // integer, so 2.0 leaves it empty.
    EXPECT_EQ(e.retry_in_ms, 1500.5);
    EXPECT_FALSE(e.retry_attempt);
    EXPECT_EQ(e.max_retries, 10);
    EXPECT_EQ(e.cause_code, "ECONNRESET");
    EXPECT_EQ(e.error_type, "overloaded_error");

    // Another subtype gives a message row and no error row. Its text is empty because text is read
    // from message.content, not from a content field at the top of the line.
    rows = parse(Json{{"type", "system"}, {"subtype", "compact_boundary"}, {"content", "x"}}, ctx);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(std::get<ConversationRow>(rows[0]).content_text);
}

TEST(SessionParser, SessionStartAndSubagentContext) {
    auto ctx = context();
    auto rows = parse(Json{{"type", "progress"},
                           {"timestamp", "2025-01-01T10:00:00+02:00"},
                           {"version", "2.0"},
                           {"data", {{"type", "hook_progress"}, {"hookEvent", "SessionStart"}}}},
                      ctx);
    ASSERT_EQ(rows.size(), 1u);
    auto s = std::get<SessionRow>(rows[0]);
    EXPECT_EQ(s.event_type, "start");
    EXPECT_EQ(s.cc_version, "2.0");
    // The line names no folder, so the one in the context is used.
    EXPECT_EQ(s.project_path, "-home-dev-p");
    using namespace std::chrono;
    // Times are stored in UTC: 10:00 at +02:00 is 08:00.
    EXPECT_EQ(s.ts, Timestamp{sys_days{2025y / 1 / 1}} + hours{8});

    // The agent id sticks to the context. u1 comes before it is named and is no sub-agent row; u3
    // names no agent itself, but comes after u2 did and is marked with ag1.
    auto before = std::get<ConversationRow>(parse(user("u1", "", "hi"), ctx)[0]);
    EXPECT_FALSE(before.is_subagent);
    Json with_agent = user("u2", "", "hi");
    with_agent["agentId"] = "ag1";
    parse(with_agent, ctx);
    auto after = std::get<ConversationRow>(parse(user("u3", "", "hi"), ctx)[0]);
    EXPECT_EQ(after.is_subagent, true);
    EXPECT_EQ(after.agent_id, "ag1");
}

TEST(SessionParser, TimestampsAndCuts) {
    using namespace std::chrono;
    // An offset is taken off to reach UTC, so 05:06:07 at -01:30 becomes 06:36:07. A text that is
    // no time and a bare number both give Timestamp{}, and the line keeps its row.
    struct Case {
        Json ts;
        Timestamp want;
    } cases[] = {
        {"2025-03-04T05:06:07.250Z", Timestamp{sys_days{2025y / 3 / 4}} + 5h + 6min + 7s + 250ms},
        {"2025-03-04T05:06:07-01:30", Timestamp{sys_days{2025y / 3 / 4}} + 6h + 36min + 7s},
        {"yesterday", Timestamp{}},
        {12345, Timestamp{}},
    };
    for (const auto& c : cases) {
        auto ctx = context();
        Json line = user("u", "", "x");
        line["timestamp"] = c.ts;
        EXPECT_EQ(std::get<ConversationRow>(parse(line, ctx)[0]).ts, c.want) << c.ts;
    }
    // Byte 32,768 falls inside a two-byte character: the cut ends before it.
    std::string text(32767, 'a');
    text += "\xc3\xa9";
    // Brings the text to 40,769 bytes, well past the limit, so it is sure to be cut.
    text += std::string(8000, 'b');
    auto ctx = context();
    auto c = std::get<ConversationRow>(parse(user("u", "", text), ctx)[0]);
    EXPECT_EQ(c.content_text->size(), 32767u);
}

TEST(SeenKeys, DropsRepeatsButNotRowsWithoutKeys) {
    SeenKeys seen;
    std::vector<ParsedRow> out;
    ConversationRow a;
    a.session_id = "s";
    a.message_uuid = "m1";
    push_unseen(a, seen, out);
    push_unseen(a, seen, out);
    ConversationRow no_id;
    no_id.session_id = "s";
    push_unseen(no_id, seen, out);
    push_unseen(no_id, seen, out);
    ToolCallRow t;
    t.session_id = "s";
    // Shares its text with the message uuid above, so a single key space for both kinds would
    // wrongly drop this row.
    t.tool_use_id = "m1";  // other kind: its own key space
    push_unseen(t, seen, out);
    push_unseen(t, seen, out);
    push_unseen(SessionRow{}, seen, out);
    push_unseen(SessionRow{}, seen, out);
    // One message with an id, two without, one tool call and two session rows: 1 + 2 + 1 + 2. Rows
    // that lack a key cannot be told apart, so they are kept and not dropped as repeats.
    EXPECT_EQ(out.size(), 6u);
}

TEST(SeenKeys, ShedsOldestHalfWhenFull) {
    SeenKeys seen(4);
    // Fills the set to its limit of 4 with the keys 0 to 3, oldest first.
    for (int i = 0; i < 4; ++i) seen.mark_seen("s", std::to_string(i));
    seen.mark_seen("s", "4");
    // The fifth key finds the set full: the older half, 0 and 1, goes, and 4 joins 2 and 3. Recent
    // keys are kept because they are the likeliest to repeat.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.is_seen("s", "0"));
    EXPECT_FALSE(seen.is_seen("s", "1"));
    EXPECT_TRUE(seen.is_seen("s", "2"));
    EXPECT_TRUE(seen.is_seen("s", "4"));
    // The session is part of the key, so the same id in another session is new.
    EXPECT_FALSE(seen.is_seen("t", "4"));
}

// A negative token count would lower the totals and the cost: the line is refused whole.
TEST(SessionParser, NegativeTokenCountsRefuseTheLine) {
    auto ctx = context();
    for (const char* field : {"input_tokens", "output_tokens", "cache_read_input_tokens"}) {
        Json line = {{"type", "assistant"},
                     {"uuid", "a1"},
                     {"timestamp", "2025-06-01T10:00:00Z"},
                     {"requestId", "req"},
                     {"message", {{"role", "assistant"}, {"model", "claude-sonnet-4"}, {"usage", {{field, -5}}}}}};
        EXPECT_TRUE(parse(line, ctx).empty()) << field;
        // The same line with the sign turned gives its row, which shows that the negative count
        // alone caused the refusal.
        line["message"]["usage"][field] = 5;
        EXPECT_EQ(parse(line, ctx).size(), 1u) << field;
    }
}

// JavaScript writes an unpaired surrogate's escape when it cuts a string inside a pair: the
// line keeps its row, the half reads as U+FFFD, and a warning says so. Text that cannot be
// read at all is skipped with a warning.
TEST(SessionParser, UnpairedSurrogatesKeepTheLineAndWarn) {
    auto ctx = context();
    qm::log::Capture cap("warn");
    // Written by hand, because dump() cannot produce half of a surrogate pair. The object and its
    // message are left open for each case to finish.
    std::string base = R"({"type":"user","uuid":"u1","timestamp":"2025-06-01T10:00:00Z","message":{"role":"user",)";
    auto rows = only<ConversationRow>(parse_claude_session_line(base + R"("content":"cut \ud83d"}})", ctx));
    ASSERT_EQ(rows.size(), 1u);
    // The three bytes are U+FFFD in UTF-8, in place of the lone half.
    EXPECT_EQ(rows[0].content_text, "cut \xEF\xBF\xBD");
    EXPECT_TRUE(cap.contains("unpaired surrogates"));

    // A complete pair must pass untouched and come out as one four-byte character.
    rows = only<ConversationRow>(parse_claude_session_line(base + R"("content":"pair \ud83d\ude00"}})", ctx));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content_text, "pair \xF0\x9F\x98\x80");

    // One closing brace is missing, so the object never ends and nothing can be saved from the
    // line.
    EXPECT_TRUE(parse_claude_session_line(base + R"("content":"x"})", ctx).empty());
    EXPECT_TRUE(cap.contains("not valid JSON"));
}

namespace {

// Builds the user line that answers the call `id`. A null tool_use_result leaves the field out, as
// if the agent had recorded nothing about the edit.
Json result(const std::string& uuid, const std::string& id, Json tool_use_result, bool is_error = false) {
    Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}};
    if (is_error) block["is_error"] = true;
    Json line = user(uuid, "2025-01-01T00:00:02Z", Json::array({block}));
    if (!tool_use_result.is_null()) line["toolUseResult"] = tool_use_result;
    return line;
}

// An edit call, then its result: the edit rows (path, counts, size, version) that come of it.
std::string edits_of(const Json& call, const Json& answer, ClaudeParseContext& ctx) {
    parse(assistant("a-" + call["id"].get<std::string>(), "2025-01-01T00:00:01Z", Json::array({call})), ctx);
    std::string out;
    for (const auto& e : only<FileEditRow>(parse(answer, ctx))) {
        // A missing count is written as "-", so an unknown number of removed lines reads "--" and
        // cannot be mistaken for "-0".
        auto n = [](const OptInt& v) { return v ? std::to_string(*v) : std::string("-"); };
        out += e.file_path + " " + e.language.value_or("-") + " +" + n(e.lines_added) + " -" + n(e.lines_removed) +
               " " + n(e.file_size_bytes) + " v" + std::to_string(e.version) + ";";
    }
    return out;
}

}  // namespace

// Each edit call that its result says was made is one edit row; the counts come from the patch
// the agent recorded when there is one, else from the call's input.
TEST(SessionParser, EditCallsBecomeEditRows) {
    // Two hunks: the first adds three lines and removes two, the second removes one, which makes
    // +3 -3. The unmarked " keep" line counts for neither side.
    const Json patch = {{"filePath", "/p/a.py"},
                        {"structuredPatch",
                         {{{"oldStart", 1}, {"lines", {" keep", "-old1", "-old2", "+new1", "+new2", "+new3"}}},
                          {{"oldStart", 9}, {"lines", {"-gone"}}}}}};
    // Without a record the counts come from comparing the input's lines: a, b, c against a, B, c,
    // d shares a and c, which leaves +2 -1. A patch for another path is ignored in the same way.
    // The edits of a MultiEdit are summed: +1 -1 and +2 -1 make +3 -2.
    struct Case {
        const char* name;
        Json call, answer;
        // The size is known where the whole content is, as with Write: the Makefile's text has 11
        // bytes, and its final newline adds no third line. The extension is matched without regard
        // to case, so .TS is TypeScript, while a Makefile has no language here.
        std::string want;
    } cases[] = {
        {"edit with its patch",
         tool_use("e1", "Edit", {{"file_path", "/p/a.py"}, {"old_string", "x"}, {"new_string", "y"}}),
         result("r1", "e1", patch), "/p/a.py Python +3 -3 - v1;"},
        {"edit without a record",
         tool_use("e2", "Edit", {{"file_path", "/p/a.py"}, {"old_string", "a\nb\nc"}, {"new_string", "a\nB\nc\nd"}}),
         result("r2", "e2", nullptr), "/p/a.py Python +2 -1 - v1;"},
        {"a record of another file is not used",
         tool_use("e3", "Edit", {{"file_path", "/p/b.TS"}, {"old_string", "x"}, {"new_string", "y\nz"}}),
         result("r3", "e3", patch), "/p/b.TS TypeScript +2 -1 - v1;"},
        {"new file", tool_use("w1", "Write", {{"file_path", "/p/Makefile"}, {"content", "all:\n\ttrue\n"}}),
         result("r4", "w1",
                {{"type", "create"},
                 {"filePath", "/p/Makefile"},
                 {"content", "all:\n\ttrue\n"},
                 {"structuredPatch", Json::array()}}),
         "/p/Makefile - +2 -0 11 v1;"},
        {"rewritten file", tool_use("w2", "Write", {{"file_path", "/p/a.py"}, {"content", "a\n"}}),
         result("r5", "w2",
                {{"type", "update"},
                 {"filePath", "/p/a.py"},
                 {"content", "a\n"},
                 {"structuredPatch", {{{"lines", {"-b", "+a"}}}}}}),
         "/p/a.py Python +1 -1 2 v1;"},
        {"multi edit",
         tool_use(
             "m1", "MultiEdit",
             {{"file_path", "/p/c.rs"},
              {"edits", {{{"old_string", "a"}, {"new_string", "b"}}, {{"old_string", "c"}, {"new_string", "d\ne"}}}}}),
         result("r6", "m1", nullptr), "/p/c.rs Rust +3 -2 - v1;"},
        {"notebook cell",
         tool_use("n1", "NotebookEdit",
                  {{"notebook_path", "/p/n.ipynb"}, {"new_source", "x = 1\ny = 2"}, {"edit_mode", "insert"}}),
         result("r7", "n1", nullptr), "/p/n.ipynb Jupyter Notebook +2 -0 - v1;"},
        {"refused edit", tool_use("e4", "Edit", {{"file_path", "/p/a.py"}, {"old_string", "x"}, {"new_string", "y"}}),
         result("r8", "e4", "Error: String to replace not found", true), ""},
        {"edit naming no file", tool_use("e5", "Edit", {{"old_string", "x"}, {"new_string", "y"}}),
         result("r9", "e5", nullptr), ""},
        {"a read is no edit", tool_use("d1", "Read", {{"file_path", "/p/a.py"}}), result("r10", "d1", nullptr), ""},
    };
    for (const auto& c : cases) {
        // A new context for each case keeps versions from carrying over, so each expected row can
        // say v1.
        auto ctx = context();
        EXPECT_EQ(edits_of(c.call, c.answer, ctx), c.want) << c.name;
    }

    // Versions count a file's edits; a call that never got its result is no edit.
    auto ctx = context();
    const Json edit = {{"file_path", "/p/a.py"}, {"old_string", "x"}, {"new_string", "y"}};
    EXPECT_EQ(edits_of(tool_use("v1", "Edit", edit), result("s1", "v1", nullptr), ctx), "/p/a.py Python +1 -1 - v1;");
    // An empty file written without a record: nothing added and 0 bytes, but what it replaced is
    // unknown, so the removed count stays empty.
    EXPECT_EQ(edits_of(tool_use("v2", "Write", {{"file_path", "/p/b.py"}, {"content", ""}}),
                       result("s2", "v2", nullptr), ctx),
              "/p/b.py Python +0 -- 0 v1;");
    // The second edit of a.py is v2; the write to b.py in between has a count of its own.
    EXPECT_EQ(edits_of(tool_use("v3", "Edit", edit), result("s3", "v3", nullptr), ctx), "/p/a.py Python +1 -1 - v2;");
    parse(assistant("a-v4", "2025-01-01T00:00:03Z", Json::array({tool_use("v4", "Edit", edit)})), ctx);
    // Draining gives up on the calls still waiting, and must clear the matching edits along with
    // them, or v4 would stay behind.
    drain_pending_tool_calls(ctx);
    EXPECT_TRUE(ctx.pending_edits.empty());
}

// A read that resumes a transcript completes the edit calls an earlier pass stored without
// their result, and goes on with the versions stored.
TEST(SessionParser, ResumedReadsCompleteStoredEditCalls) {
    auto ctx = context();
    int loads = 0;
    // Stands in for the store of earlier passes and counts how often it is asked. It holds one
    // unanswered edit, one unanswered read, and four versions already given to /p/a.py.
    ctx.load_stored_edits = [&] {
        ++loads;
        StoredEdits s;
        s.unanswered["old"] = {"Edit", "/p/a.py", Timestamp{std::chrono::seconds(5)}};
        s.unanswered["old-read"] = {"Read", "/p/a.py", Timestamp{}};
        s.versions["/p/a.py"] = 4;
        return s;
    };
    // The context has never seen the call "old", so the result can be matched only through the
    // stored calls.
    auto rows = only<FileEditRow>(
        parse(result("r1", "old", {{"filePath", "/p/a.py"}, {"structuredPatch", {{{"lines", {"+x"}}}}}}), ctx));
    ASSERT_EQ(rows.size(), 1u);
    // Goes on from the stored version 4.
    EXPECT_EQ(rows[0].version, 5);
    EXPECT_EQ(rows[0].lines_added, 1);
    // The row takes the time of the stored call, five seconds after the epoch, not that of the
    // line with the result.
    EXPECT_EQ(rows[0].ts, Timestamp{std::chrono::seconds(5)});
    EXPECT_EQ(rows[0].tool_use_id, "old");
    EXPECT_EQ(rows[0].project_path, "-home-dev-p");
    // A stored call that is no edit gives no edit row, and neither does a result whose call is
    // known nowhere.
    EXPECT_TRUE(only<FileEditRow>(parse(result("r2", "old-read", nullptr), ctx)).empty());
    EXPECT_TRUE(only<FileEditRow>(parse(result("r3", "unknown", nullptr), ctx)).empty());
    // A call made in this read continues the same count: the completed "old" took 5, so this one
    // gets 6.
    EXPECT_EQ(edits_of(tool_use("new", "Edit", {{"file_path", "/p/a.py"}, {"old_string", "x"}, {"new_string", "y"}}),
                       result("r4", "new", nullptr), ctx),
              "/p/a.py Python +1 -1 - v6;");
    // Four results passed through this context, yet the stored edits were loaded a single time. A
    // second load would also bring back version 4 and undo the count.
    EXPECT_EQ(loads, 1);
}
