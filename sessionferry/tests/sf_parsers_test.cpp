// The parsers of the Claude Code sources.
#include "common/time_text.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/session.hpp"
#include "sessionferry/src/parser/time.hpp"
#include "sf_support.hpp"

#include <gtest/gtest.h>

using namespace sessionferry;
using namespace sessionferry::records;
using namespace std::chrono;

namespace {

SessionContext ctx() {
    SessionContext c;
    c.session_id = "s1";
    c.project_path = "/p";
    c.user_id = "u";
    return c;
}

UtcTime at(const char* text) {
    return *qm::time_text::parse_log_time(text);
}

std::string tool_use_line(const std::string& id, const std::string& name, const std::string& input,
                          const char* ts = "2025-01-01T00:00:00Z") {
    return R"({"type":"assistant","uuid":"a","timestamp":")" + std::string(ts) +
           R"(","message":{"model":"m","content":[{"type":"tool_use","id":")" + id + R"(","name":")" + name +
           R"(","input":)" + input + "}]}}";
}

std::string result_line(const std::string& id, const char* ts, const std::string& extra = "") {
    return R"({"type":"user","uuid":"r","timestamp":")" + std::string(ts) +
           R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + "\"" + extra + "}]}}";
}

}  // namespace

TEST(SessionParser, ToolUseIsPairedWithItsResultAndTimed) {
    struct Case {
        const char* result_ts;
        std::string extra;
        std::optional<std::int64_t> duration;
        const char* status;
        std::optional<bool> is_error;
    };
    const Case cases[] = {
        {"2025-01-01T00:00:01.500Z", "", 1500, "success", std::nullopt},
        {"2025-01-01T00:00:00Z", R"(,"is_error":true)", std::nullopt, "error", true},      // same instant
        {"2024-12-31T23:59:59Z", R"(,"is_error":false)", std::nullopt, "success", false},  // earlier
    };
    for (const auto& c : cases) {
        auto context = ctx();
        auto first = parser::parse_session_line(tool_use_line("t1", "Bash", R"({"command":"ls"})"), context);
        ASSERT_EQ(first.size(), 1u);  // the conversation record only
        ASSERT_EQ(context.pending_tool_calls.size(), 1u);
        auto out = parser::parse_session_line(result_line("t1", c.result_ts, c.extra), context);
        ASSERT_EQ(out.size(), 1u) << c.result_ts;  // no conversation record for a result without text
        const auto* call = out[0].get_if<ToolCallRecord>();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->duration_ms, c.duration) << c.result_ts;
        EXPECT_EQ(call->tool_result_status, c.status);
        EXPECT_EQ(call->tool_result_is_error, c.is_error);
        EXPECT_EQ(call->tool_input_command, "ls");
        EXPECT_EQ(call->ts, at("2025-01-01T00:00:00Z"));
        EXPECT_TRUE(context.pending_tool_calls.empty());
    }
}

TEST(SessionParser, ResultsWithTextKeepBlockOrderAndUnknownIdsEmitNothing) {
    auto c = ctx();
    parser::parse_session_line(tool_use_line("a", "Read", R"({"path":"x.txt"})"), c);
    parser::parse_session_line(tool_use_line("b", "Grep", R"({"pattern":1,"query":"q"})"), c);
    auto out = parser::parse_session_line(
        R"({"type":"user","timestamp":"2025-01-01T00:00:02Z","message":{"content":[)"
        R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"l1"},{"type":"image"},{"type":"text","text":"l2"}]},)"
        R"({"type":"tool_result","tool_use_id":"zzz"},{"type":"tool_result","tool_use_id":"b"},{"type":"text","text":"hi"}]}})",
        c);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].get_if<ToolCallRecord>()->tool_input_path, "x.txt");  // "path" when "file_path" is absent
    EXPECT_EQ(out[0].get_if<ToolCallRecord>()->tool_result_content, "l1\nl2");
    EXPECT_EQ(out[1].get_if<ToolCallRecord>()->tool_input_pattern, std::nullopt);  // "pattern" present, not a string
    const auto* conv = out[2].get_if<ConversationRecord>();
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->content_types, R"(["tool_result","text"])");
    EXPECT_EQ(conv->content_text, "hi");

    // A result whose id is unknown still suppresses the record of a line without text.
    EXPECT_TRUE(parser::parse_session_line(result_line("nope", "2025-01-01T00:00:03Z"), c).empty());
}

