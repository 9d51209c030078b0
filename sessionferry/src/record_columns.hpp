#pragma once
// The columns of each record kind, described once: name, member and (from the member's C++
// type) column type, in table order. The CREATE TABLE text, the batch schema, the batch
// appends, the size estimate and the full-text fields all derive from these tables.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "sessionferry/src/records.hpp"

namespace sessionferry::records {

enum class ColumnType { text, int32, int64, float64, boolean, timestamp };

template <class M>
constexpr ColumnType column_type_of() {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, OptText>)
        return ColumnType::text;
    else if constexpr (std::is_same_v<M, std::int32_t>)
        return ColumnType::int32;
    else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, OptI64>)
        return ColumnType::int64;
    else if constexpr (std::is_same_v<M, OptF64>)
        return ColumnType::float64;
    else if constexpr (std::is_same_v<M, OptBool>)
        return ColumnType::boolean;
    else {
        static_assert(std::is_same_v<M, UtcTime>, "no column type for this member type");
        return ColumnType::timestamp;
    }
}

// Full-text search covers the column (text columns only).
inline constexpr bool kSearched = true;

template <class R, class M>
struct Column {
    using Record = R;
    using Member = M;
    static constexpr ColumnType type = column_type_of<M>();

    std::string_view name;
    M R::*member;
    // Bytes a row usually holds in this text column, for sizing a batch's buffers; 0 when
    // the column has no usual size.
    std::size_t usual_bytes = 0;
    bool searched = false;
};

template <class R, class M>
constexpr Column<R, M> col(std::string_view name, M R::*member, std::size_t usual_bytes = 0, bool searched = false) {
    return {name, member, usual_bytes, searched};
}

// Specialised below for each record kind: its topic and its columns.
template <class R>
struct Table;

