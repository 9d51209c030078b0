/*
 * Builds the DuckDB SQL that derives session, API request and waste statistics from the ingested
 * claude_* tables; nothing is executed here, callers get the statement texts. The relations are
 * layered: some read only the base tables, others read relations created by earlier statements, so
 * the analytic list, the file access table and the optimization list have to run in that order.
 * Most are views and follow the base tables by themselves. v_session_quality and
 * v_file_access_stats are tables, so they keep the figures of their last run until their statement
 * is run again. Token figures for waste are estimates at four characters of tool output per token.
 */
#include "src/ingest/analytic_views.hpp"

#include <fmt/format.h>

#include "src/ingest/cost_model.hpp"

namespace ingest::analytic_views {
namespace {

// Epoch-second differences use microseconds so that a 300-second pause between timestamps
// with fractional seconds is never read as 299.9999. Here and below, rows at the epoch
// (epoch_us(ts) = 0) are rows whose source had no time: they take no part in minimums,
// maximums and durations.
constexpr std::string_view kSessionGaps = R"(CREATE OR REPLACE VIEW v_session_gaps AS
WITH ordered AS (
  SELECT session_id, ts, role, user_id, team_name, agent_source, project_path,
    LEAD(ts) OVER (PARTITION BY session_id ORDER BY ts) AS next_ts,
    LEAD(role) OVER (PARTITION BY session_id ORDER BY ts) AS next_role
  FROM claude_conversations
  WHERE epoch_us(ts) <> 0
), gaps AS (
  SELECT *, (epoch_us(next_ts) - epoch_us(ts)) / 1000000 AS d
  FROM ordered
  WHERE role = 'assistant' AND next_role IN ('human', 'user') AND next_ts IS NOT NULL
)
SELECT session_id, ts AS start_ts, next_ts AS end_ts, CAST(d AS INTEGER) AS gap_secs,
  CASE WHEN d < 10 THEN 'auto' WHEN d < 300 THEN 'think' WHEN d < 14400 THEN 'break'
    WHEN d < 86400 THEN 'day_break' ELSE 'extended' END AS gap_type,
  user_id, team_name, agent_source, project_path
FROM gaps)";

// Calls of one message share a timestamp; rowid breaks the tie the same way in both
// numberings so that an island is never split by an arbitrary order.
constexpr std::string_view kSessionToolPhases = R"(CREATE OR REPLACE VIEW v_session_tool_phases AS
WITH phased AS (
  SELECT rowid AS call_row, session_id, ts, tool_input_path, tool_result_is_error, user_id, team_name, agent_source,
    project_path,
    CASE
      WHEN tool_name IN ('Grep', 'Glob', 'WebSearch', 'WebFetch') THEN 'research'
      WHEN tool_name = 'Read' THEN 'research'
      WHEN tool_name IN ('EnterPlanMode', 'ExitPlanMode', 'Agent', 'Skill') THEN 'design'
      WHEN tool_name = 'AskUserQuestion' THEN 'requirements'
      WHEN tool_name IN ('Edit', 'Write') AND (tool_input_path ILIKE '%test%' OR tool_input_path ILIKE '%spec%')
        THEN 'testing'
      WHEN tool_name IN ('Edit', 'Write') THEN 'implementation'
      WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%test%' OR tool_input_command ILIKE '%vitest%'
        OR tool_input_command ILIKE '%pytest%' OR tool_input_command ILIKE '%cargo test%') THEN 'testing'
      WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%git commit%' OR tool_input_command ILIKE '%git push%'
        OR tool_input_command ILIKE '%git add%') THEN 'commit'
      WHEN tool_name = 'Bash' AND (tool_input_command ILIKE '%build%' OR tool_input_command ILIKE '%tsc%'
        OR tool_input_command ILIKE '%lint%' OR tool_input_command ILIKE '%check%') THEN 'verification'
      WHEN tool_name = 'Bash' THEN 'implementation'
      ELSE 'research'
    END AS phase_name
  FROM claude_tool_calls
), numbered AS (
  SELECT *,
    ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY ts, call_row)
      - ROW_NUMBER() OVER (PARTITION BY session_id, phase_name ORDER BY ts, call_row) AS grp
  FROM phased
), islands AS (
  SELECT session_id, phase_name, grp, user_id, min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS start_ts,
    max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS end_ts, count(*) AS tool_count,
    count(*) FILTER (WHERE tool_result_is_error) AS error_count,
    count(DISTINCT tool_input_path) AS files_touched,
    any_value(team_name) AS team_name, any_value(agent_source) AS agent_source,
    any_value(project_path) AS project_path
  FROM numbered
  GROUP BY session_id, phase_name, grp, user_id
)
SELECT session_id, phase_name, DENSE_RANK() OVER (PARTITION BY session_id ORDER BY start_ts) AS phase_order,
  start_ts, end_ts, CAST((epoch_us(end_ts) - epoch_us(start_ts)) / 1000000 AS INTEGER) AS duration_secs,
  tool_count, error_count, files_touched, user_id, team_name, agent_source, project_path
