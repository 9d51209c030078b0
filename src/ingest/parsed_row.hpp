/*
 * Ties C++ row structs to their database tables at compile time: each struct names its table, and
 * a constexpr array pairs the column names, engine types and flags with pointers to the fields
 * that fill them. Generic code walks that array to visit values or to list names, and both walks
 * skip the columns without a field, so values and names line up. ParsedRow joins the structs in
 * one variant whose order is the kind number. A static assertion over its alternatives rejects a
 * column whose type does not fit its field. A new record needs a struct, a specialised array and a
 * place in the variant.
 */
#pragma once
// Rows produced by the log parsers, one record type per analytics table. Each record is
// described once, by its column table (`record_columns<Row>`): the DDL, the staging tables, the
// field visit and the appends all derive from it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
    // A view, so copying a row does not copy the word; the text must outlive the row, as the
    // literals below do. The wrapper gives the word a type of its own, which lets ColumnMember and
    // a field visitor tell it from owned text.
    std::string_view text;
};
// The same word stands, quoted, as the SQL default in agent_source_column. Change both together,
// or rows filled by the default will differ from rows written from here.
inline constexpr SourceWord kClaudeCode{"claude_code"};
inline constexpr SourceWord kCodex{"codex"};

// A plain field has a value even when nobody sets it (empty text, zero or 1970), while an optional
// one can stay unset. Changing a field from one to the other therefore changes whether a missing
// source value can still be recognised. The order of the fields has no effect on visit_fields,
// which follows the column table.
struct ConversationRow {
    static constexpr std::string_view kTable = "claude_conversations";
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
    // A row keeps this word unless it is assigned another one, so code that builds rows for a
    // different agent has to set it.
    SourceWord agent_source = kClaudeCode;
    OptInt reasoning_output_tokens;
    OptText reasoning_effort;
};

// Holds a call and its result in one row. The result fields and the duration are optional, so a
// call whose result is not known can still be represented.
struct ToolCallRow {
    static constexpr std::string_view kTable = "claude_tool_calls";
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
};

// The table has two columns more than this struct; see the unfilled entries in its column table.
// The counters are optional, which keeps an unknown count apart from a count of zero.
struct SessionRow {
    static constexpr std::string_view kTable = "claude_sessions";
    std::string session_id, event_type;
    Timestamp ts;
    OptText project_path, git_branch, cc_version;
    OptInt pid, duration_secs, message_count, tool_call_count, total_input_tokens, total_output_tokens;
    OptDouble total_cost_usd;
    std::string user_id, user_email, team_name, org_name;
    OptText device_id, hostname;
    SourceWord agent_source = kClaudeCode;
};

// The component is the one part that can be absent. There is no agent_source, so a row does not
// itself say which agent it belongs to.
struct DebugLogRow {
    static constexpr std::string_view kTable = "claude_debug_logs";
    std::string session_id;
    Timestamp ts;
    std::string log_level, log_message;
    OptText log_component;
    std::string user_id;
};

// The model, device and platform details are optional, while the session and event name are plain
// text and so cannot be marked as missing.
struct TelemetryRow {
    static constexpr std::string_view kTable = "claude_telemetry";
    std::string session_id, event_name;
    Timestamp ts;
    OptText model, device_id, user_type, entrypoint;
    OptBool is_interactive;
    OptText cc_version, platform, betas, metadata_json;
    std::string user_id;
};

struct FileEditRow {
    static constexpr std::string_view kTable = "claude_file_edits";
    std::string session_id;
    Timestamp ts;
    std::string file_path, file_hash;
    // The one 32-bit field among the records. Its column has to be kInteger, since member_fits
    // accepts no other type for it.
    std::int32_t version = 0;
    OptInt file_size_bytes;
    OptText file_extension, language;
    OptInt lines_added, lines_removed;
    OptText project_path;
    std::string user_id;
    // The edit call of a transcript that made the row; none for a file-history snapshot.
    OptText tool_use_id;
};

// The session is optional here, unlike in the conversation and tool call records, so code that
// joins prompts to sessions must expect rows without one.
struct PromptRow {
    static constexpr std::string_view kTable = "claude_prompts";
    Timestamp ts;
    std::string prompt_text;
    OptText project_path;
    OptBool has_pasted_content;
    OptInt prompt_length;
    std::string user_id;
    SourceWord agent_source = kClaudeCode;
    OptText session_id;
};