template <>
struct Table<ConversationRecord> {
    using R = ConversationRecord;
    static constexpr std::string_view topic = topics::conversations;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("message_uuid", &R::message_uuid, 36),
        col("parent_uuid", &R::parent_uuid, 36),
        col("ts", &R::ts),
        col("msg_type", &R::msg_type, 10),
        col("role", &R::role, 10),
        col("model", &R::model, 30),
        col("content_text", &R::content_text, 0, kSearched),
        col("content_types", &R::content_types),
        col("stop_reason", &R::stop_reason, 10),
        col("is_sidechain", &R::is_sidechain),
        col("is_subagent", &R::is_subagent),
        col("agent_id", &R::agent_id, 20),
        col("user_type", &R::user_type, 10),
        col("cc_version", &R::cc_version, 10),
        col("input_tokens", &R::input_tokens),
        col("output_tokens", &R::output_tokens),
        col("cache_write_tokens", &R::cache_write_tokens),
        col("cache_read_tokens", &R::cache_read_tokens),
        col("service_tier", &R::service_tier, 10),
        col("project_path", &R::project_path, 0, kSearched),
        col("git_branch", &R::git_branch, 20, kSearched),
        col("request_id", &R::request_id, 40),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<ToolCallRecord> {
    using R = ToolCallRecord;
    static constexpr std::string_view topic = topics::tool_calls;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("message_uuid", &R::message_uuid, 36),
        col("tool_use_id", &R::tool_use_id, 36),
        col("ts", &R::ts),
        col("tool_name", &R::tool_name, 10),
        col("tool_input_command", &R::tool_input_command, 0, kSearched),
        col("tool_input_path", &R::tool_input_path, 0, kSearched),
        col("tool_input_pattern", &R::tool_input_pattern, 0, kSearched),
        col("tool_input_description", &R::tool_input_description),
        col("tool_input_json", &R::tool_input_json),
        col("tool_result_content", &R::tool_result_content, 0, kSearched),
        col("tool_result_is_error", &R::tool_result_is_error),
        col("tool_result_status", &R::tool_result_status, 10),
        col("duration_ms", &R::duration_ms),
        col("model", &R::model, 30),
        col("project_path", &R::project_path),
        col("git_branch", &R::git_branch, 20),
        col("is_subagent", &R::is_subagent),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<SessionRecord> {
    using R = SessionRecord;
    static constexpr std::string_view topic = topics::sessions;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("event_type", &R::event_type, 10),
        col("ts", &R::ts),
        col("project_path", &R::project_path, 0, kSearched),
        col("git_branch", &R::git_branch, 20, kSearched),
        col("cc_version", &R::cc_version, 10),
        col("pid", &R::pid),
        col("duration_secs", &R::duration_secs),
        col("message_count", &R::message_count),
        col("tool_call_count", &R::tool_call_count),
        col("total_input_tokens", &R::total_input_tokens),
        col("total_output_tokens", &R::total_output_tokens),
        col("total_cost_usd", &R::total_cost_usd),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<DebugLogRecord> {
    using R = DebugLogRecord;
    static constexpr std::string_view topic = topics::debug_logs;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("ts", &R::ts),
        col("log_level", &R::log_level, 6),
        col("log_message", &R::log_message, 0, kSearched),
        col("log_component", &R::log_component, 20, kSearched),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<TelemetryRecord> {
    using R = TelemetryRecord;
    static constexpr std::string_view topic = topics::telemetry;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("event_name", &R::event_name, 30, kSearched),
        col("ts", &R::ts),
        col("model", &R::model, 30),
        col("device_id", &R::device_id, 64),
        col("user_type", &R::user_type, 10),
        col("entrypoint", &R::entrypoint, 10),
        col("is_interactive", &R::is_interactive),
        col("cc_version", &R::cc_version, 10),
        col("platform", &R::platform, 10),
        col("betas", &R::betas),
        col("metadata_json", &R::metadata_json, 0, kSearched),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<FileEditRecord> {
    using R = FileEditRecord;
    static constexpr std::string_view topic = topics::file_edits;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("ts", &R::ts),
        col("file_path", &R::file_path, 0, kSearched),
        col("file_hash", &R::file_hash, 16),
        col("version", &R::version),
        col("file_size_bytes", &R::file_size_bytes),
        col("file_extension", &R::file_extension, 5),
        col("language", &R::language, 10),
        col("lines_added", &R::lines_added),
        col("lines_removed", &R::lines_removed),
        col("project_path", &R::project_path),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<CostRecord> {
    using R = CostRecord;
    static constexpr std::string_view topic = topics::costs;
    static constexpr auto columns = std::tuple{
        col("date_str", &R::date_str, 10),
        col("ts", &R::ts),
        col("model", &R::model, 30),
        col("input_tokens", &R::input_tokens),
        col("output_tokens", &R::output_tokens),
        col("cache_read_tokens", &R::cache_read_tokens),
        col("cache_write_tokens", &R::cache_write_tokens),
        col("total_cost_usd", &R::total_cost_usd),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<PromptRecord> {
    using R = PromptRecord;
    static constexpr std::string_view topic = topics::prompts;
    static constexpr auto columns = std::tuple{
        col("ts", &R::ts),
        col("prompt_text", &R::prompt_text, 0, kSearched),
        col("project_path", &R::project_path, 0, kSearched),
        col("has_pasted_content", &R::has_pasted_content),
        col("prompt_length", &R::prompt_length),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<ActivityRecord> {
    using R = ActivityRecord;
    static constexpr std::string_view topic = topics::activity;
    static constexpr auto columns = std::tuple{
        col("date_str", &R::date_str, 10),           col("ts", &R::ts),
        col("message_count", &R::message_count),     col("session_count", &R::session_count),
        col("tool_call_count", &R::tool_call_count), col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<SubagentRecord> {
    using R = SubagentRecord;
    static constexpr std::string_view topic = topics::subagents;
    static constexpr auto columns = std::tuple{
        col("parent_session_id", &R::parent_session_id, 36),
        col("agent_id", &R::agent_id, 20),
        col("agent_type", &R::agent_type, 20, kSearched),
        col("ts", &R::ts),
        col("message_count", &R::message_count),
        col("tool_call_count", &R::tool_call_count),
        col("total_input_tokens", &R::total_input_tokens),
        col("total_output_tokens", &R::total_output_tokens),
        col("total_cache_read_tokens", &R::total_cache_read_tokens),
        col("duration_ms", &R::duration_ms),
        col("project_path", &R::project_path, 0, kSearched),
        col("git_branch", &R::git_branch, 20),
        col("user_id", &R::user_id, 30),
    };
};

template <>
struct Table<TaskRecord> {
    using R = TaskRecord;
    static constexpr std::string_view topic = topics::tasks;
    static constexpr auto columns = std::tuple{
        col("session_id", &R::session_id, 36),
        col("task_id", &R::task_id, 36),
        col("ts", &R::ts),
        col("source_type", &R::source_type, 5),
        col("title", &R::title, 0, kSearched),
        col("description", &R::description, 0, kSearched),
        col("status", &R::status, 12),
        col("priority", &R::priority, 8),
        col("blocks", &R::blocks),
        col("blocked_by", &R::blocked_by),
        col("project_path", &R::project_path),
        col("user_id", &R::user_id, 30),
    };
};

// Calls `f(column)` for every column of R, in table order.
template <class R, class F>
constexpr void for_each_column(F&& f) {
    std::apply([&](const auto&... c) { (f(c), ...); }, Table<R>::columns);
}

// Calls `f(type_identity<R>)` for every record kind, in the order of ParsedRecord's variants.
template <class F>
constexpr void for_each_kind(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::type_identity<std::variant_alternative_t<I, ParsedRecord::Value>>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<ParsedRecord::Value>>{});
}

}  // namespace sessionferry::records
