#include "sessionferry/src/hooks/processor.hpp"
#include "sessionferry/src/log_text.hpp"

#include <chrono>
#include <random>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace sessionferry::hooks {

using namespace sessionferry::records;

namespace {

constexpr std::string_view kProcessorLog = "sessionferry::hooks::processor";

std::string truncate(std::string_view s, std::size_t max) {
    return std::string(qm::utf8::truncate_bytes(s, max));
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first key decides whenever it is present, whatever its type.
std::optional<std::string> first_of(const nlohmann::json& obj, const char* first, const char* second) {
    if (obj.is_object() && obj.contains(first)) return string_member(obj, first);
    return string_member(obj, second);
}

void fill_tool_fields(ToolCallRecord& r, const std::string& tool, const nlohmann::json& input) {
    if (tool == "Bash" || tool == "bash") {
        r.tool_input_command = string_member(input, "command");
    } else if (tool == "Read" || tool == "read" || tool == "Edit" || tool == "edit" || tool == "Write" ||
               tool == "write") {
        r.tool_input_path = first_of(input, "file_path", "path");
    } else if (tool == "Grep" || tool == "grep" || tool == "Glob" || tool == "glob") {
        r.tool_input_pattern = string_member(input, "pattern");
    } else if (tool == "Agent" || tool == "agent" || tool == "Skill" || tool == "skill") {
        r.tool_input_description = first_of(input, "description", "skill");
    }
}

}  // namespace

std::string fresh_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff, lo >> 48,
                       lo & 0xffffffffffffULL);
}

std::vector<ParsedRecord> DefaultHookProcessor::process(HookEvent event, const HookContext& context) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string session_id = event.session_id ? *event.session_id : context.session_id;
    std::string user_id = context.user_email ? *context.user_email : "unknown";
    const std::string& project = context.project_dir;
    const std::string& name = event.hook_event_name;

    std::vector<ParsedRecord> out;
    if (name == "SessionStart" || name == "SessionEnd") {
        SessionRecord r;
        r.session_id = std::move(session_id);
        r.event_type = name == "SessionStart" ? "start" : "end";
        r.ts = now;
        r.project_path = project;
        r.user_id = std::move(user_id);
        out.emplace_back(std::move(r));
    } else if (name == "Stop") {
        if (!event.last_assistant_message) return out;
        ConversationRecord r;
        r.session_id = std::move(session_id);
        r.message_uuid = fresh_id();
        r.msg_type = "assistant";
        r.role = "assistant";
        r.content_text = truncate(*event.last_assistant_message, 32768);
        r.stop_reason = std::move(event.stop_reason);
        r.ts = now;
        r.project_path = project;
        r.user_id = std::move(user_id);
        out.emplace_back(std::move(r));
    } else if (name == "PostToolUse") {
        ToolCallRecord r;
        r.session_id = std::move(session_id);
        r.message_uuid = fresh_id();
        r.tool_use_id = event.tool_use_id ? std::move(*event.tool_use_id) : fresh_id();
        r.ts = now;
        r.tool_name = event.tool_name ? std::move(*event.tool_name) : "unknown";
        if (event.tool_input) {
            fill_tool_fields(r, r.tool_name, *event.tool_input);
            r.tool_input_json = truncate(event.tool_input->dump(), 4096);
        }
        if (event.tool_output) r.tool_result_content = truncate(*event.tool_output, 2048);
        r.tool_result_status = "success";
        r.project_path = project;
        r.user_id = std::move(user_id);
        out.emplace_back(std::move(r));
    } else if (name == "SubagentStart" || name == "SubagentStop") {
        SubagentRecord r;
        r.parent_session_id = std::move(session_id);
        r.agent_id = event.agent_id ? std::move(*event.agent_id) : fresh_id();
        r.agent_type = event.agent_type ? std::move(*event.agent_type) : "unknown";
        r.ts = now;
        r.project_path = project;
        r.user_id = std::move(user_id);
        out.emplace_back(std::move(r));
    } else if (name != "UserPromptSubmit") {
        qm::log::warn(kProcessorLog, "Unknown hook event: " + log_safe(name));  // outside text: no forged lines
    }
    return out;
}

}  // namespace sessionferry::hooks
