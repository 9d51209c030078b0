/*
 * Builds one SQL script that fills the conversation, tool call, usage, prompt, error, log and
 * session tables, for a caller to run where those tables already exist. A temporary table first
 * holds one line per message: its number, session, place in the session, hash and Codex flag. Each
 * INSERT selects from it and derives its ids from the same numbers, so a session has the same id
 * in every table. Sessions start an hour apart and their messages span under 30 minutes, so they
 * do not overlap. At the end the temporary table is dropped and a checkpoint moves the rows from
 * the log into the database file.
 */
#pragma once
// The generated corpus of the enrichment and views benchmarks: `rows` conversation rows with
// their tool calls and sessions, written into a database that has the ingestion schema.
#include <fmt/format.h>

#include <string>

namespace bench_corpus {

// 200 messages per session, alternating user and assistant; every tenth session is Codex,
// every fifth Claude session sets a goal. Values come from hash() so runs are repeatable.
inline std::string corpus_sql(long long rows) {
    // The script is one fmt string, so {0} is its single field and a literal brace added to the
    // SQL must be doubled. Row i = 1805 shows the arithmetic: k is 9 and j is 5, so it is message
    // m1805 of session s9, a Codex one, stamped 32,445 seconds after the start plus under a second
    // of jitter. As j is odd it is an assistant row with token counts and a usage event, and as j
    // % 4 is 1 it also gets tool call t1805, stamped 32,446. List picks add 1 because DuckDB lists
    // count from 1.
    return fmt::format(R"(
CREATE TEMP TABLE bench_ids AS
SELECT i, i // 200 AS k, i % 200 AS j, hash(i) AS h, (i // 200) % 10 = 9 AS codex FROM range({0}) t(i);

INSERT INTO claude_conversations (session_id, message_uuid, ts, msg_type, role, model, content_text, content_types,
  input_tokens, output_tokens, cache_read_tokens, cache_write_tokens, cache_1h_input_tokens, speed, request_id,
  project_path, git_branch, user_id, user_email, team_name, org_name, agent_source, is_sidechain)
SELECT 's' || k, 'm' || i,
  TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9) + to_milliseconds((h % 1000)::BIGINT),
  CASE WHEN j % 2 = 0 THEN 'user' ELSE 'assistant' END,
  CASE WHEN j % 2 = 0 THEN 'user' ELSE 'assistant' END,
  CASE WHEN j % 2 = 0 THEN NULL WHEN codex THEN 'gpt-5.5'
    ELSE ['claude-sonnet-4-5-20250929', 'claude-opus-4-6', 'claude-haiku-4-5', 'claude-sonnet-4-6'][(h % 4)::INTEGER + 1]
  END,
  CASE WHEN j % 2 = 1 THEN 'done with step ' || i
    WHEN j = 0 AND k % 5 = 0 AND NOT codex THEN 'A session-scoped Stop hook is now active with condition: "goal ' || k || '"'
    WHEN j = 100 AND k % 5 = 0 THEN '<command-name>/goal</command-name>'
    ELSE 'please continue with item ' || i END,
  CASE WHEN j % 10 = 4 THEN 'tool_result' WHEN j % 2 = 1 THEN 'text,thinking' ELSE 'text' END,
  CASE WHEN j % 2 = 1 THEN (h % 300000)::BIGINT END, CASE WHEN j % 2 = 1 THEN (h % 3000)::BIGINT END,
  CASE WHEN j % 2 = 1 THEN (h % 50000)::BIGINT END, CASE WHEN j % 2 = 1 THEN (h % 8000)::BIGINT END,
  CASE WHEN j % 2 = 1 THEN (h % 3000)::BIGINT END,
  CASE WHEN h % 20 = 0 THEN 'fast' END,
  CASE WHEN j % 2 = 1 THEN 'r' || i END,
  '/work/p' || (k % 50), 'main', 'u' || (k % 7), 'u' || (k % 7), 'default', 'Personal',
  CASE WHEN codex THEN 'codex' ELSE 'claude_code' END, FALSE
FROM bench_ids;

INSERT INTO claude_tool_calls (session_id, message_uuid, tool_use_id, ts, tool_name, tool_input_command,
  tool_input_path, tool_input_pattern, tool_result_content, tool_result_is_error, duration_ms, project_path,
  user_id, agent_source)
SELECT 's' || k, 'm' || i, 't' || i,
  TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9 + 1),
  ['Read', 'Edit', 'Bash', 'Grep', 'Glob', 'Write', 'Agent', 'Bash'][(h % 8)::INTEGER + 1] AS tool,
  ['cargo test', 'npm run build', 'cat notes.txt', 'git commit -m wip', 'ls -la', 'pytest -q | tail -5'][(h % 6)::INTEGER + 1],
  '/work/p/src/f' || (h % 500) || '.cpp', 'TODO' || (h % 40),
  CASE WHEN h % 100 = 0 THEN repeat('y', 5000) WHEN h % 15 = 0 THEN 'bash: x: command not found' ELSE repeat('x', (h % 400)::INTEGER) END,
  h % 15 = 0, (h % 20000)::BIGINT, '/work/p' || (k % 50), 'u' || (k % 7),
  CASE WHEN codex THEN 'codex' ELSE 'claude_code' END
FROM bench_ids WHERE j % 4 = 1;

INSERT INTO _codex_usage_events
SELECT 'ev' || i, 's' || k, 'm' || i, TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9), 'gpt-5.5',
  (h % 300000)::BIGINT, (h % 100000)::BIGINT, (h % 3000)::BIGINT, 0, 0, NULL
FROM bench_ids WHERE codex AND j % 2 = 1;

INSERT INTO claude_prompts (ts, prompt_text, project_path, user_id, agent_source, session_id)
SELECT TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9),
  CASE WHEN j = 0 THEN '/goal ship ' || k ELSE 'next item ' || i END, '/work/p' || (k % 50), 'u' || (k % 7),
  'codex', 's' || k
FROM bench_ids WHERE codex AND j % 50 = 0;

INSERT INTO claude_api_errors (session_id, ts, message_uuid, cause_code, retry_attempt)
SELECT 's' || k, TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9 + 2), 'err' || i,
  ['ECONNRESET', 'overloaded', 'rate_limit_error'][(h % 3)::INTEGER + 1], 1
FROM bench_ids WHERE i % 97 = 0;

INSERT INTO claude_debug_logs (session_id, ts, log_level, log_message)
SELECT 's' || k, TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600 + j * 9), ['ERROR', 'WARN', 'INFO'][(h % 3)::INTEGER + 1], 'line ' || i
FROM bench_ids WHERE i % 50 = 0;

INSERT INTO claude_sessions (session_id, event_type, ts, project_path, user_id, agent_source)
SELECT 's' || k, 'start', TIMESTAMPTZ '2026-01-01 00:00:00+00' + to_seconds(k * 3600), '/work/p' || (k % 50),
  'u' || (k % 7), CASE WHEN codex THEN 'codex' ELSE 'claude_code' END
FROM bench_ids WHERE j = 0;

DROP TABLE bench_ids;
CHECKPOINT;
)",
                       rows);
}

}  // namespace bench_corpus
