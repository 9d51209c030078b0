/*
 * Builds the table v_goal_streaks inside the engine; the C++ side holds the SQL and fills in one
 * placeholder. The first statement finds where goals start and ends each at the first later prompt
 * that counts as a break, or else 1 ms after the session's last activity, so that the half-open
 * window still includes it. The next two clip tool calls to these windows and merge the
 * overlapping ones; the fourth adds up messages, tokens, tools and subagents and splits the time.
 * Each works on temporary tables left by those before it, so all must run in order on one
 * connection.
 */
#include "src/ingest/goal_streaks.hpp"

#include <fmt/format.h>

#include <string_view>

#include "src/ingest/request_usage.hpp"

namespace ingest::goal_streaks {
namespace {

// One row per streak with its half-open window. Rows at the epoch had no time in their source:
// they neither anchor, end nor stretch a streak. The earliest terminator is found with min()
// grouped by anchor and joined back on the time: a lateral join, a window over the join or
// arg_min is mis-executed by the engine in this statement.
constexpr std::string_view kKeyed = R"(CREATE OR REPLACE TEMP TABLE _gs_keyed AS
WITH claude_anchors AS (
  SELECT session_id, 'claude_code' AS agent_source, ts AS start_ts,
    COALESCE(NULLIF(regexp_extract(content_text, 'condition: "([^"]*)', 1), ''), '(goal)') AS goal_text
  FROM claude_conversations
  WHERE agent_source = 'claude_code' AND role IN ('user', 'human') AND epoch_us(ts) <> 0
    AND starts_with(content_text, 'A session-scoped Stop hook is now active')
), claude_terminators AS (
  SELECT session_id, ts, content_text
  FROM claude_conversations
  WHERE agent_source = 'claude_code' AND role IN ('user', 'human') AND epoch_us(ts) <> 0
    AND NOT COALESCE(is_sidechain, FALSE)
    AND NOT COALESCE(content_types LIKE '%tool_result%', FALSE)
    AND (starts_with(content_text, '<command-name>') OR starts_with(content_text, '[Request interrupted')
      OR NOT (starts_with(content_text, '<') OR starts_with(content_text, 'A session-scoped Stop hook is now active')
        OR starts_with(content_text, 'This session is being continued')))
), claude_first_terminator AS (
  SELECT a.session_id, a.start_ts, a.goal_text, min(t.ts) AS term_ts
  FROM claude_anchors a
  JOIN claude_terminators t ON t.session_id = a.session_id AND t.ts > a.start_ts + INTERVAL 2 SECOND
  GROUP BY a.session_id, a.start_ts, a.goal_text
), claude_terminator_text AS (
  SELECT f.session_id, f.start_ts, f.goal_text, f.term_ts, any_value(t.content_text) AS term_text
  FROM claude_first_terminator f
  JOIN claude_terminators t ON t.session_id = f.session_id AND t.ts = f.term_ts
  GROUP BY f.session_id, f.start_ts, f.goal_text, f.term_ts
), claude_streaks AS (
  SELECT a.session_id, a.agent_source, a.start_ts, a.goal_text, x.term_ts,
    CASE WHEN x.term_ts IS NULL THEN 'session_end'
      WHEN starts_with(x.term_text, '[Request interrupted') THEN 'interrupted'
      WHEN starts_with(x.term_text, '<command-name>') AND contains(x.term_text, '/goal') THEN 'next_goal'
      ELSE 'user_prompt' END AS end_reason
  FROM claude_anchors a
  LEFT JOIN claude_terminator_text x
    ON x.session_id = a.session_id AND x.start_ts = a.start_ts AND x.goal_text = a.goal_text
), codex_prompts AS (
  SELECT session_id, ts, prompt_text FROM claude_prompts
  WHERE agent_source = 'codex' AND session_id IS NOT NULL AND epoch_us(ts) <> 0
), codex_anchors AS (
  SELECT session_id, 'codex' AS agent_source, ts AS start_ts,
    COALESCE(NULLIF(trim(substr(prompt_text, 6), ' ' || chr(9) || chr(10) || chr(13)), ''), '(goal)') AS goal_text
  FROM codex_prompts
  WHERE starts_with(lower(prompt_text), '/goal')
), codex_first_terminator AS (
  SELECT a.session_id, a.start_ts, a.goal_text, min(p.ts) AS term_ts
  FROM codex_anchors a
  JOIN codex_prompts p ON p.session_id = a.session_id AND p.ts > a.start_ts
  GROUP BY a.session_id, a.start_ts, a.goal_text
), codex_terminator_text AS (
  SELECT f.session_id, f.start_ts, f.goal_text, f.term_ts, any_value(p.prompt_text) AS term_text
  FROM codex_first_terminator f
  JOIN codex_prompts p ON p.session_id = f.session_id AND p.ts = f.term_ts
  GROUP BY f.session_id, f.start_ts, f.goal_text, f.term_ts
), codex_streaks AS (
  SELECT a.session_id, a.agent_source, a.start_ts, a.goal_text, x.term_ts,
    CASE WHEN x.term_ts IS NULL THEN 'session_end'
      WHEN starts_with(lower(x.term_text), '/goal') THEN 'next_goal'
      ELSE 'user_prompt' END AS end_reason
  FROM codex_anchors a
  LEFT JOIN codex_terminator_text x
    ON x.session_id = a.session_id AND x.start_ts = a.start_ts AND x.goal_text = a.goal_text
), streaks AS (
  SELECT * FROM claude_streaks UNION ALL SELECT * FROM codex_streaks
), last_activity AS (
  SELECT session_id, max(t) AS last_ts FROM (
    SELECT session_id, ts AS t FROM claude_conversations
    WHERE session_id IN (SELECT session_id FROM streaks) AND epoch_us(ts) <> 0
    UNION ALL
    SELECT session_id, ts + to_milliseconds(GREATEST(COALESCE(duration_ms, 0), 0)) AS t FROM claude_tool_calls
    WHERE session_id IN (SELECT session_id FROM streaks) AND epoch_us(ts) <> 0
  ) GROUP BY session_id
), bounded AS (
  SELECT s.session_id, s.agent_source, s.start_ts, s.goal_text, s.end_reason,
    GREATEST(COALESCE(s.term_ts, l.last_ts + INTERVAL 1 MILLISECOND, s.start_ts), s.start_ts) AS end_ts,
    row_number() OVER (PARTITION BY s.session_id, s.agent_source ORDER BY s.start_ts) AS anchor_ordinal
  FROM streaks s
  LEFT JOIN last_activity l ON l.session_id = s.session_id
)
SELECT session_id, agent_source, start_ts, goal_text, end_reason, end_ts, anchor_ordinal,
  session_id || ':' || CAST(anchor_ordinal AS VARCHAR) || ':'
    || substr(sha256(CAST(epoch_us(start_ts) AS VARCHAR) || goal_text), 1, 12) AS streak_id
FROM bounded)";

// A tool call belongs to the streak in whose window it starts, and its end is cut at end_ts: a 30
// s call begun 10 s before the end counts for 10 s. A missing or negative duration gives e = s;
// such a call still counts in tool_calls and tool_errors, which are taken from this table, but the
// merge drops it through `e > s`. Tool time comes from the merged islands, so parallel calls count
// once: intervals 0-10, 5-8 and 10-12 form one island of 12 s, not 15.
constexpr std::string_view kToolIntervals = R"(CREATE OR REPLACE TEMP TABLE _gs_tool_iv AS
SELECT k.streak_id, t.ts AS s,
  LEAST(t.ts + to_milliseconds(GREATEST(COALESCE(t.duration_ms, 0), 0)), k.end_ts) AS e,
  COALESCE(t.tool_result_is_error, FALSE) AS is_error
FROM _gs_keyed k
JOIN claude_tool_calls t ON t.session_id = k.session_id AND t.ts >= k.start_ts AND t.ts < k.end_ts)";