FROM islands)";

// Folds the lines of one streamed response into one row per request id. Usage columns take the
// maximum because the lines repeat the same response's usage: output counts of 5, 40 and 120 give
// 120, where a sum would give 165. For text columns such as stop_reason, max also skips the lines
// that hold NULL. A request whose lines all lack a time still gets a row, with NULL first_ts,
// last_ts and stream_duration_ms. No user_id comes out of this view, which is why the token ledger
// fills that column with NULL for its used rows.
constexpr std::string_view kApiRequests = R"(CREATE OR REPLACE VIEW v_api_requests AS
SELECT request_id,
  any_value(session_id) AS session_id, any_value(user_email) AS user_email, any_value(org_name) AS org_name,
  any_value(team_name) AS team_name, any_value(project_path) AS project_path, any_value(git_branch) AS git_branch,
  any_value(model) AS model, any_value(model_normalized) AS model_normalized, any_value(prompt_id) AS prompt_id,
  min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS first_ts, max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS last_ts,
  date_diff('millisecond', min(ts) FILTER (WHERE epoch_us(ts) <> 0), max(ts) FILTER (WHERE epoch_us(ts) <> 0))
    AS stream_duration_ms,
  count(*) AS record_count,
  max(output_tokens) AS output_tokens, max(input_tokens) AS input_tokens, max(cache_read_tokens) AS cache_read_tokens,
  max(cache_write_tokens) AS cache_write_tokens, max(cache_5m_input_tokens) AS cache_5m_input_tokens,
  max(cache_1h_input_tokens) AS cache_1h_input_tokens, max(web_search_requests) AS web_search_requests,
  max(web_fetch_requests) AS web_fetch_requests, max(estimated_cost_usd) AS estimated_cost_usd,
  max(service_tier) AS service_tier, max(speed) AS speed, max(stop_reason) AS stop_reason,
  max(inference_geo) AS inference_geo,
  bool_or(COALESCE(is_subagent, FALSE)) AS is_subagent, bool_or(content_types ILIKE '%thinking%') AS had_thinking,
  any_value(agent_source) AS agent_source
FROM claude_conversations
WHERE role = 'assistant' AND request_id IS NOT NULL
GROUP BY request_id)";

// Assigns an API error to the request that follows it in the session. The window runs from the
// previous request's last line up to, but not including, this request's first line: if the
// previous one ended at 10:00:05 and this one began at 10:00:20, an error at 10:00:12 counts here.
// The first request of a session has no predecessor, so its window is empty and its count is 0.
// The left join keeps requests without errors; counting message_uuid gives 0 for them, where
// count(*) would give 1, and their max_retry_attempt_seen is NULL.
constexpr std::string_view kApiRequestRetries = R"(CREATE OR REPLACE VIEW v_api_request_retries AS
WITH requests AS (
  SELECT request_id, session_id, first_ts,
    COALESCE(LAG(last_ts) OVER (PARTITION BY session_id ORDER BY first_ts), first_ts) AS window_start
  FROM v_api_requests
)
SELECT r.request_id, r.session_id, count(e.message_uuid) AS retry_count,
  count(e.message_uuid) FILTER (WHERE e.cause_code = 'ECONNRESET') AS retries_econnreset,
  count(e.message_uuid) FILTER (WHERE e.cause_code = 'overloaded') AS retries_overloaded,
  count(e.message_uuid) FILTER (WHERE e.cause_code = 'rate_limit_error') AS retries_rate_limit,
  max(e.retry_attempt) AS max_retry_attempt_seen
