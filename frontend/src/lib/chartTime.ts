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

export type DataBucket = 'day' | 'week' | 'month';
const DAY_MS = 86_400_000;
const DATE_ONLY = /^\d{4}-\d{2}-\d{2}$/;
const MIDNIGHT = /^\d{4}-\d{2}-\d{2}( 00:00:00)?$/;

/**
 * The bucket a column's local time texts use when it is coarser than a clock time: dates, or
 * midnights (of the first of a month: months; a week apart: weeks). A `day` or `date` column
 * counts as daily from one value, others from two distinct ones.
 */
export function dataBucket(col: string, values: string[]): DataBucket | null {
  const distinct = [...new Set(values)].sort();
  if (!distinct.length || !distinct.every((v) => MIDNIGHT.test(v))) return null;
  if (distinct.length < 2) return col === 'day' || col === 'date' || distinct.every((v) => DATE_ONLY.test(v)) ? 'day' : null;
  if (distinct.every((v) => v.slice(8, 10) === '01')) return 'month';
  const ms = distinct.map((v) => new Date(`${v.slice(0, 10)}T00:00:00`).getTime());
  // Gaps of whole weeks, allowing an hour either way for a change of summer time.
  if (ms.slice(1).every((t, i) => { const d = (t - ms[i]) / DAY_MS; return d >= 6.9 && Math.abs(d / 7 - Math.round(d / 7)) < 0.01; })) return 'week';
  return 'day';
}

const BUCKET_LABEL: Record<DataBucket, [number, number]> = { day: [1, 10], week: [1, 10], month: [1, 7] };

/**
 * Time axes cut to the bucket's label: the range's, or the rows' own where they are coarser
 * (daily rows in a 7-day range). In ranges of daily or finer buckets, rows of a day or less get
 * every missing label as a zero row.
 */
export function formatChartTimestamps(result: RowResult, filters: Filters, nowMs = Date.now()): RowResult {
  const tr = timeRange(filters.time_range);
  const timeCols = result.columns.filter((c) => TIME_COLUMNS.has(c));
  if (!timeCols.length) return result;
  const local = new Map<string, string>();
  const localText = (v: string) => {
    let out = local.get(v);
    if (out === undefined) local.set(v, (out = zonedTextToLocal(v)));
    return out;
  };
  const own = new Map<string, DataBucket | null>();
  for (const c of timeCols) {
    const values = result.rows.map((r) => r[c]).filter((v): v is string => typeof v === 'string' && v.length >= 10).map(localText);
    own.set(c, dataBucket(c, values));
  }
  const cutFor = (c: string) => {
    const b = own.get(c);
    const [from, to] = b ? BUCKET_LABEL[b] : tr.label;
    return (s: string) => s.slice(from - 1, to);
  };
  const cuts = new Map(timeCols.map((c) => [c, cutFor(c)]));
  let rows = result.rows.map((r) => {
    const o = { ...r };
    for (const c of timeCols) {
      const v = o[c];
      if (typeof v === 'string' && v.length >= 10) o[c] = cuts.get(c)!(localText(v));
    }
    return o;
  });
  const col = timeCols[0];
  const bucket = own.get(col);
  const fill = timeCols.length === 1 && rows.length && tr.bucketMs <= DAY_MS && (!bucket || bucket === 'day');
  if (fill) {
    const cut = cuts.get(col)!;
    const end = endMs(filters, nowMs);
    const have = new Set(rows.map((r) => String(r[col])));
    const first = rows[0];
    const times: number[] = [];
    if (bucket === 'day') {
      // Local days, stepped by the calendar so that a change of summer time moves no label.
      const d = new Date(end - tr.rangeMs);
      d.setHours(0, 0, 0, 0);
      for (; d.getTime() <= end; d.setDate(d.getDate() + 1)) times.push(d.getTime());
    } else {
      for (let t = Math.floor((end - tr.rangeMs) / tr.bucketMs) * tr.bucketMs; t <= end; t += tr.bucketMs) times.push(t);
    }
    for (const t of times) {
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
