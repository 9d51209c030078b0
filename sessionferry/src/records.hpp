#pragma once
// The eleven record kinds, the union that carries them, and their topics.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sessionferry::records {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using OptText = std::optional<std::string>;
using OptI64 = std::optional<std::int64_t>;
using OptF64 = std::optional<double>;
using OptBool = std::optional<bool>;

struct ConversationRecord {
    std::string session_id;
    std::string message_uuid;
    OptText parent_uuid;
    UtcTime ts{};
    std::string msg_type;
    OptText role;
    OptText model;
    OptText content_text;
    OptText content_types;
    OptText stop_reason;
    OptBool is_sidechain;
    OptBool is_subagent;
    OptText agent_id;
    OptText user_type;
    OptText cc_version;
    OptI64 input_tokens;
    OptI64 output_tokens;
    OptI64 cache_write_tokens;
    OptI64 cache_read_tokens;
    OptText service_tier;
    std::string project_path;
    OptText git_branch;
    OptText request_id;
    std::string user_id;
    bool operator==(const ConversationRecord&) const = default;
};

struct ToolCallRecord {
    std::string session_id;
    std::string message_uuid;
    std::string tool_use_id;
    UtcTime ts{};
    std::string tool_name;
    OptText tool_input_command;
    OptText tool_input_path;
    OptText tool_input_pattern;
    OptText tool_input_description;
    OptText tool_input_json;
    OptText tool_result_content;
    OptBool tool_result_is_error;
    OptText tool_result_status;
    OptI64 duration_ms;
    OptText model;
    std::string project_path;
    OptText git_branch;
    OptBool is_subagent;
    std::string user_id;
    bool operator==(const ToolCallRecord&) const = default;
};

struct SessionRecord {
    std::string session_id;
    std::string event_type;
    UtcTime ts{};
    OptText project_path;
    OptText git_branch;
    OptText cc_version;
    OptI64 pid;
    OptI64 duration_secs;
    OptI64 message_count;
    OptI64 tool_call_count;
    OptI64 total_input_tokens;
    OptI64 total_output_tokens;
    OptF64 total_cost_usd;
    std::string user_id;
    bool operator==(const SessionRecord&) const = default;
};

struct DebugLogRecord {
    std::string session_id;
    UtcTime ts{};
    std::string log_level;
    std::string log_message;
    OptText log_component;
    std::string user_id;
    bool operator==(const DebugLogRecord&) const = default;
};

struct TelemetryRecord {
    std::string session_id;
    std::string event_name;
    UtcTime ts{};
    OptText model;
    OptText device_id;
    OptText user_type;
    OptText entrypoint;
    OptBool is_interactive;
    OptText cc_version;
    OptText platform;
    OptText betas;
    OptText metadata_json;
    std::string user_id;
    bool operator==(const TelemetryRecord&) const = default;
};

struct FileEditRecord {
    std::string session_id;
    UtcTime ts{};
    std::string file_path;
    std::string file_hash;
    std::int32_t version = 0;
    OptI64 file_size_bytes;
    OptText file_extension;
    OptText language;
    OptI64 lines_added;
    OptI64 lines_removed;
    OptText project_path;
    std::string user_id;
    bool operator==(const FileEditRecord&) const = default;
};

struct CostRecord {
    std::string date_str;
    UtcTime ts{};
    std::string model;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    OptF64 total_cost_usd;
    std::string user_id;
    bool operator==(const CostRecord&) const = default;
};

struct PromptRecord {
    UtcTime ts{};
    std::string prompt_text;
    OptText project_path;
    OptBool has_pasted_content;
    OptI64 prompt_length;
    std::string user_id;
    bool operator==(const PromptRecord&) const = default;
};

struct ActivityRecord {
    std::string date_str;
    UtcTime ts{};
    std::int64_t message_count = 0;
    std::int64_t session_count = 0;
    std::int64_t tool_call_count = 0;
    std::string user_id;
    bool operator==(const ActivityRecord&) const = default;
};

struct SubagentRecord {
    std::string parent_session_id;
    std::string agent_id;
    std::string agent_type;
    UtcTime ts{};
    OptI64 message_count;
    OptI64 tool_call_count;
    OptI64 total_input_tokens;
    OptI64 total_output_tokens;
    OptI64 total_cache_read_tokens;
    OptI64 duration_ms;
    std::string project_path;
    OptText git_branch;
    std::string user_id;
    bool operator==(const SubagentRecord&) const = default;
};

struct TaskRecord {
    std::string session_id;
    std::string task_id;
    UtcTime ts{};
    std::string source_type;
    std::string title;
    OptText description;
    OptText status;
    OptText priority;
    OptText blocks;
    OptText blocked_by;
    OptText project_path;
    std::string user_id;
    bool operator==(const TaskRecord&) const = default;
};

namespace topics {
inline constexpr std::string_view conversations = "claude.conversations";
inline constexpr std::string_view tool_calls = "claude.tool_calls";
inline constexpr std::string_view sessions = "claude.sessions";
inline constexpr std::string_view debug_logs = "claude.debug_logs";
inline constexpr std::string_view telemetry = "claude.telemetry";
inline constexpr std::string_view file_edits = "claude.file_edits";
inline constexpr std::string_view costs = "claude.costs";
inline constexpr std::string_view prompts = "claude.prompts";
inline constexpr std::string_view activity = "claude.activity";
inline constexpr std::string_view subagents = "claude.subagents";
inline constexpr std::string_view tasks = "claude.tasks";
// In the order of the ParsedRecord variants.
inline constexpr std::string_view all[] = {conversations, tool_calls, sessions, debug_logs, telemetry, file_edits,
                                           costs,         prompts,    activity, subagents,  tasks};
}  // namespace topics

// "claude.tool_calls" -> "claude_tool_calls"
std::string table_name(std::string_view topic);

// Variant order is part of the model: Conversation, ToolCall, Session, DebugLog, Telemetry,
// FileEdit, Cost, Prompt, Activity, Subagent, Task.
class ParsedRecord {
   public:
    using Value = std::variant<ConversationRecord, ToolCallRecord, SessionRecord, DebugLogRecord, TelemetryRecord,
                               FileEditRecord, CostRecord, PromptRecord, ActivityRecord, SubagentRecord, TaskRecord>;

    template <class R>
    requires std::is_constructible_v<Value, R&&> ParsedRecord(R&& r)
        : value_(std::forward<R>(r)) {}  // NOLINT: implicit on purpose

    std::string_view topic() const { return topics::all[value_.index()]; }
    const Value& value() const { return value_; }
    Value& value() { return value_; }
    template <class R>
    const R* get_if() const {
        return std::get_if<R>(&value_);
    }
    bool operator==(const ParsedRecord&) const = default;

   private:
    Value value_;
};

}  // namespace sessionferry::records