FROM requests r
LEFT JOIN claude_api_errors e ON e.session_id = r.session_id AND e.ts >= r.window_start AND e.ts < r.first_ts
GROUP BY r.request_id, r.session_id)";

constexpr std::string_view kSessionQuality = R"(CREATE OR REPLACE TABLE v_session_quality AS
WITH phases AS (
  SELECT session_id, count(DISTINCT phase_name) AS phases_completed,
    bool_or(phase_name = 'research') AS has_research, bool_or(phase_name = 'design') AS has_design,
    bool_or(phase_name = 'implementation') AS has_implementation, bool_or(phase_name = 'testing') AS has_testing,
    bool_or(phase_name = 'verification') AS has_verification, bool_or(phase_name = 'commit') AS has_commit,
    CAST(sum(error_count) / NULLIF(sum(tool_count), 0) AS FLOAT) AS error_rate
  FROM v_session_tool_phases GROUP BY session_id
), files AS (
  SELECT session_id, count(*) AS files_modified, sum(lines_added) AS lines_added, sum(lines_removed) AS lines_removed,
    count(*) FILTER (WHERE file_path ILIKE '%test%' OR file_path ILIKE '%spec%') AS test_files
  FROM claude_file_edits GROUP BY session_id
), gaps AS (
  SELECT session_id, sum(gap_secs) FILTER (WHERE gap_type IN ('think', 'break')) AS human_wait_secs,
    count(*) FILTER (WHERE gap_type = 'think') AS think_gaps, count(*) FILTER (WHERE gap_type = 'break') AS break_gaps,
    count(*) FILTER (WHERE gap_type = 'day_break') AS day_breaks,
    avg(gap_secs) FILTER (WHERE gap_type = 'think') AS avg_think_secs, max(gap_secs) AS longest_gap_secs
  FROM v_session_gaps GROUP BY session_id
), agents AS (
  SELECT parent_session_id AS session_id, count(*) AS subagent_count FROM claude_subagents GROUP BY parent_session_id
), tasks AS (
  SELECT session_id, count(*) AS task_count, count(*) FILTER (WHERE status = 'completed') AS tasks_completed,
    bool_or(source_type = 'plan') AS has_plan
  FROM claude_tasks GROUP BY session_id
)
SELECT s.session_id, s.user_email, s.user_id, s.team_name, s.agent_source, s.duration_secs, s.message_count,
  s.tool_call_count, s.total_cost_usd,
  COALESCE(p.phases_completed, 0) AS phases_completed,
  p.has_research, p.has_design, p.has_implementation, p.has_testing, p.has_verification, p.has_commit,
  CAST(COALESCE(f.test_files, 0) / NULLIF(f.files_modified, 0) AS FLOAT) AS test_file_ratio,
  COALESCE(p.error_rate, 0) AS error_rate,
  COALESCE(f.files_modified, 0) AS files_modified, COALESCE(f.lines_added, 0) AS lines_added,
  COALESCE(a.subagent_count, 0) > 0 AS used_subagents,
  CAST(COALESCE(g.human_wait_secs, 0) / NULLIF(s.duration_secs, 0) AS FLOAT) AS human_wait_ratio,
  COALESCE(g.avg_think_secs, 0) AS avg_think_secs, COALESCE(g.think_gaps, 0) AS think_gaps,
  COALESCE(g.break_gaps, 0) AS break_gaps, COALESCE(g.day_breaks, 0) AS day_breaks,
  COALESCE(g.longest_gap_secs, 0) AS longest_gap_secs,
  COALESCE(t.task_count, 0) AS task_count, COALESCE(t.tasks_completed, 0) AS tasks_completed,
  COALESCE(t.has_plan, FALSE) AS has_plan,
  LEAST(
    0.25 * (CASE WHEN COALESCE(p.has_design, FALSE) THEN 1 ELSE 0 END)
    + 0.25 * (CASE WHEN COALESCE(p.has_testing, FALSE) THEN 1 ELSE 0 END)
    + 0.20 * LEAST(COALESCE(p.phases_completed, 0) / 6.0, 1.0)
    + 0.10 * (CASE WHEN COALESCE(f.test_files, 0) > 0 OR COALESCE(p.has_testing, FALSE) THEN 1 ELSE 0 END)
    + 0.10 * (CASE WHEN COALESCE(t.has_plan, FALSE) THEN 1 ELSE 0 END)
    + 0.10 * (CASE WHEN COALESCE(t.tasks_completed, 0) > 0 THEN 1 ELSE 0 END),
    1.0) AS systematic_score,
  s.project_path