// The counts are plain integers starting at zero, so a count that is never set is
// indistinguishable from a real zero.
struct ActivityRow {
    static constexpr std::string_view kTable = "claude_activity";
    std::string date_str;
    Timestamp ts;
    std::int64_t message_count = 0, session_count = 0, tool_call_count = 0;
    std::string user_id;
};

// Two identifiers tie the row together: the session that is the parent, and the agent itself. The
// totals are optional, so unknown usage need not be stored as zero.
struct SubagentRow {
    static constexpr std::string_view kTable = "claude_subagents";
    std::string parent_session_id, agent_id, agent_type;
    Timestamp ts;
    OptInt message_count, tool_call_count, total_input_tokens, total_output_tokens, total_cache_read_tokens;
    OptInt duration_ms;
    std::string project_path;
    OptText git_branch;
    std::string user_id, team_name;
};

// blocks and blocked_by are single texts, not lists, so several task ids have to be put into one
// string before they reach this record.
struct TaskRow {
    static constexpr std::string_view kTable = "claude_tasks";
    std::string session_id, task_id;
    Timestamp ts;
    std::string source_type, title;
    OptText description, status, priority, blocks, blocked_by, project_path;
    std::string user_id;
};

// The retry delay is a double and keeps fractions of a millisecond, unlike the integer duration_ms
// fields of other records.
struct ApiErrorRow {
    static constexpr std::string_view kTable = "claude_api_errors";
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
};

// event_key is the table's primary key, so two rows with the same key cannot both be stored.
struct CodexUsageEventRow {
    static constexpr std::string_view kTable = "_codex_usage_events";
    std::string event_key, session_id;
    OptText conversation_uuid;
    Timestamp ts;
    std::string model;
    // Plain integers rather than OptInt, to agree with the kNotNull flags of their columns: a
    // count that is not set is written as 0, not NULL.
    std::int64_t input_tokens = 0, cached_input_tokens = 0, output_tokens = 0, reasoning_output_tokens = 0;
    std::int64_t total_tokens = 0;
    OptText service_tier;
    // Not a column: the key was already known to the pass, so the writer updates the tier.
    bool already_stored = false;
};

// The engine types of the columns.
enum ColumnType { kVarchar, kBigInt, kInteger, kDouble, kBoolean, kTimestampTz };

// Separate bits in one unsigned value, so a column can carry several: kNotNull | kAddedLater is 5.
// Test them with a mask rather than by equality.
enum ColumnFlags : unsigned {
    kNullable = 0,
    kNotNull = 1,
    // A primary key already excludes NULL in SQL, so event_key carries this bit without kNotNull.
    kPrimaryKey = 2,
    // Added to the table after its first release: older databases get it by ALTER TABLE.
    kAddedLater = 4,
};

// The record field that fills a column; none for columns that only later passes fill.
template <class Row>
using ColumnMember =
    std::variant<std::monostate, std::string Row::*, OptText Row::*, SourceWord Row::*, std::int64_t Row::*,
                 std::int32_t Row::*, OptInt Row::*, OptDouble Row::*, OptBool Row::*, Timestamp Row::*>;

// A template because a member pointer's type includes its class. The name and the default are
// views, so they need text that lives as long as the constant, such as a literal.
template <class Row>
struct Column {
    std::string_view name;
    ColumnType type;
    // The alternative held here records the field's C++ type. member_fits reads it as an index,
    // and 0 means that no field fills the column.
    ColumnMember<Row> member;
    unsigned flags = kNullable;
    // SQL text rather than a plain value, so a string default must bring its own quotes.
    std::string_view default_sql = {};
};

// Row and Field are deduced from the member pointer, whose type then selects the matching
// ColumnMember alternative. A field of a type without an alternative does not compile.
template <class Row, class Field>
constexpr Column<Row> col(std::string_view name, ColumnType type, Field Row::*member, unsigned flags = kNullable,
                          std::string_view default_sql = {}) {
    return {name, type, member, flags, default_sql};
}
// Row has no argument to be deduced from, so callers must name it. The column is left nullable
// because an append of the record supplies no value for it.
template <class Row>
constexpr Column<Row> unfilled(std::string_view name, ColumnType type) {
    return {name, type, std::monostate{}, kNullable, {}};
}

