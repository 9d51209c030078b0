import { localTimeText, utcTextToLocal, zonedTextToLocal } from './localTime';
import { timeRange } from './timeRanges';
import type { Filters } from './expandTemplate';

export type Row = Record<string, unknown>;
export interface RowResult {
  columns: string[];
  rows: Row[];
}

const TIME_COLUMNS = new Set(['day', 'bucket', 'date']);

export function rowsToObjects(columns: string[], rows: unknown[][]): Row[] {
  // Time columns repeat their values across rows; each distinct text is converted once.
  const seen = new Map<string, unknown>();
  const local = (v: unknown) => {
    if (typeof v !== 'string') return v;
    let out = seen.get(v);
    if (out === undefined) seen.set(v, (out = utcTextToLocal(v)));
    return out;
  };
  return rows.map((r) => {
    const o: Row = {};
    for (let i = 0; i < columns.length; i++) o[columns[i]] = local(r[i]);
    return o;
  });
}

function endMs(filters: Filters, nowMs: number): number {
  const vn = filters.virtual_now;
  if (typeof vn === 'string' && vn) {
    const t = new Date(vn.includes('T') || vn.includes(' ') ? vn.replace(' ', 'T') : vn).getTime();
    if (!Number.isNaN(t)) return t;
  }
  return nowMs;
}

/** Time axes cut to the range's label; sub-daily buckets get every missing label as a zero row. */
export function formatChartTimestamps(result: RowResult, filters: Filters, nowMs = Date.now()): RowResult {
  const tr = timeRange(filters.time_range);
  const [from, to] = tr.label;
  const cut = (s: string) => s.slice(from - 1, to);
  const timeCols = result.columns.filter((c) => TIME_COLUMNS.has(c));
  if (!timeCols.length) return result;
  let rows = result.rows.map((r) => {
    const o = { ...r };
    for (const c of timeCols) {
      const v = o[c];
      if (typeof v === 'string' && v.length >= 10) o[c] = cut(zonedTextToLocal(v));
    }
    return o;
  });
  if (timeCols.length === 1 && rows.length && tr.bucketMs <= 86_400_000) {
    const col = timeCols[0];
    const end = endMs(filters, nowMs);
    const have = new Set(rows.map((r) => String(r[col])));
    const first = rows[0];
    for (let t = Math.floor((end - tr.rangeMs) / tr.bucketMs) * tr.bucketMs; t <= end; t += tr.bucketMs) {
      const label = cut(localTimeText(new Date(t)));
      if (have.has(label)) continue;
      have.add(label);
      const filler: Row = {};
      for (const c of result.columns) filler[c] = typeof first[c] === 'number' ? 0 : null;
      filler[col] = label;
      rows.push(filler);
    }
    rows = rows.sort((a, b) => (String(a[col]) < String(b[col]) ? -1 : String(a[col]) > String(b[col]) ? 1 : 0));
  }
  return { columns: result.columns, rows };
}