FROM claude_sessions s
LEFT JOIN phases p ON p.session_id = s.session_id
LEFT JOIN files f ON f.session_id = s.session_id
LEFT JOIN gaps g ON g.session_id = s.session_id
LEFT JOIN agents a ON a.session_id = s.session_id
LEFT JOIN tasks t ON t.session_id = s.session_id
WHERE s.event_type IS NOT NULL AND COALESCE(s.duration_secs, 0) >= 0)";

// One row per path, project and user. The token estimate divides the unrounded average length by
// 4, not the rounded avg_result_chars, so an average of 4,000 characters gives 1,000 tokens. A
// missing result counts as length 0 instead of dropping out of the average. first_seen and
// last_seen are NULL when none of the calls has a time.
constexpr std::string_view kFileAccessStats = R"(CREATE OR REPLACE TABLE v_file_access_stats AS
SELECT tool_input_path AS file_path,
  count(*) FILTER (WHERE tool_name = 'Read') AS read_count,
  count(DISTINCT session_id) FILTER (WHERE tool_name = 'Read') AS read_sessions,
  count(*) FILTER (WHERE tool_name IN ('Edit', 'Write')) AS edit_count,
  count(DISTINCT session_id) FILTER (WHERE tool_name IN ('Edit', 'Write')) AS edit_sessions,
  round(avg(length(COALESCE(tool_result_content, '')))) AS avg_result_chars,
  round(avg(length(COALESCE(tool_result_content, ''))) / 4.0) AS est_avg_tokens,
  min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS first_seen, max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS last_seen,
  project_path, user_id, any_value(agent_source) AS agent_source
FROM claude_tool_calls
WHERE tool_name IN ('Read', 'Edit', 'Write') AND tool_input_path IS NOT NULL
GROUP BY tool_input_path, project_path, user_id)";

// The first read is taken as needed and each further one as waste: five reads of a file estimated
// at 1,200 tokens give 1200 * 4 = 4800. Reads add up across sessions but not across users or
// projects, so two users who read a file once each do not appear. The source is a table, so this
// view is only as fresh as the last run of file_access_stats_sql().
constexpr std::string_view kDuplicateReads = R"(CREATE OR REPLACE VIEW v_duplicate_reads AS
SELECT file_path, read_count, read_sessions, edit_count, est_avg_tokens,
  CAST(est_avg_tokens * (read_count - 1) AS BIGINT) AS wasted_tokens,
  first_seen, last_seen, project_path, user_id, agent_source
FROM v_file_access_stats
WHERE read_count > 1
ORDER BY wasted_tokens DESC)";

// Session is not part of the key, so the same pattern searched in two sessions counts as a repeat,
// and across_sessions tells how widely it is spread. The same text given to Grep and to Glob makes
// two groups. All searches but one are waste at the average size: results of 2,000, 2,400 and
// 1,600 characters average 2,000, or 500 tokens, and waste 500 * 2 = 1000.
constexpr std::string_view kRepeatedSearches = R"(CREATE OR REPLACE VIEW v_repeated_searches AS
SELECT tool_input_pattern AS pattern, tool_name, count(*) AS search_count, count(DISTINCT session_id) AS across_sessions,
  round(avg(length(COALESCE(tool_result_content, ''))) / 4.0) AS est_tokens_per_search,
  CAST(round(avg(length(COALESCE(tool_result_content, ''))) / 4.0) * (count(*) - 1) AS BIGINT) AS wasted_tokens,
  project_path, user_id, any_value(agent_source) AS agent_source,
  min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS first_ts, max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS last_ts
