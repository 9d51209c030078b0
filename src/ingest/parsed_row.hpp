#pragma once
// Rows produced by the log parsers, one record type per analytics table. Each record's
// fields are the table's columns in insert order; `visit` hands them over in that order,
// which is all the insert builder needs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ingest {

// UTC, nanosecond resolution; a default-constructed value is 1970-01-01 00:00:00.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;
using OptDouble = std::optional<double>;
using OptBool = std::optional<bool>;

// The constant agent names written into `agent_source`.
struct SourceWord {
    std::string_view text;
};
inline constexpr SourceWord kClaudeCode{"claude_code"};
inline constexpr SourceWord kCodex{"codex"};

struct ConversationRow {
    static constexpr std::string_view kTable = "claude_conversations";
    static constexpr std::string_view kColumns =
        "session_id, message_uuid, parent_uuid, ts, msg_type, role, model, content_text, content_types, "
        "stop_reason, is_sidechain, is_subagent, agent_id, user_type, cc_version, input_tokens, output_tokens, "
        "cache_write_tokens, cache_read_tokens, service_tier, project_path, git_branch, request_id, user_id, "
        "user_email, team_name, org_name, prompt_id, speed, inference_geo, cache_5m_input_tokens, "
        "cache_1h_input_tokens, web_search_requests, web_fetch_requests, agent_source, reasoning_output_tokens, "
        "reasoning_effort";
    std::string session_id;
    std::string message_uuid;
    OptText parent_uuid;
    Timestamp ts;
    std::string msg_type;
    OptText role, model, content_text, content_types, stop_reason;
    OptBool is_sidechain, is_subagent;
    OptText agent_id, user_type, cc_version;
    OptInt input_tokens, output_tokens, cache_write_tokens, cache_read_tokens;
    OptText service_tier;
    std::string project_path;
    OptText git_branch, request_id;
    std::string user_id, user_email, team_name, org_name;
    OptText prompt_id, speed, inference_geo;
    OptInt cache_5m_input_tokens, cache_1h_input_tokens, web_search_requests, web_fetch_requests;
    SourceWord agent_source = kClaudeCode;
    OptInt reasoning_output_tokens;
    OptText reasoning_effort;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(message_uuid), v(parent_uuid), v(ts), v(msg_type), v(role), v(model), v(content_text);
        v(content_types), v(stop_reason), v(is_sidechain), v(is_subagent), v(agent_id), v(user_type);
        v(cc_version), v(input_tokens), v(output_tokens), v(cache_write_tokens), v(cache_read_tokens);
        v(service_tier), v(project_path), v(git_branch), v(request_id), v(user_id), v(user_email), v(team_name);
        v(org_name), v(prompt_id), v(speed), v(inference_geo), v(cache_5m_input_tokens), v(cache_1h_input_tokens);
        v(web_search_requests), v(web_fetch_requests), v(agent_source), v(reasoning_output_tokens);
        v(reasoning_effort);
    }
};

struct ToolCallRow {
    static constexpr std::string_view kTable = "claude_tool_calls";
    static constexpr std::string_view kColumns =
        "session_id, message_uuid, tool_use_id, ts, tool_name, tool_input_command, tool_input_path, "
        "tool_input_pattern, tool_input_description, tool_input_json, tool_result_content, tool_result_is_error, "
        "tool_result_status, duration_ms, model, project_path, git_branch, is_subagent, user_id, user_email, "
        "team_name, org_name, agent_source";
    std::string session_id, message_uuid, tool_use_id;
    Timestamp ts;
    std::string tool_name;
    OptText tool_input_command, tool_input_path, tool_input_pattern, tool_input_description, tool_input_json;
    OptText tool_result_content;
    OptBool tool_result_is_error;
    OptText tool_result_status;
    OptInt duration_ms;
    OptText model;
    std::string project_path;
    OptText git_branch;
    OptBool is_subagent;
    std::string user_id, user_email, team_name, org_name;
    SourceWord agent_source = kClaudeCode;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(message_uuid), v(tool_use_id), v(ts), v(tool_name), v(tool_input_command);
        v(tool_input_path), v(tool_input_pattern), v(tool_input_description), v(tool_input_json);
        v(tool_result_content), v(tool_result_is_error), v(tool_result_status), v(duration_ms), v(model);
        v(project_path), v(git_branch), v(is_subagent), v(user_id), v(user_email), v(team_name), v(org_name);
        v(agent_source);
    }
};

