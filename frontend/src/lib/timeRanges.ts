export interface TimeRange {
  interval: string;
  bucket: string;
  bucketMs: number;
  rangeMs: number;
  /** 1-based inclusive character positions of the local time text "YYYY-MM-DD HH:MM:SS". */
  label: [number, number];
  labelText: string;
}

export const TIME_RANGES: Record<string, TimeRange> = {
  '1h': { interval: '1 hour', bucket: '30 seconds', bucketMs: 30_000, rangeMs: 3_600_000, label: [12, 19], labelText: '/ 30s' },
  '6h': { interval: '6 hours', bucket: '2 minutes', bucketMs: 120_000, rangeMs: 21_600_000, label: [12, 16], labelText: '/ 2 min' },
  '12h': { interval: '12 hours', bucket: '5 minutes', bucketMs: 300_000, rangeMs: 43_200_000, label: [6, 16], labelText: '/ 5 min' },
  '24h': { interval: '24 hours', bucket: '5 minutes', bucketMs: 300_000, rangeMs: 86_400_000, label: [6, 16], labelText: '/ 5 min' },
  '7d': { interval: '7 days', bucket: '1 hour', bucketMs: 3_600_000, rangeMs: 604_800_000, label: [6, 13], labelText: '/ hour' },
  '30d': { interval: '30 days', bucket: '12 hours', bucketMs: 43_200_000, rangeMs: 2_592_000_000, label: [6, 13], labelText: '/ 12 hours' },
  '90d': { interval: '90 days', bucket: '1 day', bucketMs: 86_400_000, rangeMs: 7_776_000_000, label: [1, 10], labelText: '/ day' },
  '1y': { interval: '1 year', bucket: '1 week', bucketMs: 604_800_000, rangeMs: 31_536_000_000, label: [1, 10], labelText: '/ week' },
  all: { interval: '100 years', bucket: '1 month', bucketMs: 2_592_000_000, rangeMs: 3_153_600_000_000, label: [1, 7], labelText: '/ month' },
};

export function timeRange(key: unknown): TimeRange {
  return (typeof key === 'string' && Object.hasOwn(TIME_RANGES, key) && TIME_RANGES[key]) || TIME_RANGES['24h'];
}

/**
 * A query template whose figures are of all the data: it reads a table and takes neither the
 * time range nor a selected item (whose own figures are the item's, whatever the range).
 */
export const takesNoRange = (query: string) =>
  /\bFROM\b/.test(query) && !query.includes('{selected_') && !['{range_start}', '{range_end}', '{time_range}'].some((p) => query.includes(p));

/** A widget whose queries (its drill-down levels too) are of all the data, and whose title does not say so already. */
export function coversAllTime(data: Record<string, any> | undefined, title: string): boolean {
  if (!data || data.source !== 'pgwire' || typeof data.query !== 'string' || /all time/i.test(title)) return false;
  const levels = [data.query, ...(Array.isArray(data.drill_down) ? data.drill_down.map((l: any) => l?.query) : [])];
  return levels.every((q) => typeof q !== 'string' || takesNoRange(q));
}