TEST(SessionParser, ContextFollowsTheLinesAndSubagentFlagIsNeverFalse) {
    auto c = ctx();
    EXPECT_TRUE(parser::parse_session_line("   ", c).empty());
    EXPECT_TRUE(parser::parse_session_line(R"({"type":"summary","cwd":"/new"})", c).empty());
    EXPECT_TRUE(parser::parse_session_line("{not json", c).empty());
    auto before = parser::parse_session_line(R"({"type":"user","message":{"content":"x"}})", c);
    ASSERT_EQ(before.size(), 1u);
    const auto* r0 = before[0].get_if<ConversationRecord>();
    EXPECT_EQ(r0->project_path, "/new");
    EXPECT_EQ(r0->is_subagent, std::nullopt);
    EXPECT_EQ(r0->ts, UtcTime{});  // no timestamp: the epoch
    EXPECT_EQ(r0->content_types, R"(["text"])");
    EXPECT_EQ(r0->message_uuid, "");

    auto after = parser::parse_session_line(
        R"({"type":"assistant","agentId":"ag","version":"2.0","gitBranch":"dev","timestamp":"2025-01-01T12:00:00+02:00",)"
        R"("message":{"content":[{"type":"thinking"},{"type":"text","text":"t"},{"type":"image"}],)"
        R"("usage":{"input_tokens":12.0,"output_tokens":-3,"cache_read_input_tokens":18446744073709551615}}})",
        c);
    const auto* r1 = after[0].get_if<ConversationRecord>();
    EXPECT_EQ(r1->is_subagent, true);
    EXPECT_EQ(r1->agent_id, "ag");
    EXPECT_EQ(r1->cc_version, "2.0");
    EXPECT_EQ(r1->git_branch, "dev");
    EXPECT_EQ(r1->ts, at("2025-01-01T10:00:00Z"));
    EXPECT_EQ(r1->input_tokens, std::nullopt);  // a float is not a count
    EXPECT_EQ(r1->output_tokens, -3);
    EXPECT_EQ(r1->cache_read_tokens, std::nullopt);  // beyond the signed range
    EXPECT_EQ(r1->content_types, R"(["thinking","text","image"])");
    EXPECT_EQ(r1->content_text, "t");
}

TEST(SessionParser, TextsAreCutOnCharacterBoundaries) {
    std::string euro = "\xE2\x82\xAC";  // three bytes
    EXPECT_EQ(parser::truncate(std::string(32768, 'a'), 32768).size(), 32768u);
    EXPECT_EQ(parser::truncate(std::string(32768, 'a') + "b", 32768).size(), 32768u);
    EXPECT_EQ(parser::truncate(std::string(32766, 'a') + euro, 32768).size(), 32766u);  // cut before the character

    auto c = ctx();
    std::string big(5000, 'x');
    parser::parse_session_line(tool_use_line("t", "Bash", R"({"command":")" + big + "\"}"), c);
    const auto& pending = c.pending_tool_calls.at("t");
    EXPECT_EQ(pending.tool_input_json->size(), 4096u);
    EXPECT_EQ(pending.tool_input_command->size(), 5000u);  // only the JSON copy is cut
    auto out = parser::parse_session_line(
        result_line("t", "2025-01-01T00:00:01Z", R"(,"content":")" + std::string(2046, 'r') + euro + "\""), c);
    EXPECT_EQ(out[0].get_if<ToolCallRecord>()->tool_result_content->size(), 2046u);
}