struct SessionRow {
    static constexpr std::string_view kTable = "claude_sessions";
    static constexpr std::string_view kColumns =
        "session_id, event_type, ts, project_path, git_branch, cc_version, pid, duration_secs, message_count, "
        "tool_call_count, total_input_tokens, total_output_tokens, total_cost_usd, user_id, user_email, "
        "team_name, org_name, device_id, hostname, agent_source";
    std::string session_id, event_type;
    Timestamp ts;
    OptText project_path, git_branch, cc_version;
    OptInt pid, duration_secs, message_count, tool_call_count, total_input_tokens, total_output_tokens;
    OptDouble total_cost_usd;
    std::string user_id, user_email, team_name, org_name;
    OptText device_id, hostname;
    SourceWord agent_source = kClaudeCode;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(event_type), v(ts), v(project_path), v(git_branch), v(cc_version), v(pid);
        v(duration_secs), v(message_count), v(tool_call_count), v(total_input_tokens), v(total_output_tokens);
        v(total_cost_usd), v(user_id), v(user_email), v(team_name), v(org_name), v(device_id), v(hostname);
        v(agent_source);
    }
};

struct DebugLogRow {
    static constexpr std::string_view kTable = "claude_debug_logs";
    static constexpr std::string_view kColumns = "session_id, ts, log_level, log_message, log_component, user_id";
    std::string session_id;
    Timestamp ts;
    std::string log_level, log_message;
    OptText log_component;
    std::string user_id;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(ts), v(log_level), v(log_message), v(log_component), v(user_id);
    }
};

struct TelemetryRow {
    static constexpr std::string_view kTable = "claude_telemetry";
    static constexpr std::string_view kColumns =
        "session_id, event_name, ts, model, device_id, user_type, entrypoint, is_interactive, cc_version, "
        "platform, betas, metadata_json, user_id";
    std::string session_id, event_name;
    Timestamp ts;
    OptText model, device_id, user_type, entrypoint;
    OptBool is_interactive;
    OptText cc_version, platform, betas, metadata_json;
    std::string user_id;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(event_name), v(ts), v(model), v(device_id), v(user_type), v(entrypoint);
        v(is_interactive), v(cc_version), v(platform), v(betas), v(metadata_json), v(user_id);
    }
};

struct FileEditRow {
    static constexpr std::string_view kTable = "claude_file_edits";
    static constexpr std::string_view kColumns =
        "session_id, ts, file_path, file_hash, version, file_size_bytes, file_extension, language, lines_added, "
        "lines_removed, project_path, user_id";
    std::string session_id;
    Timestamp ts;
    std::string file_path, file_hash;
    std::int32_t version = 0;
    OptInt file_size_bytes;
    OptText file_extension, language;
    OptInt lines_added, lines_removed;
    OptText project_path;
    std::string user_id;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(ts), v(file_path), v(file_hash), v(version), v(file_size_bytes), v(file_extension);
        v(language), v(lines_added), v(lines_removed), v(project_path), v(user_id);
    }
};

struct PromptRow {
    static constexpr std::string_view kTable = "claude_prompts";
    static constexpr std::string_view kColumns =
        "ts, prompt_text, project_path, has_pasted_content, prompt_length, user_id, agent_source, session_id";
    Timestamp ts;
    std::string prompt_text;
    OptText project_path;
    OptBool has_pasted_content;
    OptInt prompt_length;
    std::string user_id;
    SourceWord agent_source = kClaudeCode;
    OptText session_id;

    template <class V>
    void visit(V& v) const {
        v(ts), v(prompt_text), v(project_path), v(has_pasted_content), v(prompt_length), v(user_id);
        v(agent_source), v(session_id);
    }
};

struct ActivityRow {
    static constexpr std::string_view kTable = "claude_activity";
    static constexpr std::string_view kColumns = "date_str, ts, message_count, session_count, tool_call_count, user_id";
    std::string date_str;
    Timestamp ts;
    std::int64_t message_count = 0, session_count = 0, tool_call_count = 0;
    std::string user_id;

    template <class V>
    void visit(V& v) const {
        v(date_str), v(ts), v(message_count), v(session_count), v(tool_call_count), v(user_id);
    }
};

