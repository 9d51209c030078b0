import { timeRange } from './timeRanges';
import { encodeToken } from './tokens';

export type Filters = Record<string, unknown>;
export const CATALOG = 'tallyglass__stream';

export function filterAtPath(filters: Filters, path: string): unknown {
  let cur: unknown = filters;
  let steps = path.split(/[/.]/);
  // Documents also name a filter from the state's root ("ui/filters.selected_streak").
  if (steps[0] === 'ui' && steps[1] === 'filters' && !Object.hasOwn(filters, 'ui')) steps = steps.slice(2);
  for (const step of steps) {
    if (cur === null || typeof cur !== 'object' || !Object.hasOwn(cur as object, step)) return null;
    cur = (cur as Record<string, unknown>)[step];
  }
  return cur ?? null;
}

const valueText = (v: unknown) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

/** The range end as SQL; a virtual time goes in as a token so it is bound, never spliced. */
export function rangeEnd(filters: Filters): string {
  const vn = filters.virtual_now;
  return vn === null || vn === undefined || vn === '' ? 'now()' : `'${encodeToken(String(vn))}'::TIMESTAMPTZ`;
}

export function expandTemplate(template: string, bindings: Record<string, string> | null | undefined, filters: Filters): string {
  const tr = timeRange(filters.time_range);
  const end = rangeEnd(filters);
  let sql = template
    .replaceAll('{catalog}', CATALOG)
    .replaceAll('{time_range}', tr.interval)
    .replaceAll('{bucket}', tr.bucket)
    .replaceAll('{range_end}', end)
    .replaceAll('{range_start}', `${end} - INTERVAL '${tr.interval}'`);
  for (const [name, path] of Object.entries(bindings ?? {})) {
    if (typeof path !== 'string') continue;
    sql = sql.replaceAll(`{${name}}`, encodeToken(valueText(filterAtPath(filters, path))));
  }
  return sql;
}
