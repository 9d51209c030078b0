import * as echarts from 'echarts';
import { describe, expect, it } from 'vitest';
import { optionShape } from '../../src/lib/optionShape';
import { genericOption } from '../../src/ui/components/chartOptions';

// Drawn off screen as SVG, as the sorted list of its elements, each with its hover style in place
// of its class: a chart that keeps its parts may draw them in another order, and classes are
// numbered per chart.
const svg = (steps: Record<string, any>[], merge: boolean) => {
  const c = echarts.init(null as unknown as HTMLElement, undefined, { renderer: 'svg', ssr: true, width: 600, height: 300 });
  for (const o of steps) c.setOption({ ...o, animation: false }, { notMerge: !merge });
  const hover: Record<string, string> = {};
  const out = c.renderToSVGString()
    .replace(/<style[^>]*>([\s\S]*?)<\/style>/, (_, css: string) => {
      for (const m of css.matchAll(/\.(zr\d+-cls-\d+):hover\s*\{([^}]*)\}/g)) hover[m[1]] = m[2].replace(/\s+/g, '');
      return '';
    })
    .replace(/class="([^"]*)"/g, (_, cls: string) => `hover="${cls.split(' ').map((k) => hover[k] ?? '').join(' ')}"`)
    .replace(/zr\d+-/g, 'zr-')
    .match(/<[^>]+>[^<]*/g)!
    .sort();
  c.dispose();
  return out;
};
const chart = (type: string, props: Record<string, any>, rows: Record<string, unknown>[]) =>
  genericOption(type, props, Object.keys(rows[0] ?? {}), rows);

describe('option shape', () => {
  const week = (k: number) => Array.from({ length: 7 }, (_, i) => ({ day: `2026-12-${String(i + 1 + k).padStart(2, '0')} 00:00:00+00`, sessions: (i * 7 + k) % 11, messages: (i * 13 + k) % 50 }));
  // One chart at playback moments, the last of which it shows.
  const pie = (rows: [string, number][]) => chart('DrillDownChart', { chart: 'pie' }, rows.map(([name, value]) => ({ name, value })));
  const cells = (k: number) => Array.from({ length: 6 }, (_, i) => ({ day: `d${(i + k) % 4}`, hour: `h${i % 3}`, n: (i * 5 + k * 3) % 17 }));
  const sameShape: [string, Record<string, any>[]][] = [
    ['two series over days', [chart('EChart', { title: 'Activity' }, week(0)), chart('EChart', { title: 'Activity' }, week(3))]],
    ['bars with other categories', [chart('DrillDownChart', { horizontal: true }, [{ name: 'Bash', value: 9 }]), chart('DrillDownChart', { horizontal: true }, [{ name: 'Read', value: 4 }, { name: 'Bash', value: 3 }])]],
    // Each slice takes its colour from its place, whatever colour its name had before.
    ['slices that come, go and change places', [pie([['opus', 3], ['sonnet', 1]]), pie([['haiku', 2], ['opus', 5], ['sonnet', 1]]), pie([['sonnet', 4], ['gpt-5', 3], ['opus', 1]])]],
    ['a heat map whose scale grows', [chart('EChartHeatmap', {}, cells(0)), chart('EChartHeatmap', {}, cells(1))]],
  ];
  it.each(sameShape)('merges %s into the chart shown and draws what setting it anew draws', (_, steps) => {
    for (const o of steps) expect(optionShape(o)).toBe(optionShape(steps[0]));
    expect(svg(steps, true)).toEqual(svg(steps.slice(-1), false));
  });

  it('tells apart options that a merge would draw wrongly', () => {
    // A treemap keeps parts of the nodes it drew before.
    const tree = (rows: [string, number][]) => chart('EChartTreemap', {}, rows.map(([name, value]) => ({ name, value })));
    const a = tree([['src', 3], ['docs', 1]]);
    const b = tree([['tests', 2], ['src', 5]]);
    expect(svg([a, b], true)).not.toEqual(svg([b], false));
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