struct SubagentRow {
    static constexpr std::string_view kTable = "claude_subagents";
    static constexpr std::string_view kColumns =
        "parent_session_id, agent_id, agent_type, ts, message_count, tool_call_count, total_input_tokens, "
        "total_output_tokens, total_cache_read_tokens, duration_ms, project_path, git_branch, user_id, team_name";
    std::string parent_session_id, agent_id, agent_type;
    Timestamp ts;
    OptInt message_count, tool_call_count, total_input_tokens, total_output_tokens, total_cache_read_tokens;
    OptInt duration_ms;
    std::string project_path;
    OptText git_branch;
    std::string user_id, team_name;

    template <class V>
    void visit(V& v) const {
        v(parent_session_id), v(agent_id), v(agent_type), v(ts), v(message_count), v(tool_call_count);
        v(total_input_tokens), v(total_output_tokens), v(total_cache_read_tokens), v(duration_ms);
        v(project_path), v(git_branch), v(user_id), v(team_name);
    }
};

struct TaskRow {
    static constexpr std::string_view kTable = "claude_tasks";
    static constexpr std::string_view kColumns =
        "session_id, task_id, ts, source_type, title, description, status, priority, blocks, blocked_by, "
        "project_path, user_id";
    std::string session_id, task_id;
    Timestamp ts;
    std::string source_type, title;
    OptText description, status, priority, blocks, blocked_by, project_path;
    std::string user_id;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(task_id), v(ts), v(source_type), v(title), v(description), v(status), v(priority);
        v(blocks), v(blocked_by), v(project_path), v(user_id);
    }
};

struct ApiErrorRow {
    static constexpr std::string_view kTable = "claude_api_errors";
    static constexpr std::string_view kColumns =
        "session_id, ts, message_uuid, parent_uuid, cause_code, cause_path, error_type, retry_attempt, "
        "max_retries, retry_in_ms, project_path, git_branch, cc_version, user_type, is_sidechain, is_subagent, "
        "user_id, user_email, team_name, org_name";
    std::string session_id;
    Timestamp ts;
    std::string message_uuid;
    OptText parent_uuid, cause_code, cause_path, error_type;
    OptInt retry_attempt, max_retries;
    OptDouble retry_in_ms;
    std::string project_path;
    OptText git_branch, cc_version, user_type;
    OptBool is_sidechain, is_subagent;
    std::string user_id, user_email, team_name, org_name;

    template <class V>
    void visit(V& v) const {
        v(session_id), v(ts), v(message_uuid), v(parent_uuid), v(cause_code), v(cause_path), v(error_type);
        v(retry_attempt), v(max_retries), v(retry_in_ms), v(project_path), v(git_branch), v(cc_version);
        v(user_type), v(is_sidechain), v(is_subagent), v(user_id), v(user_email), v(team_name), v(org_name);
    }
};

struct CodexUsageEventRow {
    static constexpr std::string_view kTable = "_codex_usage_events";
    static constexpr std::string_view kColumns =
        "event_key, session_id, conversation_uuid, ts, model, input_tokens, cached_input_tokens, output_tokens, "
        "reasoning_output_tokens, total_tokens, service_tier";
    std::string event_key, session_id;
    OptText conversation_uuid;
    Timestamp ts;
    std::string model;
    std::int64_t input_tokens = 0, cached_input_tokens = 0, output_tokens = 0, reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
    OptText service_tier;
    // Not a column: the key was already known to the pass, so the writer updates the tier.
    bool already_stored = false;

    template <class V>
    void visit(V& v) const {
        v(event_key), v(session_id), v(conversation_uuid), v(ts), v(model), v(input_tokens);
        v(cached_input_tokens), v(output_tokens), v(reasoning_output_tokens), v(total_tokens), v(service_tier);
    }
};

// One row of any analytics table; the alternatives are in their fixed kind order.
using ParsedRow = std::variant<ConversationRow, ToolCallRow, SessionRow, DebugLogRow, TelemetryRow, FileEditRow,
                               PromptRow, ActivityRow, SubagentRow, TaskRow, ApiErrorRow, CodexUsageEventRow>;

// Fixed values that the parsers stamp on user-scoped rows.
inline constexpr std::string_view kTeamName = "default";
inline constexpr std::string_view kOrgName = "Personal";

}  // namespace ingest
