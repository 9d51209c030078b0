#include "sessionferry/src/provision/tables.hpp"

#include "sessionferry/src/records.hpp"
#include "sessionferry/src/schemas.hpp"

namespace sessionferry::provision {

namespace {

constexpr std::string_view kOrder[] = {
    "claude.conversations", "claude.tool_calls", "claude.sessions", "claude.debug_logs",
    "claude.telemetry",     "claude.file_edits", "claude.costs",    "claude.prompts",
    "claude.activity",      "claude.subagents",  "claude.tasks",
};

const char* text_fields(std::string_view topic) {
    if (topic == "claude.conversations") return "content_text,project_path,git_branch";
    if (topic == "claude.tool_calls")
        return "tool_input_command,tool_input_path,tool_input_pattern,tool_result_content";
    if (topic == "claude.sessions") return "project_path,git_branch";
    if (topic == "claude.debug_logs") return "log_message,log_component";
    if (topic == "claude.telemetry") return "event_name,metadata_json";
    if (topic == "claude.file_edits") return "file_path";
    if (topic == "claude.prompts") return "prompt_text,project_path";
    if (topic == "claude.subagents") return "agent_type,project_path";
    if (topic == "claude.tasks") return "title,description";
    return nullptr;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> all_table_ddl() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto topic : kOrder) {
        auto ddl = schemas::ddl_for_topic(topic);
        if (!ddl) continue;
        replace_all(*ddl, "CREATE TABLE ", "CREATE TABLE IF NOT EXISTS ");
        out.emplace_back(std::string(topic), std::move(*ddl));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> all_tantivy_ddl() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto topic : kOrder) {
        const char* fields = text_fields(topic);
        if (!fields) continue;
        out.emplace_back(std::string(topic), "ALTER TABLE " + records::table_name(topic) +
                                                 " SET (tantivy_enabled = true, tantivy_text_fields = '" + fields +
                                                 "');");
    }
    return out;
}

}  // namespace sessionferry::provision