// An interval starting exactly where the earlier ones end joins their island.
constexpr std::string_view kToolMerged = R"(CREATE OR REPLACE TEMP TABLE _gs_tool_merged AS
WITH ordered AS (
  SELECT streak_id, s, e,
    max(e) OVER (PARTITION BY streak_id ORDER BY s, e ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS reach
  FROM _gs_tool_iv WHERE e > s
), numbered AS (
  SELECT streak_id, s, e,
    sum(CASE WHEN reach IS NULL OR s > reach THEN 1 ELSE 0 END)
      OVER (PARTITION BY streak_id ORDER BY s, e ROWS UNBOUNDED PRECEDING) AS island
  FROM ordered
)
SELECT streak_id, island, min(s) AS s, max(e) AS e FROM numbered GROUP BY streak_id, island)";

// Quiet stretches between events count as active for at most 300 seconds each. LEAST and
// GREATEST skip NULLs, so gaps without a tool interval are filtered out of the overlap sum.
// Tokens and cost count each API request once ({} is the window's per-request rows).
constexpr std::string_view kGoalStreaks = R"(CREATE OR REPLACE TABLE v_goal_streaks AS
WITH conv_rows AS (
  SELECT k.streak_id, c.*
  FROM _gs_keyed k
  JOIN claude_conversations c ON c.session_id = k.session_id AND c.ts >= k.start_ts AND c.ts < k.end_ts
), conv_usage AS (
  SELECT streak_id, sum(input_tokens) AS input_tokens, sum(output_tokens) AS output_tokens,
    sum(cache_read_tokens) AS cache_read_tokens, sum(cache_write_tokens) AS cache_write_tokens,
    sum(reasoning_output_tokens) AS reasoning_tokens, sum(estimated_cost_usd) AS estimated_cost_usd
  FROM ({}) GROUP BY streak_id
), conv AS (
  SELECT r.streak_id, count(*) FILTER (WHERE r.role = 'assistant') AS assistant_msgs,
    any_value(u.input_tokens) AS input_tokens, any_value(u.output_tokens) AS output_tokens,
    any_value(u.cache_read_tokens) AS cache_read_tokens, any_value(u.cache_write_tokens) AS cache_write_tokens,
    any_value(u.reasoning_tokens) AS reasoning_tokens, any_value(u.estimated_cost_usd) AS estimated_cost_usd,
    any_value(r.project_path) AS project_path, any_value(r.user_id) AS user_id,
    any_value(r.user_email) AS user_email, any_value(r.team_name) AS team_name
  FROM conv_rows r LEFT JOIN conv_usage u ON u.streak_id = r.streak_id
  GROUP BY r.streak_id
), tools AS (
  SELECT streak_id, count(*) AS tool_calls, count(*) FILTER (WHERE is_error) AS tool_errors
  FROM _gs_tool_iv GROUP BY streak_id
), tool_time AS (
  SELECT streak_id, sum((epoch_us(e) - epoch_us(s)) / 1000000) AS tool_secs FROM _gs_tool_merged GROUP BY streak_id
), events AS (
  SELECT DISTINCT streak_id, ts FROM (
    SELECT k.streak_id, c.ts FROM _gs_keyed k
    JOIN claude_conversations c ON c.session_id = k.session_id AND c.ts >= k.start_ts AND c.ts < k.end_ts
    UNION ALL
    SELECT k.streak_id, p.ts FROM _gs_keyed k
    JOIN claude_prompts p ON p.session_id = k.session_id AND p.ts >= k.start_ts AND p.ts < k.end_ts
    UNION ALL
    SELECT k.streak_id, a.ts FROM _gs_keyed k
    JOIN claude_api_errors a ON a.session_id = k.session_id AND a.ts >= k.start_ts AND a.ts < k.end_ts
    UNION ALL
    SELECT k.streak_id, t.ts FROM _gs_keyed k
    JOIN claude_tasks t ON t.session_id = k.session_id AND t.ts >= k.start_ts AND t.ts < k.end_ts
    UNION ALL
    SELECT k.streak_id, m.ts FROM _gs_keyed k
    JOIN claude_telemetry m ON m.session_id = k.session_id AND m.ts >= k.start_ts AND m.ts < k.end_ts
    UNION ALL
    SELECT streak_id, start_ts FROM _gs_keyed
    UNION ALL
    SELECT streak_id, end_ts FROM _gs_keyed
  )
), gaps AS (
  SELECT streak_id, ts AS gap_start, LEAD(ts) OVER (PARTITION BY streak_id ORDER BY ts) AS gap_end FROM events
), gap_time AS (
  SELECT g.streak_id,
    LEAST(GREATEST((epoch_us(g.gap_end) - epoch_us(g.gap_start)) / 1000000
      - COALESCE(sum((epoch_us(LEAST(m.e, g.gap_end)) - epoch_us(GREATEST(m.s, g.gap_start))) / 1000000)
        FILTER (WHERE m.streak_id IS NOT NULL), 0), 0),
      300) AS quiet_secs
  FROM gaps g
  LEFT JOIN _gs_tool_merged m ON m.streak_id = g.streak_id AND m.s < g.gap_end AND m.e > g.gap_start
  WHERE g.gap_end IS NOT NULL
  GROUP BY g.streak_id, g.gap_start, g.gap_end
), quiet AS (
  SELECT streak_id, sum(quiet_secs) AS quiet_secs FROM gap_time GROUP BY streak_id
), agents AS (
  SELECT k.streak_id, count(*) AS subagent_count FROM _gs_keyed k
  JOIN claude_subagents a ON a.parent_session_id = k.session_id AND a.ts >= k.start_ts AND a.ts < k.end_ts
  GROUP BY k.streak_id
), sessions AS (
  SELECT session_id, any_value(project_path) AS project_path, any_value(user_id) AS user_id,
    any_value(user_email) AS user_email, any_value(team_name) AS team_name
  FROM claude_sessions GROUP BY session_id
), timed AS (
  SELECT k.*, GREATEST((epoch_us(k.end_ts) - epoch_us(k.start_ts)) / 1000000, 0) AS wall,
    COALESCE(tt.tool_secs, 0) AS tool, COALESCE(q.quiet_secs, 0) AS quiet
  FROM _gs_keyed k
  LEFT JOIN tool_time tt ON tt.streak_id = k.streak_id
  LEFT JOIN quiet q ON q.streak_id = k.streak_id
), split AS (
  SELECT *, LEAST(GREATEST(tool + quiet, tool), wall) AS active FROM timed
)
SELECT k.streak_id, k.anchor_ordinal, k.agent_source, k.session_id,
  COALESCE(cv.project_path, se.project_path) AS project_path,
  substr(k.goal_text, 1, 500) AS goal_text, k.start_ts, k.end_ts, k.end_reason,
  CAST(k.wall AS INTEGER) AS wall_secs, CAST(k.active AS INTEGER) AS active_secs, CAST(k.tool AS INTEGER) AS tool_secs,
  CAST(GREATEST(k.active - k.tool, 0) AS INTEGER) AS model_secs,
  CAST(COALESCE(cv.assistant_msgs, 0) AS INTEGER) AS assistant_msgs,
  CAST(COALESCE(tl.tool_calls, 0) AS INTEGER) AS tool_calls, CAST(COALESCE(tl.tool_errors, 0) AS INTEGER) AS tool_errors,
  CAST(COALESCE(cv.input_tokens, 0) AS BIGINT) AS input_tokens,
  CAST(COALESCE(cv.output_tokens, 0) AS BIGINT) AS output_tokens,
  CAST(COALESCE(cv.cache_read_tokens, 0) AS BIGINT) AS cache_read_tokens,
  CAST(COALESCE(cv.cache_write_tokens, 0) AS BIGINT) AS cache_write_tokens,
  CAST(COALESCE(cv.reasoning_tokens, 0) AS BIGINT) AS reasoning_tokens,
  CAST(COALESCE(cv.estimated_cost_usd, 0) AS DOUBLE) AS estimated_cost_usd,
  CAST(COALESCE(ag.subagent_count, 0) AS INTEGER) AS subagent_count,
  COALESCE(cv.user_id, se.user_id) AS user_id, COALESCE(cv.user_email, se.user_email) AS user_email,
  COALESCE(cv.team_name, se.team_name) AS team_name
