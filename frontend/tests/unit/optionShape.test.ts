import * as echarts from 'echarts';
import { describe, expect, it } from 'vitest';
import { optionShape } from '../../src/lib/optionShape';
import { genericOption } from '../../src/ui/components/chartOptions';

// Drawn off screen as SVG, as the list of its elements: a chart that keeps its parts may draw
// them in another order, and class names are numbered per chart.
const svg = (steps: Record<string, any>[], merge: boolean) => {
  const c = echarts.init(null as unknown as HTMLElement, undefined, { renderer: 'svg', ssr: true, width: 600, height: 300 });
  for (const o of steps) c.setOption({ ...o, animation: false }, { notMerge: !merge });
  const out = c.renderToSVGString().replace(/zr\d+-cls-\d+/g, 'cls').replace(/zr\d+-/g, 'zr-').match(/<[^>]+>[^<]*/g)!.sort();
  c.dispose();
  return out;
};
const chart = (type: string, props: Record<string, any>, rows: Record<string, unknown>[]) =>
  genericOption(type, props, Object.keys(rows[0] ?? {}), rows);

describe('option shape', () => {
  const week = (k: number) => Array.from({ length: 7 }, (_, i) => ({ day: `2026-12-${String(i + 1 + k).padStart(2, '0')} 00:00:00+00`, sessions: (i * 7 + k) % 11, messages: (i * 13 + k) % 50 }));
  // Pairs of one chart at two playback moments.
  const sameShape: [string, Record<string, any>, Record<string, any>][] = [
    ['two series over days', chart('EChart', { title: 'Activity' }, week(0)), chart('EChart', { title: 'Activity' }, week(3))],
    ['bars with other categories', chart('DrillDownChart', { horizontal: true }, [{ name: 'Bash', value: 9 }]), chart('DrillDownChart', { horizontal: true }, [{ name: 'Read', value: 4 }, { name: 'Bash', value: 3 }])],
  ];
  it.each(sameShape)('merges %s into the chart shown and draws what setting it anew draws', (_, a, b) => {
    expect(optionShape(a)).toBe(optionShape(b));
    expect(svg([a, b], true)).toEqual(svg([b], false));
  });

  it('tells apart options that a merge would draw wrongly', () => {
    // A merge keeps each slice's colour by name, where a new option colours them in order.
    const pie = (rows: Record<string, unknown>[]) => chart('EChart', { chart: 'pie' }, rows);
    const a = pie([{ model: 'opus', cost_usd: 3 }, { model: 'sonnet', cost_usd: 1 }]);
    const b = pie([{ model: 'haiku', cost_usd: 2 }, { model: 'opus', cost_usd: 5 }, { model: 'sonnet', cost_usd: 1 }]);
    expect(svg([a, b], true)).not.toEqual(svg([b], false));
    expect(a.series[0].type).toBe('pie');
    expect(optionShape(a)).toBeNull();

    const base = { legend: { show: true }, xAxis: { type: 'category' }, yAxis: {}, series: [{ type: 'line', name: 'a', data: [1] }, { type: 'line', name: 'b', data: [2] }] };
    const variants = [
      { ...base, legend: undefined },
      { ...base, series: [base.series[1], base.series[0]] },
      { ...base, series: [base.series[0]] },
      { ...base, series: [{ ...base.series[0], name: 'c' }, base.series[1]] },
      { ...base, yAxis: [{}, {}] },
    ];
    for (const v of variants) expect(optionShape(v)).not.toBe(optionShape(base));
    // Only data differs: the same shape.
    expect(optionShape({ ...base, series: base.series.map((s) => ({ ...s, data: [7, 8, 9] })) })).toBe(optionShape(base));
  });
});
