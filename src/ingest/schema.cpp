#include "src/ingest/schema.hpp"

#include <array>

#include "src/ingest/statement_runner.hpp"

namespace ingest::schema {
namespace {

constexpr std::array<std::string_view, 23> kStatements = {
    "CREATE TABLE IF NOT EXISTS _file_registry (file_path VARCHAR PRIMARY KEY, file_size BIGINT, "
    "last_modified TIMESTAMPTZ, byte_offset BIGINT DEFAULT 0, processed_at TIMESTAMPTZ DEFAULT current_timestamp, "
    "head_fp VARCHAR)",

    "CREATE TABLE IF NOT EXISTS _ingest_meta (key VARCHAR PRIMARY KEY, value VARCHAR NOT NULL, "
    "updated_at TIMESTAMPTZ DEFAULT current_timestamp)",

    "CREATE TABLE IF NOT EXISTS _codex_usage_events (event_key VARCHAR PRIMARY KEY, session_id VARCHAR NOT NULL, "
    "conversation_uuid VARCHAR, ts TIMESTAMPTZ NOT NULL, model VARCHAR NOT NULL, input_tokens BIGINT NOT NULL, "
    "cached_input_tokens BIGINT NOT NULL, output_tokens BIGINT NOT NULL, reasoning_output_tokens BIGINT NOT NULL, "
    "total_tokens BIGINT NOT NULL, service_tier VARCHAR)",

    "ALTER TABLE _file_registry ADD COLUMN IF NOT EXISTS head_fp VARCHAR",

    "CREATE TABLE IF NOT EXISTS _row_archive (archived_at TIMESTAMPTZ NOT NULL, source_table VARCHAR NOT NULL, "
    "reason VARCHAR, row_json VARCHAR NOT NULL)",

    "CREATE TABLE IF NOT EXISTS claude_conversations (session_id VARCHAR NOT NULL, message_uuid VARCHAR, "
    "parent_uuid VARCHAR, ts TIMESTAMPTZ NOT NULL, msg_type VARCHAR, role VARCHAR, model VARCHAR, "
    "content_text VARCHAR, content_types VARCHAR, stop_reason VARCHAR, is_sidechain BOOLEAN, is_subagent BOOLEAN, "
    "agent_id VARCHAR, user_type VARCHAR, cc_version VARCHAR, input_tokens BIGINT, output_tokens BIGINT, "
    "cache_write_tokens BIGINT, cache_read_tokens BIGINT, service_tier VARCHAR, project_path VARCHAR, "
    "git_branch VARCHAR, request_id VARCHAR, user_id VARCHAR, user_email VARCHAR, team_name VARCHAR, "
    "org_name VARCHAR, prompt_id VARCHAR, speed VARCHAR, inference_geo VARCHAR, cache_5m_input_tokens BIGINT, "
    "cache_1h_input_tokens BIGINT, web_search_requests BIGINT, web_fetch_requests BIGINT, "
    "agent_source VARCHAR DEFAULT 'claude_code', reasoning_output_tokens BIGINT, reasoning_effort VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_tool_calls (session_id VARCHAR NOT NULL, message_uuid VARCHAR, "
    "tool_use_id VARCHAR, ts TIMESTAMPTZ NOT NULL, tool_name VARCHAR, tool_input_command VARCHAR, "
    "tool_input_path VARCHAR, tool_input_pattern VARCHAR, tool_input_description VARCHAR, tool_input_json VARCHAR, "
    "tool_result_content VARCHAR, tool_result_is_error BOOLEAN, tool_result_status VARCHAR, duration_ms BIGINT, "
    "model VARCHAR, project_path VARCHAR, git_branch VARCHAR, is_subagent BOOLEAN, user_id VARCHAR, "
    "user_email VARCHAR, team_name VARCHAR, org_name VARCHAR, agent_source VARCHAR DEFAULT 'claude_code')",

    "CREATE TABLE IF NOT EXISTS claude_api_errors (session_id VARCHAR NOT NULL, ts TIMESTAMPTZ NOT NULL, "
    "message_uuid VARCHAR, parent_uuid VARCHAR, cause_code VARCHAR, cause_path VARCHAR, error_type VARCHAR, "
    "retry_attempt BIGINT, max_retries BIGINT, retry_in_ms DOUBLE, project_path VARCHAR, git_branch VARCHAR, "
    "cc_version VARCHAR, user_type VARCHAR, is_sidechain BOOLEAN, is_subagent BOOLEAN, user_id VARCHAR, "
    "user_email VARCHAR, team_name VARCHAR, org_name VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_sessions (session_id VARCHAR NOT NULL, event_type VARCHAR, "
    "ts TIMESTAMPTZ NOT NULL, project_path VARCHAR, git_branch VARCHAR, cc_version VARCHAR, pid BIGINT, "
    "duration_secs BIGINT, message_count BIGINT, tool_call_count BIGINT, total_input_tokens BIGINT, "
    "total_output_tokens BIGINT, total_cost_usd DOUBLE, user_id VARCHAR, user_email VARCHAR, team_name VARCHAR, "
    "org_name VARCHAR, device_id VARCHAR, hostname VARCHAR, first_activity_ts TIMESTAMPTZ, "
    "last_activity_ts TIMESTAMPTZ, agent_source VARCHAR DEFAULT 'claude_code')",

    "CREATE TABLE IF NOT EXISTS claude_file_edits (session_id VARCHAR NOT NULL, ts TIMESTAMPTZ NOT NULL, "
    "file_path VARCHAR, file_hash VARCHAR, version INTEGER, file_size_bytes BIGINT, file_extension VARCHAR, "
    "language VARCHAR, lines_added BIGINT, lines_removed BIGINT, project_path VARCHAR, user_id VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_subagents (parent_session_id VARCHAR NOT NULL, agent_id VARCHAR, "
    "agent_type VARCHAR, ts TIMESTAMPTZ NOT NULL, message_count BIGINT, tool_call_count BIGINT, "
    "total_input_tokens BIGINT, total_output_tokens BIGINT, total_cache_read_tokens BIGINT, duration_ms BIGINT, "
    "project_path VARCHAR, git_branch VARCHAR, user_id VARCHAR, team_name VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_telemetry (session_id VARCHAR, event_name VARCHAR, ts TIMESTAMPTZ NOT NULL, "
    "model VARCHAR, device_id VARCHAR, user_type VARCHAR, entrypoint VARCHAR, is_interactive BOOLEAN, "
    "cc_version VARCHAR, platform VARCHAR, betas VARCHAR, metadata_json VARCHAR, user_id VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_debug_logs (session_id VARCHAR NOT NULL, ts TIMESTAMPTZ NOT NULL, "
    "log_level VARCHAR, log_message VARCHAR, log_component VARCHAR, user_id VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_tasks (session_id VARCHAR NOT NULL, task_id VARCHAR, ts TIMESTAMPTZ NOT NULL, "
    "source_type VARCHAR, title VARCHAR, description VARCHAR, status VARCHAR, priority VARCHAR, blocks VARCHAR, "
    "blocked_by VARCHAR, project_path VARCHAR, user_id VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_activity (date_str VARCHAR NOT NULL, ts TIMESTAMPTZ NOT NULL, "
    "message_count BIGINT, session_count BIGINT, tool_call_count BIGINT, user_id VARCHAR)",

    "CREATE TABLE IF NOT EXISTS claude_prompts (ts TIMESTAMPTZ NOT NULL, prompt_text VARCHAR, project_path VARCHAR, "
    "has_pasted_content BOOLEAN, prompt_length BIGINT, user_id VARCHAR, agent_source VARCHAR DEFAULT 'claude_code', "
    "session_id VARCHAR)",

    "ALTER TABLE claude_conversations ADD COLUMN IF NOT EXISTS agent_source VARCHAR DEFAULT 'claude_code'",
    "ALTER TABLE claude_conversations ADD COLUMN IF NOT EXISTS reasoning_output_tokens BIGINT",
    "ALTER TABLE claude_conversations ADD COLUMN IF NOT EXISTS reasoning_effort VARCHAR",
    "ALTER TABLE claude_tool_calls ADD COLUMN IF NOT EXISTS agent_source VARCHAR DEFAULT 'claude_code'",
    "ALTER TABLE claude_sessions ADD COLUMN IF NOT EXISTS agent_source VARCHAR DEFAULT 'claude_code'",
    "ALTER TABLE claude_prompts ADD COLUMN IF NOT EXISTS agent_source VARCHAR DEFAULT 'claude_code'",
    "ALTER TABLE claude_prompts ADD COLUMN IF NOT EXISTS session_id VARCHAR",
};

}  // namespace

std::span<const std::string_view> statements() {
    return kStatements;
}

std::string_view row_archive_statement() {
    return kStatements[4];
}

qm::Result<void> ensure_schema(duckdb_ffi::Connection& conn) {
    for (auto sql : kStatements) {
        if (auto r = orchestrator::execute_logged(conn, sql); !r)
            return qm::fail("Failed to ensure ingestion tables", r.error().message);
    }
    return {};
}

}  // namespace ingest::schema