// Specialised below for every record, in table column order.
template <class Row>
inline constexpr int record_columns = 0;

// Shared so that the type, flag and default stay the same in every table with this column; Row
// must have an agent_source field. When ALTER TABLE adds a column with a default, existing rows
// take that default too.
template <class Row>
constexpr Column<Row> agent_source_column() {
    return col("agent_source", kVarchar, &Row::agent_source, kAddedLater, "'claude_code'");
}

// Columns flagged kAddedLater stand last because ALTER TABLE appends at the end; one placed in the
// middle would leave new and upgraded databases with different column orders. std::array deduces a
// single element type, so an entry that points into another record does not compile. A mix-up
// between two fields of the same type, such as input_tokens and output_tokens, does compile, so
// compare name and field when editing.
template <>
inline constexpr auto record_columns<ConversationRow> = std::array{
    col("session_id", kVarchar, &ConversationRow::session_id, kNotNull),
    col("message_uuid", kVarchar, &ConversationRow::message_uuid),
    col("parent_uuid", kVarchar, &ConversationRow::parent_uuid),
    col("ts", kTimestampTz, &ConversationRow::ts, kNotNull),
    col("msg_type", kVarchar, &ConversationRow::msg_type),
    col("role", kVarchar, &ConversationRow::role),
    col("model", kVarchar, &ConversationRow::model),
    col("content_text", kVarchar, &ConversationRow::content_text),
    col("content_types", kVarchar, &ConversationRow::content_types),
    col("stop_reason", kVarchar, &ConversationRow::stop_reason),
    col("is_sidechain", kBoolean, &ConversationRow::is_sidechain),
    col("is_subagent", kBoolean, &ConversationRow::is_subagent),
    col("agent_id", kVarchar, &ConversationRow::agent_id),
    col("user_type", kVarchar, &ConversationRow::user_type),
    col("cc_version", kVarchar, &ConversationRow::cc_version),
    col("input_tokens", kBigInt, &ConversationRow::input_tokens),
    col("output_tokens", kBigInt, &ConversationRow::output_tokens),
    col("cache_write_tokens", kBigInt, &ConversationRow::cache_write_tokens),
    col("cache_read_tokens", kBigInt, &ConversationRow::cache_read_tokens),
    col("service_tier", kVarchar, &ConversationRow::service_tier),
    col("project_path", kVarchar, &ConversationRow::project_path),
    col("git_branch", kVarchar, &ConversationRow::git_branch),
    col("request_id", kVarchar, &ConversationRow::request_id),
    col("user_id", kVarchar, &ConversationRow::user_id),
    col("user_email", kVarchar, &ConversationRow::user_email),
    col("team_name", kVarchar, &ConversationRow::team_name),
    col("org_name", kVarchar, &ConversationRow::org_name),
    col("prompt_id", kVarchar, &ConversationRow::prompt_id),
    col("speed", kVarchar, &ConversationRow::speed),
    col("inference_geo", kVarchar, &ConversationRow::inference_geo),
    col("cache_5m_input_tokens", kBigInt, &ConversationRow::cache_5m_input_tokens),
    col("cache_1h_input_tokens", kBigInt, &ConversationRow::cache_1h_input_tokens),
    col("web_search_requests", kBigInt, &ConversationRow::web_search_requests),
    col("web_fetch_requests", kBigInt, &ConversationRow::web_fetch_requests),
    agent_source_column<ConversationRow>(),
    col("reasoning_output_tokens", kBigInt, &ConversationRow::reasoning_output_tokens, kAddedLater),
    col("reasoning_effort", kVarchar, &ConversationRow::reasoning_effort, kAddedLater),
};