FROM split k
LEFT JOIN conv cv ON cv.streak_id = k.streak_id
LEFT JOIN tools tl ON tl.streak_id = k.streak_id
LEFT JOIN agents ag ON ag.streak_id = k.streak_id
LEFT JOIN sessions se ON se.session_id = k.session_id)";

}  // namespace

// Only kGoalStreaks passes through fmt, so a literal brace added to it must be doubled. The names
// given here must match its SQL: conv_rows is its first subquery, and the listed columns are those
// conv_usage sums. The time split, by example: a 1000 s window with no events between its ends and
// one 100 s tool island has a gap of 900 s without tools, capped at 300; active is 100 + 300 = 400
// and model time 400 - 100 = 300, while wall stays 1000. The drops come last because the fourth
// statement reads those tables.
std::array<std::string, 7> statements() {
    return {
        std::string(kKeyed),
        std::string(kToolIntervals),
        std::string(kToolMerged),
        fmt::format(
            fmt::runtime(kGoalStreaks),
            request_usage::per_request_rows("conv_rows", "streak_id",
                                            {"input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens",
                                             "reasoning_output_tokens", "estimated_cost_usd"})),
        "DROP TABLE IF EXISTS _gs_tool_iv",
        "DROP TABLE IF EXISTS _gs_tool_merged",
        "DROP TABLE IF EXISTS _gs_keyed",
    };
}

}  // namespace ingest::goal_streaks
