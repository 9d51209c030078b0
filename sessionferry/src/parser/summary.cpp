// Usage caches and sub-agent transcripts.
#include "common/time_text.hpp"
#include "common/utf8.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/json.hpp"
#include "sessionferry/src/parser/session.hpp"
#include "sessionferry/src/parser/time.hpp"

#include <algorithm>

namespace sessionferry::parser {

using namespace records;
using json::Element;

namespace {

std::int64_t count_or_zero(Element obj, std::string_view key) {
    return json::i64(obj, key).value_or(0);
}

std::vector<std::pair<std::string_view, Element>> sorted_members(Element obj) {
    std::vector<std::pair<std::string_view, Element>> m;
    for (auto f : simdjson::dom::object(obj)) m.emplace_back(f.key, f.value);
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return m;
}

}  // namespace

std::vector<ParsedRecord> parse_cost_cache(const fs::path& path, std::string_view user_id) {
    std::vector<ParsedRecord> out;
    auto text = fs_util::read_text(path);
    if (!text) return out;
    auto doc = json::parse_document(*text);
    if (!doc) return out;
    auto days = json::member(*doc, "days");
    if (!days || !days->is_object()) return out;
    for (auto [day, models] : sorted_members(*days)) {
        auto ts = qm::time_text::parse_day(day);
        if (!ts || !models.is_object()) continue;
        for (auto [model, usage] : sorted_members(models)) {
            CostRecord c;
            c.date_str = std::string(day);
            c.ts = *ts;
            c.model = std::string(model);
            c.input_tokens = count_or_zero(usage, "input");
            c.output_tokens = count_or_zero(usage, "output");
            c.cache_read_tokens = count_or_zero(usage, "cacheRead");
            c.cache_write_tokens = count_or_zero(usage, "cacheWrite");
            c.user_id = std::string(user_id);
            out.emplace_back(std::move(c));
        }
    }
    return out;
}

std::vector<ParsedRecord> parse_stats_cache(const fs::path& path, std::string_view user_id) {
    std::vector<ParsedRecord> out;
    auto text = fs_util::read_text(path);
    if (!text) return out;
    auto doc = json::parse_document(*text);
    if (!doc) return out;
    auto daily = json::member(*doc, "dailyActivity");
    if (!daily || !daily->is_array()) return out;
    for (Element e : simdjson::dom::array(*daily)) {
        auto date = json::str(e, "date");
        if (!date) continue;
        auto ts = qm::time_text::parse_day(*date);
        if (!ts) continue;
        ActivityRecord a;
        a.date_str = std::string(*date);
        a.ts = *ts;
        a.message_count = count_or_zero(e, "messageCount");
        a.session_count = count_or_zero(e, "sessionCount");
        a.tool_call_count = count_or_zero(e, "toolCallCount");
        a.user_id = std::string(user_id);
        out.emplace_back(std::move(a));
    }
    return out;
}

std::string subagent_type(const fs::path& transcript) {
    fs::path meta = transcript;
    meta.replace_extension("meta.json");
    auto text = fs_util::read_text(meta);
    if (!text) return "unknown";
    auto doc = json::parse_document(*text);
    if (!doc) return "unknown";
    for (std::string_view key : {"agentType", "agent_type", "type"})
        if (json::has(*doc, key)) return std::string(json::str(*doc, key).value_or("unknown"));
    return "unknown";
}

std::string subagent_id(const fs::path& transcript) {
    std::string agent_id = file_stem_or_unknown(transcript);
    if (agent_id.starts_with("agent-")) agent_id.erase(0, 6);
    return agent_id;
}

SessionContext subagent_context(std::string_view parent_session_id, std::string_view agent_id,
                                std::string_view user_id) {
    SessionContext ctx;
    ctx.session_id = std::string(parent_session_id);
    ctx.user_id = std::string(user_id);
    ctx.agent_id = std::string(agent_id);
    ctx.is_subagent = true;
    return ctx;
}

void SubagentTally::add(const ParsedRecord& rec) {
    auto take_ts = [&](UtcTime t) {
        if (!earliest_ || t < *earliest_) earliest_ = t;
        if (!latest_ || t > *latest_) latest_ = t;
    };
    if (auto* c = rec.get_if<ConversationRecord>()) {
        ++messages_;
        input_ += c->input_tokens.value_or(0);
        output_ += c->output_tokens.value_or(0);
        cache_read_ += c->cache_read_tokens.value_or(0);
        take_ts(c->ts);
    } else if (auto* t = rec.get_if<ToolCallRecord>()) {
        ++tool_calls_;
        take_ts(t->ts);
    }
}

SubagentRecord SubagentTally::record(std::string_view parent_session_id, std::string_view agent_id,
                                     std::string_view agent_type, const SessionContext& ctx,
                                     std::string_view user_id) const {
    SubagentRecord s;
    s.parent_session_id = std::string(parent_session_id);
    s.agent_id = std::string(agent_id);
    s.agent_type = std::string(agent_type);
    s.ts = earliest_.value_or(UtcTime{});
    s.message_count = messages_;
    s.tool_call_count = tool_calls_;
    s.total_input_tokens = input_;
    s.total_output_tokens = output_;
    s.total_cache_read_tokens = cache_read_;
    if (earliest_) {
        auto ms = std::chrono::floor<std::chrono::milliseconds>(*latest_ - *earliest_).count();
        if (ms > 0) s.duration_ms = ms;
    }
    s.project_path = ctx.project_path;
    s.git_branch = ctx.git_branch;
    s.user_id = std::string(user_id);
    return s;
}

std::vector<ParsedRecord> parse_subagent_file(const fs::path& path, std::string_view parent_session_id,
                                              std::string_view user_id) {
    std::vector<ParsedRecord> out;
    auto text = fs_util::read_text(path);
    if (!text) return out;
    std::string agent_id = subagent_id(path);
    SessionContext ctx = subagent_context(parent_session_id, agent_id, user_id);
    SubagentTally tally;
    for (std::string_view line : split_lines(*text)) {
        for (auto& rec : parse_session_line(line, ctx)) {
            tally.add(rec);
            out.push_back(std::move(rec));
        }
    }
    for (auto& [id, call] : ctx.pending_tool_calls) {
        ParsedRecord rec(std::move(call));
        tally.add(rec);
        out.push_back(std::move(rec));
    }
    ctx.pending_tool_calls.clear();
    out.emplace_back(tally.record(parent_session_id, agent_id, subagent_type(path), ctx, user_id));
    return out;
}

}  // namespace sessionferry::parser