FROM claude_tool_calls
WHERE tool_name IN ('Grep', 'Glob') AND tool_input_pattern IS NOT NULL
GROUP BY tool_input_pattern, tool_name, project_path, user_id
HAVING count(*) > 1)";

// Everything from the first pipe on is cut off, so that "cargo test | tail -5" and "cargo test |
// head" count as the same command. The build and test filter is not anchored, so "cd app && npm
// test" qualifies as well. Waste is the total minus the cheapest run: 4,000, 3,000 and 5,000 ms
// give 12000 - 3000 = 9000. The time and token minimums are taken separately and may come from
// different runs. Runs without a duration are skipped by both sum and min.
constexpr std::string_view kCommandReuse = R"(CREATE OR REPLACE VIEW v_command_reuse AS
SELECT session_id, regexp_replace(tool_input_command, '\s*\|.*$', '') AS base_cmd, count(*) AS run_count,
  CAST(sum(duration_ms) AS BIGINT) AS total_duration_ms,
  CAST(sum(duration_ms) - min(duration_ms) AS BIGINT) AS wasted_duration_ms,
  CAST(sum(length(COALESCE(tool_result_content, ''))) // 4 AS BIGINT) AS total_tokens,
  CAST((sum(length(COALESCE(tool_result_content, ''))) - min(length(COALESCE(tool_result_content, '')))) // 4
    AS BIGINT) AS wasted_tokens,
  project_path, user_id, any_value(agent_source) AS agent_source,
  min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS first_ts, max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS last_ts
FROM claude_tool_calls
WHERE tool_name = 'Bash' AND tool_input_command IS NOT NULL
  AND regexp_matches(lower(tool_input_command),
    '(cargo (build|test|check|clippy)|npm (run|test)|npx |pytest|jest|vitest|make\s|gradle\s|go (build|test))')
GROUP BY session_id, base_cmd, project_path, user_id
HAVING count(*) > 1)";

// Groups the failed calls of one tool within a session; a single failure is not listed, and
// error_count holds the failures beyond the first, so four failures give 3. The key has the tool's
// name but not its input, so different failing Bash commands fall into one group. A missing
// duration counts as 0 here: durations of NULL and 800 ms waste 800 - 0 = 800, whereas
// v_command_reuse would skip the NULL and get 0.
constexpr std::string_view kErrorRetries = R"(CREATE OR REPLACE VIEW v_error_retries AS
SELECT session_id, tool_name, count(*) - 1 AS error_count,
  CAST(sum(COALESCE(duration_ms, 0)) - min(COALESCE(duration_ms, 0)) AS BIGINT) AS wasted_duration_ms,
  CAST((sum(length(COALESCE(tool_result_content, ''))) - min(length(COALESCE(tool_result_content, '')))) // 4
    AS BIGINT) AS wasted_tokens,
  project_path, user_id, any_value(agent_source) AS agent_source,
  min(ts) FILTER (WHERE epoch_us(ts) <> 0) AS first_ts, max(ts) FILTER (WHERE epoch_us(ts) <> 0) AS last_ts
FROM claude_tool_calls
WHERE tool_result_is_error
GROUP BY session_id, tool_name, project_path, user_id
HAVING count(*) > 1)";

