import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { formatChartTimestamps } from '../../src/lib/chartTime';
import { expandTemplate } from '../../src/lib/expandTemplate';
import { scanReadOnlySql } from '../../src/lib/policy';
import { TIME_RANGES } from '../../src/lib/timeRanges';
import { decodeTokensAsLiterals, encodeToken, tokensToParams } from '../../src/lib/tokens';

const T = '{time_range}|{bucket}|{range_start}|{range_end}';

describe('expandTemplate', () => {
  const rows = Object.entries(TIME_RANGES).map(([key, r]) => [key, r.interval, r.bucket] as const);
  it.each([...rows, ['bogus', '24 hours', '5 minutes'] as const])('time range %s', (key, interval, bucket) => {
    expect(expandTemplate(T, null, { time_range: key })).toBe(
      `${interval}|${bucket}|now() - INTERVAL '${interval}'|now()`,
    );
    const vn = expandTemplate(T, null, { time_range: key, virtual_now: '2026-01-02 03:04:05' });
    const tok = `'${encodeToken('2026-01-02 03:04:05')}'::TIMESTAMPTZ`;
    expect(vn).toBe(`${interval}|${bucket}|${tok} - INTERVAL '${interval}'|${tok}`);
  });

  it('fills bindings from filter paths; missing paths give the empty text; unknown placeholders stay', () => {
    const f = { a: { b: 'x/y' }, n: 3 };
    const sql = expandTemplate("'{p}' '{q}' '{r}' {other} {catalog} '{s}'", { p: 'a.b', q: 'a/missing', r: 'n', s: 'ui/filters.n' }, f);
    expect(sql).toBe(`'${encodeToken('x/y')}' '${encodeToken('')}' '${encodeToken('3')}' {other} tallyglass__stream '${encodeToken('3')}'`);
  });

  it.each(["O'Brien", 'back\\slash', 'new\nline', '$1', 'héllo ✓ 🐢', ''])('value %j never reaches the text', (v) => {
    const { sql, params } = tokensToParams(`SELECT '${encodeToken(v)}', 'plain', '-- ${encodeToken(v)}x'`);
    expect(sql).toBe("SELECT $1, 'plain', $2");
    expect(params).toEqual([v, `-- ${v}x`]);
    expect(decodeTokensAsLiterals(`x = '${encodeToken(v)}'`)).toBe(`x = '${v.replace(/'/g, "''")}'`);
  });

  it('leaves tokens inside comments and double quotes alone', () => {
    const t = encodeToken('v');
    expect(tokensToParams(`SELECT 1 -- don't '${t}'\n, '${t}'`).params).toEqual(['v']);
  });
});

describe('read-only scan', () => {
  const table = JSON.parse(readFileSync(new URL('../../../src/tests/sql_policy_keyword_cases.json', import.meta.url), 'utf8'));
  it.each(table.cases as { sql: string; want: string }[])('$sql', ({ sql, want }) => {
    expect(scanReadOnlySql(sql) ?? 'ok').toBe(want);
  });
});