TEST(SessionParser, SystemAndProgressLines) {
    auto c = ctx();
    auto sys = parser::parse_session_line(R"({"type":"system","message":{"content":["not","text"]}})", c);
    ASSERT_EQ(sys.size(), 1u);
    EXPECT_EQ(sys[0].get_if<ConversationRecord>()->role, "system");
    EXPECT_EQ(sys[0].get_if<ConversationRecord>()->content_text, std::nullopt);
    EXPECT_EQ(sys[0].get_if<ConversationRecord>()->content_types, R"(["text"])");
    auto start = parser::parse_session_line(
        R"({"type":"progress","timestamp":"2025-01-01T00:00:00Z","data":{"type":"hook_progress","hookEvent":"SessionStart"}})",
        c);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].get_if<SessionRecord>()->event_type, "start");
    EXPECT_TRUE(
        parser::parse_session_line(R"({"type":"progress","data":{"type":"hook_progress","hookEvent":"Stop"}})", c)
            .empty());
}

TEST(HistoryParser, TimesPastedContentAndLength) {
    auto p = [](const char* line) { return parser::parse_history_line(line, "u"); };
    EXPECT_EQ(p(R"({"display":"a","timestamp":999})")->get_if<PromptRecord>()->ts, UtcTime(milliseconds(999)));
    EXPECT_EQ(p(R"({"display":"a","timestamp":-1})")->get_if<PromptRecord>()->ts, UtcTime(milliseconds(-1)));
    EXPECT_EQ(p(R"({"display":"a","timestamp":1,"pastedContents":{}})")->get_if<PromptRecord>()->has_pasted_content,
              false);
    EXPECT_EQ(p(R"({"display":"a","timestamp":1})")->get_if<PromptRecord>()->has_pasted_content, std::nullopt);
    EXPECT_EQ(p(R"({"display":"日本語です","timestamp":1})")->get_if<PromptRecord>()->prompt_length, 15);
    EXPECT_FALSE(p(R"({"display":"a","timestamp":1.5})"));
    EXPECT_FALSE(p(R"({"timestamp":1})"));
}

TEST(TaskParsers, TasksTodosAndPlans) {
    sf::TempHome home;
    auto dir = home.path();
    sf::write_file(dir / "tasks/sess/t.json",
                   R"([{"id":"1","subject":7,"title":"T","blockedBy":["a","b"]},{"task_id":"2","blocks":"x"},5])");
    auto tasks = parser::parse_task_file(dir / "tasks/sess/t.json", "u");
    ASSERT_EQ(tasks.size(), 3u);
    const auto* t0 = tasks[0].get_if<TaskRecord>();
    EXPECT_EQ(t0->session_id, "sess");
    EXPECT_EQ(t0->title, "untitled");  // "subject" exists but is not a string
    EXPECT_EQ(t0->blocked_by, R"(["a","b"])");
    EXPECT_EQ(tasks[1].get_if<TaskRecord>()->task_id, "2");
    EXPECT_EQ(tasks[1].get_if<TaskRecord>()->blocks, std::nullopt);
    EXPECT_EQ(tasks[2].get_if<TaskRecord>()->task_id, "unknown");

    sf::write_file(dir / "todos/S-agent-A.json", R"([{"content":"do"},{"content":""},{"title":"t","id":"x"}])");
    auto todos = parser::parse_todo_file(dir / "todos/S-agent-A.json", "u");
    ASSERT_EQ(todos.size(), 2u);
    EXPECT_EQ(todos[0].get_if<TaskRecord>()->session_id, "S");
    EXPECT_EQ(todos[0].get_if<TaskRecord>()->task_id, "S-agent-A");
    EXPECT_EQ(todos[1].get_if<TaskRecord>()->task_id, "x");

    sf::write_file(dir / "plans/big-idea.md", "## sub\n# # Real title \r\nbody\n");
    auto plan = parser::parse_plan_file(dir / "plans/big-idea.md", "u");
    EXPECT_EQ(plan[0].get_if<TaskRecord>()->title, "Real title ");
    sf::write_file(dir / "plans/no-heading.md", "## only deeper\n");
    EXPECT_EQ(parser::parse_plan_file(dir / "plans/no-heading.md", "u")[0].get_if<TaskRecord>()->title, "no heading");
}