// Lists shell commands that do the work of a dedicated tool. regexp_matches accepts a match
// anywhere in the text, so the leading ^ is what limits this to the start of the command: "grep
// -rn foo src" recommends Grep, while "cargo build | grep warning" is not listed. echo counts only
// with a redirection, so "echo x > a.txt" recommends Write and a plain "echo done" stays out. The
// first matching CASE branch wins.
constexpr std::string_view kToolMisuse = R"(CREATE OR REPLACE VIEW v_tool_misuse AS
SELECT session_id, tool_input_command,
  CASE
    WHEN regexp_matches(tool_input_command, '^\s*(cat|head|tail|sed)\s') THEN 'Read'
    WHEN regexp_matches(tool_input_command, '^\s*(grep|rg|ag)\s') THEN 'Grep'
    WHEN regexp_matches(tool_input_command, '^\s*(find|ls)\s') THEN 'Glob'
    WHEN regexp_matches(tool_input_command, '^\s*(echo\s.*>|cat\s*<<)') THEN 'Write'
    ELSE 'Unknown'
  END AS recommended_tool,
  duration_ms, length(COALESCE(tool_result_content, '')) AS result_chars, ts, project_path, user_id, agent_source
FROM claude_tool_calls
WHERE tool_name = 'Bash'
  AND regexp_matches(tool_input_command, '^\s*(cat|head|tail|sed|grep|rg|ag|find|ls\s|echo\s.*>|cat\s*<<)'))";

// Joins each edit to the reads of the same path in the same session within the next 60 seconds.
// Both bounds are strict: after an edit at 10:00:00, reads at 10:00:20 and 10:00:50 give 2, and
// one at exactly 10:01:00 is left out, as is a read that shares the edit's timestamp. That also
// keeps two rows without a time from pairing, so min and max need no epoch filter here.
constexpr std::string_view kPostEditRereads = R"(CREATE OR REPLACE VIEW v_post_edit_rereads AS
SELECT e.session_id, e.tool_input_path AS file_path, count(*) AS reread_count,
  CAST(sum(length(COALESCE(r.tool_result_content, ''))) // 4 AS BIGINT) AS wasted_tokens,
  e.project_path, e.user_id, any_value(e.agent_source) AS agent_source,
  min(r.ts) AS first_ts, max(r.ts) AS last_ts
FROM claude_tool_calls e
JOIN claude_tool_calls r ON r.session_id = e.session_id AND r.tool_input_path = e.tool_input_path
  AND r.tool_name = 'Read' AND r.ts > e.ts AND r.ts < e.ts + INTERVAL '60 seconds'
WHERE e.tool_name IN ('Edit', 'Write') AND e.tool_input_path IS NOT NULL
GROUP BY e.session_id, e.tool_input_path, e.project_path, e.user_id)";

// Finds failed shell calls whose output says that something was not found. The last condition
// removes messages about a missing source or document file, such as "No such file or directory:
// 'a.py'", which say nothing about a missing program. attempted_tool is the first run of non-blank
// characters, so "  rustfmt --check a.rs" gives rustfmt.
constexpr std::string_view kMissingTools = R"(CREATE OR REPLACE VIEW v_missing_tools AS
SELECT session_id, ts, tool_input_command, regexp_extract(tool_input_command, '^\s*(\S+)', 1) AS attempted_tool,
  tool_result_content, duration_ms, project_path, user_id, agent_source
FROM claude_tool_calls
WHERE tool_name = 'Bash' AND tool_result_is_error
  AND (tool_result_content ILIKE '%command not found%' OR tool_result_content ILIKE '%not found%'
    OR tool_result_content ILIKE '%is not recognized%')
  AND NOT regexp_matches(COALESCE(tool_result_content, ''),
    '(No such file or directory.*\.(ts|rs|py|js|json|toml|yaml|md|css|html))'))";

