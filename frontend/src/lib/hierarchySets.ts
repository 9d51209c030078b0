// Tables by the columns the hierarchy filters narrow on.
const set = (...names: string[]) => new Set(names);

export const AGENT_SOURCE_TABLES = set(
  'claude_conversations', 'claude_tool_calls', 'claude_sessions', 'claude_prompts', 'v_session_gaps',
  'v_session_tool_phases', 'v_api_requests', 'v_session_quality', 'v_file_access_stats', 'v_duplicate_reads',
  'v_repeated_searches', 'v_command_reuse', 'v_error_retries', 'v_tool_misuse', 'v_post_edit_rereads',
  'v_missing_tools', 'v_model_routing', 'v_verbose_output', 'v_goal_streaks', 'v_token_ledger',
);
export const PROJECT_PATH_TABLES = set(
  'claude_conversations', 'claude_tool_calls', 'claude_sessions', 'claude_subagents', 'claude_file_edits',
  'claude_prompts', 'claude_tasks', 'v_file_access_stats', 'v_duplicate_reads', 'v_repeated_searches',
  'v_command_reuse', 'v_error_retries', 'v_tool_misuse', 'v_post_edit_rereads', 'v_missing_tools',
  'v_model_routing', 'v_verbose_output', 'v_api_requests', 'v_goal_streaks', 'v_session_gaps',
  'v_session_tool_phases', 'v_session_quality', 'v_token_ledger',
);
export const USER_EMAIL_TABLES = set(
  'claude_conversations', 'claude_tool_calls', 'claude_sessions', 'v_session_quality', 'v_api_requests', 'v_goal_streaks',
);
export const USER_ID_TABLES = set(
  'claude_costs', 'claude_prompts', 'claude_file_edits', 'claude_debug_logs', 'claude_subagents', 'claude_tasks',
  'claude_activity', 'claude_telemetry', 'v_session_gaps', 'v_session_tool_phases', 'v_goal_streaks',
);
export const TEAM_NAME_TABLES = set(
  'claude_conversations', 'claude_tool_calls', 'claude_sessions', 'claude_subagents', 'user_directory',
  'v_session_gaps', 'v_session_tool_phases', 'v_session_quality', 'v_api_requests', 'v_goal_streaks',
);

/**
 * Whether a table holds the agents' own data, which a hierarchy filter should narrow; reference
 * tables (prices, the user directory) hold nothing to narrow.
 */
export const holdsAgentData = (table: string) =>
  table.startsWith('claude_') || table.startsWith('v_') || table === '_file_registry' || table === '_row_archive' ||
  table === '_codex_usage_events';
