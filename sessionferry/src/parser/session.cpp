#include "sessionferry/src/parser/session.hpp"

#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/parser/time.hpp"

#include <algorithm>

namespace sessionferry::parser {

namespace {

using namespace records;
using json::Element;

struct Blocks {
    std::vector<std::string_view> types;  // first-seen order, no duplicates
    std::vector<std::string_view> texts;
    void add_type(std::string_view t) {
        if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    }
};

// Walks the content blocks: every type enters the type list, text blocks the text parts;
// `other` sees every block that is not text.
template <class F>
void walk_blocks(Element content, Blocks& b, F&& other) {
    for (Element block : simdjson::dom::array(content)) {
        std::string_view type = json::str(block, "type").value_or("");
        b.add_type(type);
        if (type == "text") {
            if (auto t = json::str(block, "text")) b.texts.push_back(*t);
        } else {
            other(type, block);
        }
    }
}

std::string join(const std::vector<std::string_view>& parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size() + 1;
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(parts[i]);
    }
    return out;
}

OptText joined_text(const Blocks& b) {
    if (b.texts.empty()) return std::nullopt;
    if (b.texts.size() == 1) return truncate(b.texts.front(), kMaxContentBytes);
    return truncate(join(b.texts), kMaxContentBytes);
}

OptText types_json(const Blocks& b) {
    if (b.types.empty()) return std::nullopt;
    std::string out = "[";
    for (std::size_t i = 0; i < b.types.size(); ++i) {
        if (i) out.push_back(',');
        // Block types are plain words; escape anyway so the text stays valid JSON.
        std::string esc;
        for (char c : b.types[i]) {
            if (c == '"' || c == '\\') esc.push_back('\\');
            esc.push_back(c);
        }
        out += "\"" + esc + "\"";
    }
    out += "]";
    return out;
}

ConversationRecord base_conversation(Element line, const SessionContext& ctx, UtcTime ts) {
    ConversationRecord r;
    r.session_id = ctx.session_id;
    r.user_id = ctx.user_id;
    r.project_path = ctx.project_path;
    r.git_branch = ctx.git_branch;
    r.cc_version = ctx.cc_version;
    r.agent_id = ctx.agent_id;
    if (ctx.is_subagent) r.is_subagent = true;
    r.message_uuid = json::text(line, "uuid").value_or("");
    r.parent_uuid = json::text(line, "parentUuid");
    r.ts = ts;
    r.is_sidechain = json::boolean(line, "isSidechain");
    r.user_type = json::text(line, "userType");
    return r;
}

// "file_path" when present (even when not a string), else "path".
OptText first_present(Element input, std::string_view a, std::string_view b) {
    if (json::has(input, a)) return json::text(input, a);
    return json::text(input, b);
}

void fill_tool_input(ToolCallRecord& r, Element input) {
    const std::string& n = r.tool_name;
    if (n == "Bash" || n == "bash")
        r.tool_input_command = json::text(input, "command");
    else if (n == "Read" || n == "read" || n == "Edit" || n == "edit" || n == "Write" || n == "write" ||
             n == "NotebookEdit")
        r.tool_input_path = first_present(input, "file_path", "path");
    else if (n == "Grep" || n == "grep" || n == "Glob" || n == "glob" || n == "ToolSearch")
        r.tool_input_pattern = first_present(input, "pattern", "query");
    else if (n == "Agent" || n == "agent" || n == "Skill" || n == "skill")
        r.tool_input_description = first_present(input, "description", "skill");
    r.tool_input_json = truncate(json::compact(input), kMaxToolInputBytes);
}

OptText tool_result_text(Element block) {
    auto content = json::member(block, "content");
    if (!content) return std::nullopt;
    if (auto s = json::as_str(*content)) return std::string(*s);
    if (!content->is_array()) return std::nullopt;
    std::vector<std::string_view> parts;
    for (Element item : simdjson::dom::array(*content)) {
        if (json::str(item, "type") != std::optional<std::string_view>("text")) continue;
        if (auto t = json::str(item, "text")) parts.push_back(*t);
    }
    if (parts.empty()) return std::nullopt;
    return join(parts);
}

void user_line(Element line, SessionContext& ctx, UtcTime ts, std::vector<ParsedRecord>& out) {
    Blocks b;
    bool had_tool_result = false;
    auto message = json::member(line, "message");
    auto content = message ? json::member(*message, "content") : std::nullopt;
    if (content && content->is_array()) {
        walk_blocks(*content, b, [&](std::string_view type, Element block) {
            if (type != "tool_result") return;
            had_tool_result = true;
            std::string key(json::str(block, "tool_use_id").value_or(""));
            auto it = ctx.pending_tool_calls.find(key);
            if (it == ctx.pending_tool_calls.end()) return;
            ToolCallRecord call = std::move(it->second);
            ctx.pending_tool_calls.erase(it);
            auto is_error = json::boolean(block, "is_error");
            if (auto text = tool_result_text(block)) call.tool_result_content = truncate(*text, kMaxToolResultBytes);
            call.tool_result_is_error = is_error;
            call.tool_result_status = is_error.value_or(false) ? "error" : "success";
            auto ms = std::chrono::floor<std::chrono::milliseconds>(ts - call.ts).count();
            if (ms >= 1) call.duration_ms = ms;
            out.emplace_back(std::move(call));
        });
    } else if (content) {
        if (auto s = json::as_str(*content)) {
            b.texts.push_back(*s);
            b.add_type("text");
        }
    }
    if (had_tool_result && b.texts.empty()) return;
    ConversationRecord r = base_conversation(line, ctx, ts);
    r.msg_type = "user";
    if (message) r.role = json::text(*message, "role");
    r.content_text = joined_text(b);
    r.content_types = types_json(b);
    out.emplace_back(std::move(r));
}

void assistant_line(Element line, SessionContext& ctx, UtcTime ts, std::vector<ParsedRecord>& out) {
    ConversationRecord r = base_conversation(line, ctx, ts);
    r.msg_type = "assistant";
    r.request_id = json::text(line, "requestId");
    ctx.sidechain_line = r.is_sidechain.value_or(false);
    Blocks b;
    if (auto message = json::member(line, "message")) {
        ctx.response_of_line = json::text(*message, "id").value_or("");
        r.role = json::text(*message, "role");
        r.model = json::text(*message, "model");
        r.stop_reason = json::text(*message, "stop_reason");
        if (auto usage = json::member(*message, "usage")) {
            r.input_tokens = json::i64(*usage, "input_tokens");
            r.output_tokens = json::i64(*usage, "output_tokens");
            r.cache_write_tokens = json::i64(*usage, "cache_creation_input_tokens");
            r.cache_read_tokens = json::i64(*usage, "cache_read_input_tokens");
            r.service_tier = json::text(*usage, "service_tier");
        }
        auto content = json::member(*message, "content");
        if (content && content->is_array()) {
            walk_blocks(*content, b, [&](std::string_view type, Element block) {
                if (type != "tool_use") return;
                ToolCallRecord call;
                call.tool_use_id = json::text(block, "id").value_or("");
                call.tool_name = json::text(block, "name").value_or("unknown");
                call.session_id = ctx.session_id;
                call.user_id = ctx.user_id;
                call.project_path = ctx.project_path;
                call.git_branch = ctx.git_branch;
                if (ctx.is_subagent) call.is_subagent = true;
                call.message_uuid = r.message_uuid;
                call.ts = ts;
                call.model = r.model;
                if (auto input = json::member(block, "input")) fill_tool_input(call, *input);
                std::string id = call.tool_use_id;
                ctx.tool_uses_of_line.push_back(id);
                ctx.pending_tool_calls.insert_or_assign(std::move(id), std::move(call));
            });
        }
    }
    if (ctx.response_of_line.empty()) ctx.response_of_line = r.request_id.value_or("");
    r.content_text = joined_text(b);
    r.content_types = types_json(b);
    out.emplace_back(std::move(r));
}

void system_line(Element line, const SessionContext& ctx, UtcTime ts, std::vector<ParsedRecord>& out) {
    ConversationRecord r = base_conversation(line, ctx, ts);
    r.msg_type = "system";
    r.role = "system";
    if (auto message = json::member(line, "message"))
        if (auto s = json::str(*message, "content")) r.content_text = truncate(*s, kMaxContentBytes);
    r.content_types = "[\"text\"]";
    out.emplace_back(std::move(r));
}

void progress_line(Element line, const SessionContext& ctx, UtcTime ts, std::vector<ParsedRecord>& out) {
    auto data = json::member(line, "data");
    if (!data || json::str(*data, "type") != std::optional<std::string_view>("hook_progress") ||
        json::str(*data, "hookEvent") != std::optional<std::string_view>("SessionStart"))
        return;
    SessionRecord s;
    s.session_id = ctx.session_id;
    s.user_id = ctx.user_id;
    s.project_path = ctx.project_path;
    s.git_branch = ctx.git_branch;
    s.cc_version = ctx.cc_version;
    s.event_type = "start";
    s.ts = ts;
    out.emplace_back(std::move(s));
}

}  // namespace

