// History playback: the frame range of a time range, one query per component query computing all
// frames at once, and the lookup of the frame nearest a moment.
import { formatChartTimestamps, type Row } from './chartTime';
import { parseTimeUtc } from './localTime';

interface Step { sql: string; ms: number; span: number | null; historyDays: number }
const DAY = 86_400_000;
export const PLAYBACK_STEPS: Record<string, Step> = {
  '1h': { sql: '10 minutes', ms: 600_000, span: 3_600_000, historyDays: 2 },
  '6h': { sql: '1 hour', ms: 3_600_000, span: 21_600_000, historyDays: 14 },
  '12h': { sql: '2 hours', ms: 7_200_000, span: 43_200_000, historyDays: 30 },
  '24h': { sql: '4 hours', ms: 14_400_000, span: 86_400_000, historyDays: 60 },
  '7d': { sql: '1 day', ms: 86_400_000, span: 604_800_000, historyDays: 365 },
  '30d': { sql: '5 days', ms: 432_000_000, span: 2_592_000_000, historyDays: 730 },
  '90d': { sql: '15 days', ms: 1_296_000_000, span: 7_776_000_000, historyDays: 1825 },
  '1y': { sql: '60 days', ms: 5_184_000_000, span: 31_536_000_000, historyDays: 3650 },
  all: { sql: '365 days', ms: 31_536_000_000, span: null, historyDays: 7300 },
};
const OTHER: Step = { sql: '1 day', ms: 86_400_000, span: 86_400_000, historyDays: 365 };
export const stepOf = (range: unknown): Step =>
  (typeof range === 'string' && Object.hasOwn(PLAYBACK_STEPS, range) && PLAYBACK_STEPS[range]) || OTHER;

export const FIRST_DATA_SQL = 'SELECT min(ts)::VARCHAR AS min_ts FROM claude_sessions';
export const LAST_DATA_SQL = 'SELECT max(COALESCE(last_activity_ts, ts))::VARCHAR AS max_ts FROM claude_sessions';

export interface FrameRange { stepSql: string; stepMs: number; start: number; end: number; count: number }

// A history plays at least this many frames over its data where a finer step gives them.
const MIN_FRAMES = 6;
const STEPS = [...new Map(Object.values(PLAYBACK_STEPS).map((s) => [s.ms, s])).values()].sort((a, b) => a.ms - b.ms);

/**
 * The frames of a range over the data from `firstDataMs` to `lastDataMs` (default: now). Data
 * shorter than a few of the range's steps is played in the largest finer step that gives several
 * frames. The frames start at the first data (a whole range after it when the data is longer
 * than the range), end once the newest data has left the range shown (one step after it for
 * "all", and where it stays in the range until now), and reach back at most the range's longest
 * history from their end.
 */
export function frameRange(range: unknown, firstDataMs: number, nowMs: number, lastDataMs?: number): FrameRange {
  const st = stepOf(range);
  const last = lastDataMs === undefined || !Number.isFinite(lastDataMs) ? nowMs : Math.min(lastDataMs, nowMs);
  const dataMs = Math.max(0, last - firstDataMs);
  const finer = STEPS.filter((s) => s.ms <= st.ms);
  const step = dataMs / st.ms >= MIN_FRAMES ? st : ([...finer].reverse().find((s) => dataMs / s.ms >= MIN_FRAMES) ?? finer[0]);
  const latest = nowMs - step.ms;
  const leaves = st.span !== null && firstDataMs + st.span < latest;
  const end = Math.min(latest, last + (leaves ? st.span! : step.ms));
  const earliest = firstDataMs + (st.span !== null && st.span <= dataMs ? st.span : 0);
  const floor = Math.min(nowMs, end + step.ms) - st.historyDays * DAY;
  const start = Math.min(end, Math.max(earliest, floor));
  return { stepSql: step.sql, stepMs: step.ms, start, end, count: Math.max(1, Math.floor((end - start) / step.ms) + 1) };
}

export function frameSql(query: string, fr: FrameRange): string {
  const inner = query
    .replaceAll('{catalog}.main.', '')
    .replace(/\b[A-Za-z_][A-Za-z0-9_]*\.main\./g, '')
    .replace(/now\(\)/gi, 'frame_ts')
    .trim()
    .replace(/;\s*$/, '')
    .trim();
  const iso = (ms: number) => new Date(ms).toISOString();
  return `SELECT frame_ts::VARCHAR AS __frame, __lat.* FROM generate_series(TIMESTAMPTZ '${iso(fr.start)}', TIMESTAMPTZ '${iso(fr.end)}', INTERVAL '${fr.stepSql}') AS __frames(frame_ts) LEFT JOIN LATERAL (${inner}) AS __lat ON true ORDER BY frame_ts`;
}

export interface FrameSet { times: number[]; rows: Row[][] }

export function groupFrames(columns: string[], raw: unknown[][], range: unknown): FrameSet {
  const fi = columns.indexOf('__frame');
  const rest = columns.filter((_, i) => i !== fi);
  const byFrame = new Map<number, Row[]>();
  for (const r of raw) {
    const t = parseTimeUtc(String(r[fi]));
    if (!byFrame.has(t)) byFrame.set(t, []);
    const vals = r.filter((_, i) => i !== fi);
    if (vals.every((v) => v === null)) continue;
    const o: Row = {};
    rest.forEach((c, i) => (o[c] = vals[i]));
    byFrame.get(t)!.push(o);
  }
  const times = [...byFrame.keys()].sort((a, b) => a - b);
  return {
    times,
    rows: times.map((t) => formatChartTimestamps({ columns: rest, rows: byFrame.get(t)! }, { time_range: range, virtual_now: new Date(t).toISOString() }, t).rows),
  };
}

/** Index of the frame nearest `t` (the closer neighbour wins), or -1 without frames. */
export function nearestFrame(times: number[], t: number): number {
  if (!times.length) return -1;
  let lo = 0, hi = times.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  if (lo > 0 && Math.abs(times[lo - 1] - t) <= Math.abs(times[lo] - t)) return lo - 1;
  return lo;
}

export function stepTitle(stepMs: number): string {
  const m = stepMs / 60_000;
  if (m < 60) return `${m} ${m === 1 ? 'minute' : 'minutes'}`;
  const h = m / 60;
  if (h < 24) return `${h} ${h === 1 ? 'hour' : 'hours'}`;
  const d = h / 24;
  return `${d} ${d === 1 ? 'day' : 'days'}`;
}