// The result and duration columns carry no kNotNull, matching their optional fields. A field added
// to the struct but not listed here is silently left out of visit_fields and column_list.
template <>
inline constexpr auto record_columns<ToolCallRow> = std::array{
    col("session_id", kVarchar, &ToolCallRow::session_id, kNotNull),
    col("message_uuid", kVarchar, &ToolCallRow::message_uuid),
    col("tool_use_id", kVarchar, &ToolCallRow::tool_use_id),
    col("ts", kTimestampTz, &ToolCallRow::ts, kNotNull),
    col("tool_name", kVarchar, &ToolCallRow::tool_name),
    col("tool_input_command", kVarchar, &ToolCallRow::tool_input_command),
    col("tool_input_path", kVarchar, &ToolCallRow::tool_input_path),
    col("tool_input_pattern", kVarchar, &ToolCallRow::tool_input_pattern),
    col("tool_input_description", kVarchar, &ToolCallRow::tool_input_description),
    col("tool_input_json", kVarchar, &ToolCallRow::tool_input_json),
    col("tool_result_content", kVarchar, &ToolCallRow::tool_result_content),
    col("tool_result_is_error", kBoolean, &ToolCallRow::tool_result_is_error),
    col("tool_result_status", kVarchar, &ToolCallRow::tool_result_status),
    col("duration_ms", kBigInt, &ToolCallRow::duration_ms),
    col("model", kVarchar, &ToolCallRow::model),
    col("project_path", kVarchar, &ToolCallRow::project_path),
    col("git_branch", kVarchar, &ToolCallRow::git_branch),
    col("is_subagent", kBoolean, &ToolCallRow::is_subagent),
    col("user_id", kVarchar, &ToolCallRow::user_id),
    col("user_email", kVarchar, &ToolCallRow::user_email),
    col("team_name", kVarchar, &ToolCallRow::team_name),
    col("org_name", kVarchar, &ToolCallRow::org_name),
    agent_source_column<ToolCallRow>(),
};

// The two unfilled entries keep their place in the table's order but yield no value: 22 columns
// give 20 visited fields. An append must therefore name its columns with column_list, or otherwise
// allow for the gap before agent_source.
template <>
inline constexpr auto record_columns<SessionRow> = std::array{
    col("session_id", kVarchar, &SessionRow::session_id, kNotNull),
    col("event_type", kVarchar, &SessionRow::event_type),
    col("ts", kTimestampTz, &SessionRow::ts, kNotNull),
    col("project_path", kVarchar, &SessionRow::project_path),
    col("git_branch", kVarchar, &SessionRow::git_branch),
    col("cc_version", kVarchar, &SessionRow::cc_version),
    col("pid", kBigInt, &SessionRow::pid),
    col("duration_secs", kBigInt, &SessionRow::duration_secs),
    col("message_count", kBigInt, &SessionRow::message_count),
    col("tool_call_count", kBigInt, &SessionRow::tool_call_count),
    col("total_input_tokens", kBigInt, &SessionRow::total_input_tokens),
    col("total_output_tokens", kBigInt, &SessionRow::total_output_tokens),
    col("total_cost_usd", kDouble, &SessionRow::total_cost_usd),
    col("user_id", kVarchar, &SessionRow::user_id),
    col("user_email", kVarchar, &SessionRow::user_email),
    col("team_name", kVarchar, &SessionRow::team_name),
    col("org_name", kVarchar, &SessionRow::org_name),
    col("device_id", kVarchar, &SessionRow::device_id),
    col("hostname", kVarchar, &SessionRow::hostname),
    // Set by the enrichment pass.
    unfilled<SessionRow>("first_activity_ts", kTimestampTz),
    unfilled<SessionRow>("last_activity_ts", kTimestampTz),
    agent_source_column<SessionRow>(),
};

// session_id and ts are required, while the other columns accept NULL even where the record's
// field is plain text.
template <>
inline constexpr auto record_columns<DebugLogRow> = std::array{
    col("session_id", kVarchar, &DebugLogRow::session_id, kNotNull),
    col("ts", kTimestampTz, &DebugLogRow::ts, kNotNull),
    col("log_level", kVarchar, &DebugLogRow::log_level),
    col("log_message", kVarchar, &DebugLogRow::log_message),
    col("log_component", kVarchar, &DebugLogRow::log_component),
    col("user_id", kVarchar, &DebugLogRow::user_id),
};

