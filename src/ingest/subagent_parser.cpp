/*
 * Turns a sub-agent's transcript into the rows of its lines, followed by one summary row with
 * counts, token totals, time span and agent type. One parse context passes through the lines in
 * file order and then through the drain of its pending tool calls, so the drain has to come after
 * the last line; the project path and branch are read from it at the end. The agent type comes
 * from the metadata file beside the transcript. If that gives "unknown" and a user prompt was
 * found, the parent session's transcript is searched for the call with the same prompt.
 */
#include "src/ingest/subagent_parser.hpp"

#include "common/json_strict.hpp"
#include "src/ingest/parse_util.hpp"
#include "src/ingest/session_parser.hpp"
#include "src/ingest/source_reader.hpp"
#include "src/ingest/text_limits.hpp"

namespace ingest::subagent_parser {

namespace {

// "agentType", else "agent_type", else "type"; the first key present decides.
std::string agent_type(const std::filesystem::path& transcript) {
    std::filesystem::path meta = transcript;
    // Only the last extension is replaced: agent-7.jsonl becomes agent-7.meta.json in the same
    // folder.
    meta.replace_extension("meta.json");
    auto text = parse_util::read_utf8_file(meta);
    if (!text) return "unknown";
    auto doc = qm::json::try_parse(*text);
    if (!doc || !doc->is_object()) return "unknown";
    for (const char* key : {"agentType", "agent_type", "type"}) {
        auto it = doc->find(key);
        if (it == doc->end()) continue;
        // With {"agentType": null, "type": "x"} the result is "unknown", not "x"; the caller then
        // turns to the parent transcript.
        return it->is_string() ? it->get<std::string>() : "unknown";
    }
    return "unknown";
}

// The "subagent_type" of a tool call in one transcript line asking for `prompt`.
std::optional<std::string> type_in_line(const nlohmann::json& doc, const std::string& prompt) {
    auto message = doc.find("message");
    if (message == doc.end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return std::nullopt;
    for (const auto& block : *content) {
        // value() throws on anything but an object, so is_object() is asked first. The null
        // default makes a missing key compare unequal instead of throwing.
        if (!block.is_object() || block.value("type", nlohmann::json()) != "tool_use") continue;
        auto name = block.value("name", nlohmann::json());
        if (name != "Agent" && name != "Task") continue;
        auto input = block.find("input");
        if (input == block.end() || !input->is_object()) continue;
        auto asked = input->find("prompt");
        auto type = input->find("subagent_type");
        if (asked == input->end() || !asked->is_string() || type == input->end() || !type->is_string()) continue;
        // The call's prompt is cut to the message limit first, so a longer one matches only if
        // `prompt` was cut the same way.
        if (orchestrator::truncate_utf8(asked->get_ref<const std::string&>(), orchestrator::kMessageTextLimit) ==
            prompt)
            return type->get<std::string>();
    }
    return std::nullopt;
}

// The type the parent session asked for: the "subagent_type" of the Agent (or Task) call in
// the parent transcript (<project>/<session>.jsonl beside <project>/<session>/subagents/)
// whose prompt is the run's first message. The transcript is read line by line, and only
// lines that name the key are parsed.
std::optional<std::string> type_from_parent(const std::filesystem::path& transcript, const std::string& prompt) {
    // Two steps up from p/s/subagents/agent-7.jsonl give p/s, and += then extends that last name
    // to p/s.jsonl, where /= would look inside the folder.
    std::filesystem::path parent = transcript.parent_path().parent_path();
    if (parent.filename().empty()) return std::nullopt;
    parent += ".jsonl";
    std::optional<std::string> found;
    (void)orchestrator::read_complete_lines(parent, 0, "Error reading a sub-agent's parent transcript, stopping",
                                            orchestrator::LineFormat::json, [&](std::string_view line, std::uint64_t) {
                                                // The callback returns nothing, so lines after the
                                                // first match still arrive and are dropped here,
                                                // which keeps the earliest match.
                                                if (found || line.find("\"subagent_type\"") == std::string_view::npos)
                                                    return;
                                                auto doc = qm::json::try_parse(line);
                                                if (doc && doc->is_object()) found = type_in_line(*doc, prompt);
                                            });
    return found;
}

// Rows without a time of their own carry the epoch; they would stretch the span to 1970.
struct Span {
    // Both are empty or both are set, because the first time added fills both. The summary relies
    // on this when it tests `earliest` alone and reads `latest`.
    std::optional<Timestamp> earliest, latest;
    void add(Timestamp t) {
        if (t == parse_util::epoch()) return;
        if (!earliest || t < *earliest) earliest = t;
        if (!latest || t > *latest) latest = t;
    }
};

}  // namespace

std::string agent_id_from_stem(const std::string& stem) {
    // 6 is the length of "agent-": agent-7 gives 7.
    return stem.starts_with("agent-") ? stem.substr(6) : stem;
}

std::vector<ParsedRow> parse_subagent_file(const std::filesystem::path& path, const std::string& parent_session_id,
                                           const std::string& user_id) {
    auto text = parse_util::read_utf8_file(path);
    if (!text) return {};
    std::string agent_id = agent_id_from_stem(parse_util::file_stem(path).value_or("unknown"));

    orchestrator::ClaudeParseContext ctx;
    ctx.session_id = parent_session_id;
    ctx.user_id = user_id;
    ctx.agent_id = agent_id;
    ctx.is_subagent = true;

    std::vector<ParsedRow> out;
    std::int64_t messages = 0, tool_calls = 0, input = 0, output = 0, cache_read = 0;
    Span span;
    std::optional<std::string> first_prompt;
    for (auto line : parse_util::split_lines(*text)) {
        // The pointer difference is the line's byte offset in `text`; it holds only while the
        // lines are views into that string.
        if (orchestrator::json_line_too_deep(line, path, static_cast<std::uint64_t>(line.data() - text->data())))
            continue;
        for (auto& row : orchestrator::parse_claude_session_line(line, ctx)) {
            if (auto* c = std::get_if<ConversationRow>(&row)) {
                ++messages;
                input += c->input_tokens.value_or(0);
                output += c->output_tokens.value_or(0);
                cache_read += c->cache_read_tokens.value_or(0);
                span.add(c->ts);
                // User rows without text are passed over, so this is the first user row that has
                // any.
                if (!first_prompt && c->msg_type == "user" && c->content_text) first_prompt = c->content_text;
            } else if (auto* t = std::get_if<ToolCallRow>(&row)) {
                ++tool_calls;
                span.add(t->ts);
            }
            // `c` and `t` point into `row`, so the move has to follow their last use.
            out.push_back(std::move(row));
        }
    }
    // These calls add to the count but not to the time span.
    for (auto& call : orchestrator::drain_pending_tool_calls(ctx)) {
        ++tool_calls;
        out.emplace_back(std::move(call));
    }

    SubagentRow summary;
    summary.parent_session_id = parent_session_id;
    summary.agent_id = agent_id;
    summary.agent_type = agent_type(path);
    // Without a metadata file, the parent's call names the type.
    if (summary.agent_type == "unknown" && first_prompt)
        summary.agent_type = type_from_parent(path, *first_prompt).value_or("unknown");
    summary.ts = span.earliest.value_or(parse_util::epoch());
    summary.message_count = messages;
    summary.tool_call_count = tool_calls;
    summary.total_input_tokens = input;
    summary.total_output_tokens = output;
    summary.total_cache_read_tokens = cache_read;
    // A single distinct time gives 0 ms, and the duration then keeps its default instead of being
    // set to 0.
    if (span.earliest) {
        auto ms = parse_util::millis_between(*span.earliest, *span.latest);
        if (ms > 0) summary.duration_ms = ms;
    }
    summary.project_path = ctx.cwd;
    summary.git_branch = ctx.git_branch;
    summary.user_id = user_id;
    summary.team_name = std::string(kTeamName);
    out.emplace_back(std::move(summary));
    return out;
}

}  // namespace ingest::subagent_parser