describe('chart time columns', () => {
  const now = Date.UTC(2026, 11, 19, 10, 2, 0);
  it('fills a 24h range of hourly rows with the missing five-minute labels', () => {
    const r = formatChartTimestamps(
      {
        columns: ['bucket', 'n', 'model'],
        rows: [
          { bucket: '2026-12-19 09:00:00Z', n: 4, model: 'm' },
          { bucket: '2026-12-19 08:00:00Z', n: 2, model: 'm' },
        ],
      },
      { time_range: '24h' },
      now,
    );
    expect(r.rows).toHaveLength(289);
    expect(r.rows[0]).toEqual({ bucket: '12-18 10:00', n: 0, model: null });
    expect(r.rows.find((x) => x.bucket === '12-19 09:00')).toEqual({ bucket: '12-19 09:00', n: 4, model: 'm' });
    expect(r.rows.at(-1)!.bucket).toBe('12-19 10:00');
  });

  it('leaves ranges with buckets over a day, several time columns and empty results unfilled', () => {
    const one = { columns: ['day', 'n'], rows: [{ day: '2026-12-01', n: 1 }] };
    expect(formatChartTimestamps(one, { time_range: '1y' }, now).rows).toEqual([{ day: '2026-12-01', n: 1 }]);
    const two = { columns: ['day', 'date'], rows: [{ day: '2026-12-19 01:00:00Z', date: '2026-12-19' }] };
    expect(formatChartTimestamps(two, { time_range: '7d' }, now).rows).toEqual([{ day: '12-19 01', date: '2026-12-19' }]);
    expect(formatChartTimestamps({ columns: ['bucket'], rows: [] }, {}, now).rows).toEqual([]);
  });

  // The rows' own bucket where it is coarser than the range's: one label per day, week or month.
  it.each([
    {
      name: 'daily rows in a 7-day range, filled day by day',
      cols: ['day', 'n'], range: '7d', values: ['2026-12-15 00:00:00Z', '2026-12-18 00:00:00Z'],
      labels: ['2026-12-12', '2026-12-13', '2026-12-14', '2026-12-15', '2026-12-16', '2026-12-17', '2026-12-18', '2026-12-19'],
    },
    {
      name: 'dates in a 24-hour range',
      cols: ['date', 'n'], range: '24h', values: ['2026-12-18', '2026-12-19'], labels: ['2026-12-18', '2026-12-19'],
    },
    {
      name: 'days of one month in the all-time range, not merged into the month',
      cols: ['bucket', 'n'], range: 'all', values: ['2026-11-03 00:00:00Z', '2026-11-04 00:00:00Z', '2026-11-09 00:00:00Z'],
      labels: ['2026-11-03', '2026-11-04', '2026-11-09'],
    },
    {
      name: 'months in a 90-day range, unfilled',
      cols: ['bucket', 'n'], range: '90d', values: ['2026-10-01 00:00:00Z', '2026-12-01 00:00:00Z'], labels: ['2026-10', '2026-12'],
    },
    {
      name: 'weeks in a 30-day range, unfilled',
      cols: ['bucket', 'n'], range: '30d', values: ['2026-11-30 00:00:00Z', '2026-12-14 00:00:00Z'], labels: ['2026-11-30', '2026-12-14'],
    },
  ])('$name', ({ cols, range, values, labels }) => {
    const rows = values.map((v, i) => ({ [cols[0]]: v, n: i + 1 }));
    const r = formatChartTimestamps({ columns: cols, rows }, { time_range: range }, now);
    expect(r.rows.map((x) => x[cols[0]])).toEqual(labels);
    expect(r.rows.filter((x) => x.n).map((x) => x.n)).toEqual(values.map((_, i) => i + 1));
  });

  it('keeps the range\'s bucket for clock times and a lone midnight of a bucket column', () => {
    const lone = { columns: ['bucket', 'n'], rows: [{ bucket: '2026-12-19 00:00:00Z', n: 1 }] };
    expect(formatChartTimestamps(lone, { time_range: '24h' }, now).rows).toHaveLength(289);
    const clock = { columns: ['bucket', 'n'], rows: [{ bucket: '2026-12-19 00:00:00Z', n: 1 }, { bucket: '2026-12-19 06:00:00Z', n: 2 }] };
    expect(formatChartTimestamps(clock, { time_range: '7d' }, now).rows).toHaveLength(169);
  });

  it('ends the filled range at virtual_now', () => {
    const r = formatChartTimestamps(
      { columns: ['bucket', 'n'], rows: [{ bucket: '2026-12-01 12:00:00Z', n: 1 }] },
      { time_range: '1h', virtual_now: '2026-12-01T12:30:00Z' },
      now,
    );
    expect(r.rows.at(-1)!.bucket).toBe('12:30:00');
    expect(r.rows).toHaveLength(121);
  });
});
