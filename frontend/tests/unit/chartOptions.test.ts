import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { chartHeight, genericOption, shortLabel } from '../../src/ui/components/chartOptions';
import { cellText, durationText, formatValue } from '../../src/lib/format';

describe('chart options', () => {
  it('places exact Gantt bars at their own times on one time line', () => {
    const rows = [
      { ts: '2026-12-01 10:05:00', session_id: 's1', duration_secs: 60, goal: 'B' },
      { ts: '2026-12-01 10:00:00', session_id: 's2', duration_secs: 30, goal: 'A' },
    ];
    const o = genericOption('GanttChart', { label_field: 'goal', exact_bars: true }, Object.keys(rows[0]), rows);
    expect(o.yAxis.data).toEqual(['B', 'A']);
    expect(o.series.map((s: any) => s.data)).toEqual([[300_000, 0], [60_000, 30_000]]);
    expect(o.xAxis.axisLabel.formatter(300_000)).toBe('12-01 10:05');
  });
  it('draws the built-in timelines at their own times, not as durations from 0', () => {
    const doc = JSON.parse(readFileSync(new URL('../../../src/views/builtin/sessions.json', import.meta.url), 'utf8'));
    const rows = [
      { ts: '2026-12-01 10:00:00', session_id: 's1', duration_secs: 600, project: 'a', streak_id: 'x', goal: 'g' },
      { ts: '2026-12-02 09:00:00', session_id: 's2', duration_secs: 60, project: 'b', streak_id: 'y', goal: 'h' },
    ];
    for (const name of ['session_timeline', 'goal_streak_timeline']) {
      const o = genericOption('GanttChart', doc.components[name].props, Object.keys(rows[0]), rows);
      expect(o.series[0].data, name).toEqual([0, 23 * 3_600_000]);
      expect(o.xAxis.axisLabel.formatter(0), name).toBe('12-01 10:00');
    }
  });
  it('labels every row of a timeline, growing with them and scrolling past its tallest', () => {
    const rows = (n: number) => Array.from({ length: n }, (_, i) => ({ ts: `2026-12-01 10:${String(i % 60).padStart(2, '0')}:00`, session_id: `s${i}`, duration_secs: 60, project: `p${i % 3}` }));
    const props = { label_field: 'project', exact_bars: true };
    for (const [n, height, shown] of [[3, 240, 3], [22, 456, 22], [200, 560, 27]] as const) {
      const o = genericOption('GanttChart', props, Object.keys(rows(1)[0]), rows(n));
      expect(chartHeight('GanttChart', props, n), `${n} rows`).toBe(height);
      expect(o.yAxis.axisLabel.interval, `${n} rows`).toBe(0);
      expect(o.yAxis.data.length).toBe(n);
      const zoom = o.dataZoom?.[0];
      expect(zoom ? zoom.endValue - zoom.startValue + 1 : n, `${n} rows`).toBe(shown);
    }
    expect(chartHeight('EChart', {}, 500)).toBe(240);
  });
  it('reads a gauge without a figure as a dash, not as 0', () => {
    for (const [value, shown] of [[null, '—'], [undefined, '—'], [0, '0'], [73.6, '74']] as const) {
      const g = genericOption('HealthGauge', {}, ['value'], value === undefined ? [] : [{ value }]).series[0];
      expect(g.detail.formatter(g.data[0].value), String(value)).toBe(shown);
    }
  });
  it('lists horizontal bars from the top in row order', () => {
    const o = genericOption('DrillDownChart', { horizontal: true }, ['name', 'value'], [{ name: '1. costliest', value: 9 }, { name: '2. next', value: 3 }]);
    expect(o.yAxis).toMatchObject({ type: 'category', inverse: true });
    expect(o.series[0].encode).toEqual({ y: 'name', x: 'value' });
    // A drill key column beside them is neither drawn nor a group.
    const keyed = genericOption('DrillDownChart', { horizontal: true, drill_value_field: 'key' }, ['name', 'value', 'key'], [{ name: '1. a', value: 9, key: 'k1' }, { name: '2. b', value: 3, key: 'k2' }]);
    expect(keyed.series.map((x: any) => x.encode)).toEqual([{ y: 'name', x: 'value' }]);
    expect(keyed.dataset.dimensions).toEqual(['name', 'value']);
    expect(keyed.yAxis).toMatchObject({ type: 'category', inverse: true });
  });
  it('draws the axes of a radar on one scale', () => {
    const rows = [{ team: 'a', reliability: 93.7, method: 27.1, delegation: 27.3, testing: 10.3 }, { team: 'b', reliability: 50, method: 40, delegation: 0, testing: 5 }];
    const percent = genericOption('EChartRadar', { title: 'T', max: 100 }, Object.keys(rows[0]), rows);
    expect(percent.radar.indicator.map((i: any) => [i.name, i.min, i.max])).toEqual(
      ['reliability', 'method', 'delegation', 'testing'].map((n) => [n, 0, 100]),
    );
    expect(percent.series[0].data[0]).toEqual({ name: 'a', value: [93.7, 27.1, 27.3, 10.3] });
    const counts = genericOption('EChartRadar', { title: 'T' }, Object.keys(rows[0]), rows);
    expect(new Set(counts.radar.indicator.map((i: any) => i.max))).toEqual(new Set([93.7]));
  });
  it('hands rows to the chart as arrays in column order', () => {
    const o = genericOption('EChart', { title: 'T' }, ['name', 'value'], [{ name: 'a', value: 1 }, { value: 2, name: 'b' }]);
    expect(o.dataset).toEqual({ dimensions: ['name', 'value'], source: [['a', 1], ['b', 2]] });
  });
  it('puts dollars and tokens on axes of their own, with a legend and money in the tooltip', () => {
    const rows = [{ bucket: '2026-12-01 10:00:00', cost_usd: 1.5, output_tokens: 600_000 }];
    const o = genericOption('EChart', { title: 'Cost Over Time', option: { xAxis: { type: 'time' }, yAxis: { type: 'value' } } }, Object.keys(rows[0]), rows);
    expect(o.legend).toEqual({ type: 'scroll', bottom: 0 });
    expect(o.series.map((x: any) => [x.name, x.yAxisIndex])).toEqual([['cost_usd', undefined], ['output_tokens', 1]]);
    expect(o.yAxis.map((a: any) => a.axisLabel.formatter(1_200_000))).toEqual(['$1.2M', '1.2M']);
    expect([0.002, 0.004, 2.5].map(o.yAxis[0].axisLabel.formatter)).toEqual(['$0.002', '$0.004', '$2.5']);
    expect(o.series[0].tooltip.valueFormatter(0.12345)).toBe('$0.12');
    expect(o.series[1].tooltip.valueFormatter(1234567)).toBe('1,234,567');
    expect(o.title).toBeUndefined();
    // One label per bucket, whatever the bucket: a time axis scaled to hours around one month.
    expect(o.xAxis).toMatchObject({ type: 'category' });
    const months = genericOption('EChart', { option: { xAxis: { type: 'time' } } }, ['bucket', 'n'], [{ bucket: '2025-06', n: 1 }]);
    expect(months.xAxis.type).toBe('category');
    expect(months.series[0].encode).toEqual({ x: 'bucket', y: 'n' });
  });
  it('draws one line per group and measure of a long result, leaving the count out', () => {
    const rows = [
      { bucket: 'd1', size: 'small', p50: 10, p75: 12, requests: 3 }, { bucket: 'd1', size: 'large', p50: 30, p75: 40, requests: 1 },
      { bucket: 'd2', size: 'small', p50: 11, p75: 13, requests: 2 },
    ];
    const o = genericOption('PerformanceTrendChart', {}, Object.keys(rows[0]), rows);
    expect(o.xAxis.data).toEqual(['d1', 'd2']);
    expect(o.series.map((x: any) => [x.name, x.data])).toEqual([
      ['small p50', [10, 11]], ['small p75', [12, 13]], ['large p50', [30, null]], ['large p75', [40, null]],
    ]);
    expect(o.legend).toBeDefined();
  });
  it('shortens labels: a path to its last part, a long text cut', () => {
    expect(shortLabel('/home/u/src/app/main.cpp')).toBe('main.cpp');
    expect(shortLabel('C:\\work\\repo\\')).toBe('repo');
    expect(shortLabel('req_011CUabcdefghijklmnopqrstuv', 12)).toBe('req_011CUab…');
  });
});

