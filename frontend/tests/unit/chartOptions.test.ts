import { describe, expect, it } from 'vitest';
import { genericOption } from '../../src/ui/components/chartOptions';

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
  it('hands rows to the chart as arrays in column order', () => {
    const o = genericOption('EChart', { title: 'T' }, ['name', 'value'], [{ name: 'a', value: 1 }, { value: 2, name: 'b' }]);
    expect(o.dataset).toEqual({ dimensions: ['name', 'value'], source: [['a', 1], ['b', 2]] });
  });
});