TEST(SummaryParsers, CachesAndSubagents) {
    sf::TempHome home;
    auto dir = home.path();
    sf::write_file(dir / "cost.json",
                   R"({"days":{"2025-01-02":{"b":{"input":1.5},"a":{"input":2}},"bad":{},"2025-01-01":{"z":{}}}})");
    auto costs = parser::parse_cost_cache(dir / "cost.json", "u");
    ASSERT_EQ(costs.size(), 3u);
    EXPECT_EQ(costs[0].get_if<CostRecord>()->date_str, "2025-01-01");
    EXPECT_EQ(costs[1].get_if<CostRecord>()->model, "a");
    EXPECT_EQ(costs[2].get_if<CostRecord>()->input_tokens, 0);  // a float counts as 0
    EXPECT_EQ(costs[2].get_if<CostRecord>()->total_cost_usd, std::nullopt);
    sf::write_file(dir / "cost2.json", R"({"days":[]})");
    EXPECT_TRUE(parser::parse_cost_cache(dir / "cost2.json", "u").empty());

    sf::write_file(
        dir / "s/agent-xyz.jsonl",
        R"({"type":"assistant","timestamp":"2025-01-01T00:00:00Z","cwd":"/w","message":{"usage":{"input_tokens":3},"content":[{"type":"tool_use","id":"q","name":"Bash","input":{}}]}})"
        "\n\n"
        R"({"type":"assistant","timestamp":"2025-01-01T00:01:00Z","message":{"content":[]}})"
        "\n");
    sf::write_file(dir / "s/agent-xyz.meta.json", R"({"agent_type":"Plan","type":"other"})");
    auto recs = parser::parse_subagent_file(dir / "s/agent-xyz.jsonl", "parent", "u");
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_NE(recs[2].get_if<ToolCallRecord>(), nullptr);  // the unfinished call comes after the transcript
    const auto* sub = recs[3].get_if<SubagentRecord>();
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->agent_id, "xyz");
    EXPECT_EQ(sub->agent_type, "Plan");
    EXPECT_EQ(sub->duration_ms, 60000);
    EXPECT_EQ(sub->message_count, 2);
    EXPECT_EQ(sub->tool_call_count, 1);
    EXPECT_EQ(sub->total_input_tokens, 3);
    EXPECT_EQ(sub->project_path, "/w");
    EXPECT_EQ(recs[0].get_if<ConversationRecord>()->session_id, "parent");
}

TEST(FileVersionParser, NamesAndLineCounts) {
    sf::TempHome home;
    auto d = home.path() / "fh";
    sf::write_file(d / "h@v1", "a\nb\n");
    sf::write_file(d / "h@v2", "b\na\nc\nc\n");
    sf::write_file(d / "x@y@v+3", "one\n");
    const struct {
        const char* name;
        bool record;
    } names[] = {{"h@v1", true},  {"h@v2", true},    {"x@y@v+3", true}, {"h@v", false},
                 {"h@x1", false}, {"nohash", false}, {"h@v+", false}};
    for (const auto& n : names) {
        sf::write_file(d / n.name, sf::read_file(d / n.name).empty() ? "z\n" : sf::read_file(d / n.name));
        EXPECT_EQ(parser::parse_file_version(d / n.name, "s", "u").has_value(), n.record) << n.name;
    }
    auto r2 = parser::parse_file_version(d / "h@v2", "s", "u");
    const auto* v2 = r2->get_if<FileEditRecord>();
    EXPECT_EQ(v2->lines_added, 2);  // "c" twice; moved lines count as nothing
    EXPECT_EQ(v2->lines_removed, 0);
    auto r3 = parser::parse_file_version(d / "x@y@v+3", "s", "u");
    const auto* v3 = r3->get_if<FileEditRecord>();
    EXPECT_EQ(v3->file_hash, "x@y");
    EXPECT_EQ(v3->version, 3);
    EXPECT_EQ(v3->lines_added, 1);  // the previous version is missing
}