// Only ts is required here. session_id carries no kNotNull, unlike in the debug log table, so
// queries should not count on the schema to exclude NULL.
template <>
inline constexpr auto record_columns<TelemetryRow> = std::array{
    col("session_id", kVarchar, &TelemetryRow::session_id),
    col("event_name", kVarchar, &TelemetryRow::event_name),
    col("ts", kTimestampTz, &TelemetryRow::ts, kNotNull),
    col("model", kVarchar, &TelemetryRow::model),
    col("device_id", kVarchar, &TelemetryRow::device_id),
    col("user_type", kVarchar, &TelemetryRow::user_type),
    col("entrypoint", kVarchar, &TelemetryRow::entrypoint),
    col("is_interactive", kBoolean, &TelemetryRow::is_interactive),
    col("cc_version", kVarchar, &TelemetryRow::cc_version),
    col("platform", kVarchar, &TelemetryRow::platform),
    col("betas", kVarchar, &TelemetryRow::betas),
    col("metadata_json", kVarchar, &TelemetryRow::metadata_json),
    col("user_id", kVarchar, &TelemetryRow::user_id),
};

// tool_use_id stays nullable because a snapshot has none and rows stored before the column existed
// have no value for it.
template <>
inline constexpr auto record_columns<FileEditRow> = std::array{
    col("session_id", kVarchar, &FileEditRow::session_id, kNotNull),
    col("ts", kTimestampTz, &FileEditRow::ts, kNotNull),
    col("file_path", kVarchar, &FileEditRow::file_path),
    col("file_hash", kVarchar, &FileEditRow::file_hash),
    col("version", kInteger, &FileEditRow::version),
    col("file_size_bytes", kBigInt, &FileEditRow::file_size_bytes),
    col("file_extension", kVarchar, &FileEditRow::file_extension),
    col("language", kVarchar, &FileEditRow::language),
    col("lines_added", kBigInt, &FileEditRow::lines_added),
    col("lines_removed", kBigInt, &FileEditRow::lines_removed),
    col("project_path", kVarchar, &FileEditRow::project_path),
    col("user_id", kVarchar, &FileEditRow::user_id),
    col("tool_use_id", kVarchar, &FileEditRow::tool_use_id, kAddedLater),
};

// session_id comes after agent_source, away from the other identifying columns, because both were
// added later and new columns go at the end.
template <>
inline constexpr auto record_columns<PromptRow> = std::array{
    col("ts", kTimestampTz, &PromptRow::ts, kNotNull),
    col("prompt_text", kVarchar, &PromptRow::prompt_text),
    col("project_path", kVarchar, &PromptRow::project_path),
    col("has_pasted_content", kBoolean, &PromptRow::has_pasted_content),
    col("prompt_length", kBigInt, &PromptRow::prompt_length),
    col("user_id", kVarchar, &PromptRow::user_id),
    agent_source_column<PromptRow>(),
    col("session_id", kVarchar, &PromptRow::session_id, kAddedLater),
};

// The day is stored as text beside the timestamp, and both are required. The counts may be NULL in
// the schema although this record always supplies a number.
template <>
inline constexpr auto record_columns<ActivityRow> = std::array{
    col("date_str", kVarchar, &ActivityRow::date_str, kNotNull),
    col("ts", kTimestampTz, &ActivityRow::ts, kNotNull),
    col("message_count", kBigInt, &ActivityRow::message_count),
    col("session_count", kBigInt, &ActivityRow::session_count),
    col("tool_call_count", kBigInt, &ActivityRow::tool_call_count),
    col("user_id", kVarchar, &ActivityRow::user_id),
};

// The parent session is the required identifier; agent_id is nullable in the schema, so it is not
// a declared key.
template <>
inline constexpr auto record_columns<SubagentRow> = std::array{
    col("parent_session_id", kVarchar, &SubagentRow::parent_session_id, kNotNull),
    col("agent_id", kVarchar, &SubagentRow::agent_id),
    col("agent_type", kVarchar, &SubagentRow::agent_type),
    col("ts", kTimestampTz, &SubagentRow::ts, kNotNull),
    col("message_count", kBigInt, &SubagentRow::message_count),
    col("tool_call_count", kBigInt, &SubagentRow::tool_call_count),
    col("total_input_tokens", kBigInt, &SubagentRow::total_input_tokens),
    col("total_output_tokens", kBigInt, &SubagentRow::total_output_tokens),
    col("total_cache_read_tokens", kBigInt, &SubagentRow::total_cache_read_tokens),
    col("duration_ms", kBigInt, &SubagentRow::duration_ms),
    col("project_path", kVarchar, &SubagentRow::project_path),
    col("git_branch", kVarchar, &SubagentRow::git_branch),
    col("user_id", kVarchar, &SubagentRow::user_id),
    col("team_name", kVarchar, &SubagentRow::team_name),
};

