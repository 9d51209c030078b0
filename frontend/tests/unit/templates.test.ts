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
    expect(formatChartTimestamps(two, { time_range: '7d' }, now).rows).toEqual([{ day: '12-19 01', date: '12-19' }]);
    expect(formatChartTimestamps({ columns: ['bucket'], rows: [] }, {}, now).rows).toEqual([]);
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