// Only results longer than 4,000 characters are listed: 4,000 is left out, and 4,001 appears with
// 4001 // 4 = 1000 tokens. The category patterns match anywhere in the command, so the order of
// the branches matters. The rust branch has to stay above the go branch, because "cargo test"
// contains "go test". Likewise "npm run build && git status" is js, not git. Lowercasing serves
// the matching only; the command is returned as it was typed.
constexpr std::string_view kVerboseOutput = R"(CREATE OR REPLACE VIEW v_verbose_output AS
SELECT session_id, ts, tool_input_command,
  CASE
    WHEN regexp_matches(lower(tool_input_command), '(cargo (build|test|check|clippy|fmt)|rustc\s)') THEN 'rust'
    WHEN regexp_matches(lower(tool_input_command),
      '(npm (run|test|install)|npx |pnpm |yarn |vitest|jest|eslint|tsc\s|prettier)') THEN 'js'
    WHEN regexp_matches(lower(tool_input_command), '(pytest|python |pip |ruff |mypy |uv )') THEN 'python'
    WHEN regexp_matches(lower(tool_input_command), '(go (build|test|vet)|golangci)') THEN 'go'
    WHEN regexp_matches(lower(tool_input_command), '(git (status|diff|log|show|blame))') THEN 'git'
    WHEN regexp_matches(lower(tool_input_command), '(docker |kubectl |aws |terraform )') THEN 'cloud'
    WHEN regexp_matches(lower(tool_input_command), '(make\s|gradle\s|mvn\s|dotnet\s)') THEN 'build'
    ELSE 'other'
  END AS cmd_category,
  length(COALESCE(tool_result_content, '')) AS result_chars,
  CAST(length(COALESCE(tool_result_content, '')) // 4 AS BIGINT) AS result_tokens,
  duration_ms, tool_result_is_error, project_path, user_id, agent_source
FROM claude_tool_calls
WHERE tool_name = 'Bash' AND tool_input_command IS NOT NULL AND length(COALESCE(tool_result_content, '')) > 4000
ORDER BY result_tokens DESC)";

// Tokens the requests used and the waste patterns' estimates, side by side with the columns the
// dashboard filters narrow on, so that one relation answers "how much of it was wasted".
// Waste rows are dated by the pattern's last occurrence.
constexpr std::string_view kTokenLedger = R"(CREATE OR REPLACE VIEW v_token_ledger AS
SELECT 'used' AS kind, NULL AS axis, request_id AS item,
  CAST(COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) AS BIGINT) AS tokens, CAST(NULL AS BIGINT) AS duration_ms,
  first_ts AS ts, session_id, project_path, CAST(NULL AS VARCHAR) AS user_id, agent_source
FROM v_api_requests
UNION ALL
SELECT 'waste', 'duplicate_reads', file_path, wasted_tokens, NULL, last_seen, NULL, project_path, user_id, agent_source
FROM v_duplicate_reads
UNION ALL
SELECT 'waste', 'repeated_searches', pattern, wasted_tokens, NULL, last_ts, NULL, project_path, user_id, agent_source
FROM v_repeated_searches
UNION ALL
SELECT 'waste', 'command_reuse', base_cmd, wasted_tokens, wasted_duration_ms, last_ts, session_id, project_path, user_id,
  agent_source
FROM v_command_reuse
UNION ALL
SELECT 'waste', 'error_retries', tool_name, wasted_tokens, wasted_duration_ms, last_ts, session_id, project_path, user_id,
  agent_source
FROM v_error_retries
UNION ALL
SELECT 'waste', 'post_edit_rereads', file_path, wasted_tokens, NULL, last_ts, session_id, project_path, user_id,
  agent_source
FROM v_post_edit_rereads)";