describe('figures', () => {
  it.each([
    [8606, '2h 23m'], [0.285, '285 ms'], [42, '42 s'], [90061, '1d 1h'], [3600, '1h'], [-75, '-1m 15s'],
  ])('shows %s seconds as %s', (secs, text) => expect(durationText(secs)).toBe(text));
  it('reads units from titles and fields, money and numbers grouped alike', () => {
    expect(formatValue(8606, 'number', 'Avg Duration (s)')).toBe('2h 23m');
    expect(formatValue(442887.4, 'number', 'Ingestion Lag (min)')).toBe('307d 13h');
    expect(formatValue(68.5, 'currency')).toBe('$68.50');
    expect(formatValue(2380, 'number', 'Messages')).toBe('2,380');
    // Nothing reads in the title's own unit.
    expect([formatValue(0, 'number', 'Goal Streak Hours'), formatValue(0, 'number', 'Wasted Time (s)'), formatValue(0, 'number', 'Ingestion Lag (min)')]).toEqual(['0 h', '0 s', '0 min']);
    expect(formatValue(1.5, 'number', 'Goal Streak Hours')).toBe('1h 30m');
    expect(cellText(7381.5, 'hours_ago', 'Hours ago')).toBe('307d 13h');
    expect(cellText(284516, 'avg_ms', 'Avg ms')).toBe('4m 45s');
    expect(cellText(0.123, 'cost_usd', 'Cost')).toBe('$0.12');
    expect(cellText(3600, 'wall_secs', 'Wall')).toBe('1h');
    expect(cellText('abc', 'x', 'x')).toBe('abc');
  });
});
