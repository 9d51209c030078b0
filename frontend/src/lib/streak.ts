import type { Row } from './chartTime';
import { redactValue } from './redact';
import { readStorage, writeStorage } from './settings';

export const CONSENT_KEY = 'qmi:streak_analysis_consent_v1';
export const hasConsent = () => readStorage(CONSENT_KEY) === 'granted';
export const grantConsent = () => writeStorage(CONSENT_KEY, 'granted');

export const STREAK_LOADING = 'Streak data is still loading — try again in a moment.';
export const SELECT_FIRST = 'Select the streak first, then run Analyze.';
export const BREAKDOWN_LOADING = 'Streak breakdown is still loading — try again in a moment.';

const PROVENANCE = {
  wall_clock: 'measured', local_execution_pct: 'derived', output_tokens: 'measured', cache_read_tokens: 'measured',
  estimated_cost_usd: 'estimated', time_split: 'derived', tools_by_time: 'measured',
};

export interface StreakInputs {
  streaks: Row[] | undefined;
  timeSplit: Row[] | undefined;
  tools: Row[] | undefined;
  selectedStreak: unknown;
}

export type StreakRequest = { ok: true; prompt: string; display: string } | { ok: false; error: string };

export function buildStreakRequest(id: string, inp: StreakInputs): StreakRequest {
  const row = (inp.streaks ?? []).find((r) => String(r.streak_id) === id);
  if (!row) return { ok: false, error: STREAK_LOADING };
  if (String(inp.selectedStreak ?? '') !== id) return { ok: false, error: SELECT_FIRST };
  if (!inp.timeSplit?.length || !inp.tools?.length) return { ok: false, error: BREAKDOWN_LOADING };
  const snapshot = redactValue({
    provenance: PROVENANCE,
    goal: row.goal,
    agent: row.agent,
    started: row.started,
    wall_clock: row.wall,
    local_execution_pct: row.local_pct,
    output_tokens: row.out_tokens,
    cache_read_tokens: row.cache_reads,
    estimated_cost_usd: row.cost,
    tool_errors: row.errors,
    ended_by: row.ended_by,
    time_split: inp.timeSplit,
    tools_by_time: inp.tools,
  });
  const prompt = [
    'Analyze this autonomous /goal streak from my coding-agent usage data.',
    '',
    'Identify where the wall-clock went (local execution vs model time vs idle),',
    'the dominant cost driver (cache reads / output tokens / retries), and give',
    'max 3 concrete, high-ROI ways to make this goal streak faster or cheaper.',
    'Zero/empty metrics are real measurements, not missing data.',
    '',
    'Streak snapshot (secrets redacted, long values truncated):',
    '```json',
    JSON.stringify(snapshot, null, 2),
    '```',
  ].join('\n');
  const goal = typeof row.goal === 'string' && row.goal ? row.goal : id;
  return { ok: true, prompt, display: `✨ Analyze goal streak: ${Array.from(goal).slice(0, 60).join('')}` };
}