// No column here is declared unique, so the schema itself does not stop the same task from being
// stored twice.
template <>
inline constexpr auto record_columns<TaskRow> = std::array{
    col("session_id", kVarchar, &TaskRow::session_id, kNotNull),
    col("task_id", kVarchar, &TaskRow::task_id),
    col("ts", kTimestampTz, &TaskRow::ts, kNotNull),
    col("source_type", kVarchar, &TaskRow::source_type),
    col("title", kVarchar, &TaskRow::title),
    col("description", kVarchar, &TaskRow::description),
    col("status", kVarchar, &TaskRow::status),
    col("priority", kVarchar, &TaskRow::priority),
    col("blocks", kVarchar, &TaskRow::blocks),
    col("blocked_by", kVarchar, &TaskRow::blocked_by),
    col("project_path", kVarchar, &TaskRow::project_path),
    col("user_id", kVarchar, &TaskRow::user_id),
};

// retry_in_ms is kDouble to match its OptDouble field, while the two attempt counters are OptInt
// and need kBigInt.
template <>
inline constexpr auto record_columns<ApiErrorRow> = std::array{
    col("session_id", kVarchar, &ApiErrorRow::session_id, kNotNull),
    col("ts", kTimestampTz, &ApiErrorRow::ts, kNotNull),
    col("message_uuid", kVarchar, &ApiErrorRow::message_uuid),
    col("parent_uuid", kVarchar, &ApiErrorRow::parent_uuid),
    col("cause_code", kVarchar, &ApiErrorRow::cause_code),
    col("cause_path", kVarchar, &ApiErrorRow::cause_path),
    col("error_type", kVarchar, &ApiErrorRow::error_type),
    col("retry_attempt", kBigInt, &ApiErrorRow::retry_attempt),
    col("max_retries", kBigInt, &ApiErrorRow::max_retries),
    col("retry_in_ms", kDouble, &ApiErrorRow::retry_in_ms),
    col("project_path", kVarchar, &ApiErrorRow::project_path),
    col("git_branch", kVarchar, &ApiErrorRow::git_branch),
    col("cc_version", kVarchar, &ApiErrorRow::cc_version),
    col("user_type", kVarchar, &ApiErrorRow::user_type),
    col("is_sidechain", kBoolean, &ApiErrorRow::is_sidechain),
    col("is_subagent", kBoolean, &ApiErrorRow::is_subagent),
    col("user_id", kVarchar, &ApiErrorRow::user_id),
    col("user_email", kVarchar, &ApiErrorRow::user_email),
    col("team_name", kVarchar, &ApiErrorRow::team_name),
    col("org_name", kVarchar, &ApiErrorRow::org_name),
};

// already_stored has no entry, so it never reaches visit_fields or column_list. It could not be
// listed by mistake either, as ColumnMember has no alternative for a plain bool.
template <>
inline constexpr auto record_columns<CodexUsageEventRow> = std::array{
    col("event_key", kVarchar, &CodexUsageEventRow::event_key, kPrimaryKey),
    col("session_id", kVarchar, &CodexUsageEventRow::session_id, kNotNull),
    col("conversation_uuid", kVarchar, &CodexUsageEventRow::conversation_uuid),
    col("ts", kTimestampTz, &CodexUsageEventRow::ts, kNotNull),
    col("model", kVarchar, &CodexUsageEventRow::model, kNotNull),
    col("input_tokens", kBigInt, &CodexUsageEventRow::input_tokens, kNotNull),
    col("cached_input_tokens", kBigInt, &CodexUsageEventRow::cached_input_tokens, kNotNull),
    col("output_tokens", kBigInt, &CodexUsageEventRow::output_tokens, kNotNull),
    col("reasoning_output_tokens", kBigInt, &CodexUsageEventRow::reasoning_output_tokens, kNotNull),
    col("total_tokens", kBigInt, &CodexUsageEventRow::total_tokens, kNotNull),
    col("service_tier", kVarchar, &CodexUsageEventRow::service_tier),
};