// One row per API request: the lines of a streamed response each carry the response's usage,
// so the request takes their maxima (as v_api_requests does); a line without a request id
// stands alone.
std::string model_routing_sql() {
    // The grouping key is the request id plus, only where that is NULL, the rowid; without the
    // second part all lines lacking an id would merge into one request. The three placeholders are
    // filled in order, and the names given to the helpers must match the aliases c, sonnet and
    // haiku in the final FROM. A literal brace in this text would have to be doubled for fmt.
    // Complexity tests the high limits first: 501 output tokens are moderate, 500 routine, and 100
    // with 60,000 input tokens complex. Missing counts fall through to routine.
    return fmt::format(
        "CREATE OR REPLACE VIEW v_model_routing AS\n"
        "WITH requests AS (\n"
        "  SELECT any_value(session_id) AS session_id, any_value(model) AS model,\n"
        "    any_value(model_normalized) AS model_normalized, max(input_tokens) AS input_tokens,\n"
        "    max(output_tokens) AS output_tokens, max(cache_read_tokens) AS cache_read_tokens,\n"
        "    max(cache_write_tokens) AS cache_write_tokens, max(cache_1h_input_tokens) AS cache_1h_input_tokens,\n"
        "    max(estimated_cost_usd) AS estimated_cost_usd, max(speed) AS speed, max(service_tier) AS service_tier,\n"
        "    bool_or(is_subagent) AS is_subagent, any_value(user_id) AS user_id,\n"
        "    COALESCE(min(ts) FILTER (WHERE epoch_us(ts) <> 0), min(ts)) AS ts,\n"
        "    any_value(project_path) AS project_path, any_value(agent_source) AS agent_source\n"
        "  FROM claude_conversations\n"
        "  WHERE role = 'assistant' AND model IS NOT NULL\n"
        "  GROUP BY request_id, CASE WHEN request_id IS NULL THEN rowid END\n"
        ")\n"
        "SELECT c.session_id, COALESCE(c.model_normalized, {}) AS model_used,\n"
        "  CASE WHEN c.output_tokens > 2000 OR c.input_tokens > 50000 THEN 'complex'\n"
        "    WHEN c.output_tokens > 500 THEN 'moderate' ELSE 'routine' END AS complexity,\n"
        "  c.input_tokens, c.output_tokens, c.cache_read_tokens, c.cache_write_tokens, c.cache_1h_input_tokens,\n"
        "  c.estimated_cost_usd AS actual_cost, {} AS sonnet_cost, {} AS haiku_cost,\n"
        "  c.is_subagent, c.user_id, c.ts, c.project_path, c.agent_source\n"
        "FROM requests c\n"
        "LEFT JOIN model_prices sonnet ON sonnet.model = 'claude-sonnet-4-6'\n"
        "LEFT JOIN model_prices haiku ON haiku.model = 'claude-haiku-4-5'",
        orchestrator::normalized_model_expression("c.model"), orchestrator::cost_case_expression("sonnet"),
        orchestrator::cost_case_expression("haiku"));
}

}  // namespace

// The order matters: v_api_request_retries reads v_api_requests, and v_session_quality reads the
// gap and phase views and is computed at once, so the base tables must be filled first. In the
// phase view, a run of equal phases has a constant difference between its two row numberings:
// research, research, testing, research number 1, 2, 3, 4 overall and 1, 2, 1, 3 per phase, giving
// 0, 0, 2, 1 and so three islands.
std::vector<NamedStatement> analytic_statements() {
    return {
        {"v_session_gaps", std::string(kSessionGaps)},       {"v_session_tool_phases", std::string(kSessionToolPhases)},
        {"v_api_requests", std::string(kApiRequests)},       {"v_api_request_retries", std::string(kApiRequestRetries)},
        {"v_session_quality", std::string(kSessionQuality)},
    };
}

// Kept apart from both lists. It has to run before optimization_statements(), whose first entry
// reads the table, and again after new tool calls arrive if v_duplicate_reads is to show them.
std::string file_access_stats_sql() {
    return std::string(kFileAccessStats);
}

// v_token_ledger stays last because it reads five views created earlier in this list, besides
// v_api_requests from analytic_statements(). v_model_routing needs the model_prices table, and its
// text is built anew on each call, unlike the constant ones. A new waste view reaches the ledger
// only through its own UNION ALL branch, with the columns in the same order, since UNION ALL
// matches them by position.
std::vector<NamedStatement> optimization_statements() {
    return {
        {"v_duplicate_reads", std::string(kDuplicateReads)}, {"v_repeated_searches", std::string(kRepeatedSearches)},
        {"v_command_reuse", std::string(kCommandReuse)},     {"v_error_retries", std::string(kErrorRetries)},
        {"v_tool_misuse", std::string(kToolMisuse)},         {"v_post_edit_rereads", std::string(kPostEditRereads)},
        {"v_missing_tools", std::string(kMissingTools)},     {"v_model_routing", model_routing_sql()},
        {"v_verbose_output", std::string(kVerboseOutput)},   {"v_token_ledger", std::string(kTokenLedger)},
    };
}

}  // namespace ingest::analytic_views
