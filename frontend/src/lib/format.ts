// Figures as the pages show them: money, spans of time and grouped numbers.
/** The unit a title names for its figure, as seconds per unit; null for none. */
export function durationUnit(title: unknown): number | null {
  const t = String(title ?? '');
  if (/\bms\b|\(ms\)/i.test(t)) return 0.001;
  if (/\((s|sec|secs|seconds)\)|\bseconds\b/i.test(t)) return 1;
  if (/\((min|mins|minutes)\)|\bminutes\b/i.test(t)) return 60;
  if (/\bhours\b|\(h\)/i.test(t)) return 3600;
  return null;
}

/** A span of time as days, hours, minutes and seconds, the two largest parts shown. */
export function durationText(seconds: number): string {
  if (!Number.isFinite(seconds)) return '—';
  const sign = seconds < 0 ? '-' : '';
  let s = Math.abs(seconds);
  if (s === 0) return '0 s';
  if (s < 1) return `${sign}${Math.round(s * 1000)} ms`;
  if (s < 60) return `${sign}${s < 10 ? s.toFixed(1) : Math.round(s)} s`;
  s = Math.round(s);
  const parts: [number, string][] = [[Math.floor(s / 86_400), 'd'], [Math.floor((s % 86_400) / 3600), 'h'], [Math.floor((s % 3600) / 60), 'm'], [s % 60, 's']];
  const first = parts.findIndex(([n]) => n > 0);
  return sign + parts.slice(first, first + 2).filter(([n], i) => i === 0 || n > 0).map(([n, u]) => `${n}${u}`).join(' ');
}

const ZERO_UNITS = new Map([[0.001, 'ms'], [1, 's'], [60, 'min'], [3600, 'h']]);

// Built once: a formatter made per figure costs more than the rest of a table's rendering.
const MONEY = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const NUMBER = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

const UNIT_MARK = /\s*\((?:s|sec|secs|seconds|ms|min|mins|minutes|h)\)|\s+\bms\b/i;
const TIME_WORD = /\b(time|duration|wait|lag|age|latency)\b/i;

/**
 * A title or header over figures shown as spans of time ("2m 5s"): the unit it names for the raw
 * figure goes ("Avg ms" over seconds would mislead), and a word for time stands in where nothing
 * else says the figure is one.
 */
export function durationLabel(label: string): string {
  if (!UNIT_MARK.test(label)) return label;
  const rest = label.replace(UNIT_MARK, '').trim();
  return TIME_WORD.test(rest) ? rest : `${rest} time`;
}

/** Whether a KPI of this title and format shows its figure as a span of time. */
export const showsDuration = (format: unknown, title: unknown) =>
  format === 'duration' || (format !== 'percent' && format !== 'currency' && !/\(\$\)/.test(String(title ?? '')) && durationUnit(title) !== null);

export function formatValue(v: unknown, format?: string, title?: unknown): string {
  if (v === null || v === undefined || v === '') return '—';
  const n = typeof v === 'number' ? v : Number(v);
  if (Number.isNaN(n)) return String(v);
  // One grouping whatever the locale, as on the chart axes.
  if (format === 'currency' || /\(\$\)/.test(String(title ?? ''))) return `$${MONEY.format(n)}`;
  const unit = format === 'duration' ? 1 : format === 'percent' ? null : durationUnit(title);
  // Nothing reads in the unit the title names: "0 h" for hours, not "0 s".
  if (unit !== null) return n === 0 ? `0 ${ZERO_UNITS.get(unit) ?? 's'}` : durationText(n * unit);
  return NUMBER.format(n);
}


const MONEY_FIELD = /(^|_)(cost|usd)(_|$)/i;
const SECONDS_FIELD = /(_secs|_seconds)$/i;

/** Whether a table column's figures are shown as spans of time. */
export const columnShowsDuration = (field: string, label: string) =>
  !MONEY_FIELD.test(field) && !/\(\$\)/.test(label) && (SECONDS_FIELD.test(field) || durationUnit(label) !== null);

/** A table cell: money, durations and numbers by the column's field and label. */
export function cellText(v: unknown, field: string, label: string): string {
  if (v === null || v === undefined) return '—';
  if (typeof v !== 'number') return String(v);
  if (MONEY_FIELD.test(field) || /\(\$\)/.test(label)) return formatValue(v, 'currency');
  if (SECONDS_FIELD.test(field)) return durationText(v);
  return formatValue(v, undefined, label);
}