TEST(FileVersionParser, LanguageFromTheFirstLine) {
    const struct {
        const char* text;
        const char* ext;
    } cases[] = {
        {"#!/usr/bin/env python3\n", ".py"},
        {"#!/bin/bash\n", ".sh"},
        {"#!/bin/zsh\n", ".sh"},
        {"#!/usr/bin/env node\n", ".js"},
        {"#!/usr/bin/perl\nuse x", nullptr},
        {"fn \n", ".rs"},
        {"use std::io;\n", ".rs"},
        {"import x\nclass A:", ".py"},
        {"import x from 'y'\n", ".ts"},
        {"fn\n", nullptr},
        {"hello\n", nullptr},
    };
    for (const auto& c : cases) {
        auto g = parser::guess_language(c.text);
        if (c.ext) {
            ASSERT_TRUE(g) << c.text;
            EXPECT_EQ(g->first, c.ext) << c.text;
        } else {
            EXPECT_FALSE(g) << c.text;
        }
    }
}

TEST(DebugAndTelemetryParsers, Lines) {
    auto d = [](const char* l) { return parser::parse_debug_line(l, "s", "u"); };
    auto full = d("2025-01-01T00:00:00.5Z [DEBUG] [mcp server] hello world");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->get_if<DebugLogRecord>()->log_component, "mcp server");
    EXPECT_EQ(full->get_if<DebugLogRecord>()->log_message, "hello world");
    auto bare = d("  2025-01-01T00:00:00Z [ERROR] boom  ");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->get_if<DebugLogRecord>()->log_component, std::nullopt);
    EXPECT_EQ(bare->get_if<DebugLogRecord>()->log_message, "boom");
    EXPECT_FALSE(d("2025-01-01T00:00:00 [ERROR] no zone"));
    EXPECT_FALSE(d("2025-13-01T00:00:00Z [ERROR] bad month"));

    auto t = parser::parse_telemetry_line(
        R"({"event_data":{"event_name":"e","client_timestamp":"2025-01-01T00:00:00Z","betas":["a"],"env":{"version":"1"}}})",
        "u");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->get_if<TelemetryRecord>()->session_id, "unknown");
    EXPECT_EQ(t->get_if<TelemetryRecord>()->betas, std::nullopt);
    EXPECT_EQ(t->get_if<TelemetryRecord>()->platform, std::nullopt);
    EXPECT_EQ(t->get_if<TelemetryRecord>()->cc_version, "1");
    EXPECT_FALSE(parser::parse_telemetry_line(R"({"event_data":{"event_name":"e"}})", "u"));
}

TEST(TimeTexts, Rfc3339ThenThePattern) {
    const struct {
        const char* text;
        std::optional<std::int64_t> micros;
    } cases[] = {
        {"2025-01-01T12:00:00+02:00", 1735725600000000},
        {"2025-01-01T10:00:00.5Z", 1735725600500000},
        {"2025-1-1T10:0:0Z", 1735725600000000},  // only the pattern reader takes one-digit fields
        {"2025-01-01T10:00:00", std::nullopt},
        {"2025-02-30T10:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = qm::time_text::parse_log_time(c.text);
        ASSERT_EQ(t.has_value(), c.micros.has_value()) << c.text;
        if (t) {
            EXPECT_EQ(duration_cast<microseconds>(t->time_since_epoch()).count(), *c.micros) << c.text;
        }
    }
}