namespace detail {
// The engine type that a field's C++ type is written as.
template <class Row>
constexpr bool member_fits(const Column<Row>& c) {
    // The case numbers are positions in ColumnMember. Inserting or moving an alternative there
    // shifts them, so this switch has to change with it.
    switch (c.member.index()) {
        case 0:
            // Without a field nothing is written, so every engine type is acceptable.
            return true;
        case 1:
        case 2:
        case 3:
            // Owned text, optional text and SourceWord all go into text columns.
            return c.type == kVarchar;
        case 4:
        case 6:
            // An int64 field needs kBigInt whether it is plain or optional; being optional affects
            // NULL, not the engine type.
            return c.type == kBigInt;
        case 5:
            return c.type == kInteger;
        case 7:
            return c.type == kDouble;
        case 8:
            return c.type == kBoolean;
        // Today this is index 9, Timestamp. An alternative appended to ColumnMember without a case
        // of its own would land here and be accepted only as kTimestampTz.
        default:
            return c.type == kTimestampTz;
    }
}
template <class Row>
constexpr bool columns_fit() {
    // For a record without a specialised array, record_columns is the int 0, and looping over an
    // int does not compile. A forgotten column table is thus caught at build time.
    for (const auto& c : record_columns<Row>)
        if (!member_fits(c)) return false;
    return true;
}
}  // namespace detail

// Hands every filled column's field to `v`, in column order.
template <class Row, class V>
void visit_fields(const Row& row, V& v) {
    // The columns are walked in the same order and with the same skips as in column_list, so the
    // nth value belongs to the nth name. `v` is one object passed by reference, so it can keep a
    // position between calls.
    for (const auto& c : record_columns<Row>)
        std::visit(
            [&](auto member) {
                // The test has to be `if constexpr`, as `row.*member` does not compile for
                // std::monostate. std::visit instantiates this lambda for every alternative, so
                // `v` must accept all nine field types, even those that Row does not use.
                if constexpr (!std::is_same_v<decltype(member), std::monostate>) v(row.*member);
            },
            c.member);
}

// The filled columns of a record as "a, b, c", each after `alias` and a dot when one is given.
template <class Row>
std::string column_list(std::string_view alias = {}) {
    // For example, column_list<DebugLogRow>("s") gives "s.session_id, s.ts, s.log_level,
    // s.log_message, s.log_component, s.user_id".
    std::string out;
    for (const auto& c : record_columns<Row>) {
        // Must skip exactly what visit_fields skips. For SessionRow this drops first_activity_ts
        // and last_activity_ts, so hostname is followed directly by agent_source.
        if (c.member.index() == 0) continue;
        if (!out.empty()) out.append(", ");
        if (!alias.empty()) out.append(alias).append(".");
        // Names are added without quotes, so a column name has to be valid as a bare SQL
        // identifier.
        out.append(c.name);
    }
    return out;
}

// One row of any analytics table; the alternatives are in their fixed kind order.
using ParsedRow = std::variant<ConversationRow, ToolCallRow, SessionRow, DebugLogRow, TelemetryRow, FileEditRow,
                               PromptRow, ActivityRow, SubagentRow, TaskRow, ApiErrorRow, CodexUsageEventRow>;

// The pointer serves only to deduce the record types from the variant. It is never dereferenced,
// which is why the assertion below can pass a null one.
template <class... Rows>
constexpr bool all_columns_fit(std::variant<Rows...>*) {
    return (detail::columns_fit<Rows>() && ...);
}
// Declaring version as kBigInt, for instance, would stop the build here: its int32 field is index
// 5, which requires kInteger.
static_assert(all_columns_fit(static_cast<ParsedRow*>(nullptr)), "a column's type does not fit its field");

// Calls f(std::type_identity<Row>{}) for every record, in kind order.
template <class F>
void for_each_record(F&& f) {
    // The indices run from 0 to 11, and a comma fold evaluates left to right, so `f` sees
    // ConversationRow first and CodexUsageEventRow last. It receives a type tag, not a row, so
    // nothing is constructed. The same `f` is called each time and can count kinds as it goes.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::type_identity<std::variant_alternative_t<I, ParsedRow>>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<ParsedRow>>{});
}

// Fixed values that the parsers stamp on user-scoped rows.
inline constexpr std::string_view kTeamName = "default";
// Not every record has a place for both words: SubagentRow has a team_name but no org_name, and
// DebugLogRow has neither.
inline constexpr std::string_view kOrgName = "Personal";

}  // namespace ingest