std::string truncate(std::string_view text, std::size_t max_bytes) {
    return std::string(qm::utf8::truncate_bytes(text, max_bytes));
}

UtcTime parse_timestamp(Element line) {
    if (auto s = json::str(line, "timestamp"))
        if (auto t = qm::time_text::parse_log_time(*s)) return *t;
    return UtcTime{};
}

std::vector<ParsedRecord> parse_session_line(std::string_view line, SessionContext& ctx) {
    std::vector<ParsedRecord> out;
    ctx.tool_uses_of_line.clear();
    ctx.response_of_line.clear();
    ctx.sidechain_line = false;
    line = qm::text::trim(line);
    if (line.empty()) return out;
    auto doc = json::parse(line);
    if (!doc || !doc->is_object()) return out;
    Element l = *doc;
    if (auto v = json::str(l, "version")) ctx.cc_version = std::string(*v);
    if (auto v = json::str(l, "gitBranch")) ctx.git_branch = std::string(*v);
    if (auto v = json::str(l, "cwd")) ctx.project_path = std::string(*v);
    if (auto v = json::str(l, "agentId")) {
        ctx.agent_id = std::string(*v);
        ctx.is_subagent = true;
    }
    auto type = json::str(l, "type");
    if (!type) return out;
    UtcTime ts = parse_timestamp(l);
    if (*type == "user")
        user_line(l, ctx, ts, out);
    else if (*type == "assistant")
        assistant_line(l, ctx, ts, out);
    else if (*type == "system")
        system_line(l, ctx, ts, out);
    else if (*type == "progress")
        progress_line(l, ctx, ts, out);
    return out;
}

}  // namespace sessionferry::parser
