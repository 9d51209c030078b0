// Where the chart library puts the texts of a chart, drawn server-side as SVG at the sizes the
// page's cells have: texts that run into each other or past the chart's edge.
import * as echarts from 'echarts';
import { describe, expect, it } from 'vitest';
import { genericOption, responsiveOption } from '../../src/ui/components/chartOptions';

interface Box { text: string; left: number; right: number; top: number; bottom: number }

function texts(option: Record<string, any>, width: number, height: number): Box[] {
  const chart = echarts.init(null as unknown as HTMLElement, 'dark', { renderer: 'svg', ssr: true, width, height });
  chart.setOption(responsiveOption(option));
  const svg = chart.renderToSVGString();
  chart.dispose();
  const out: Box[] = [];
  for (const m of svg.matchAll(/<text ([^>]*)>([^<]*)<\/text>/g)) {
    const attr = (name: string) => new RegExp(`${name}="([^"]*)"`).exec(m[1])?.[1];
    const size = Number(/font-size:(\d+(?:\.\d+)?)px/.exec(m[1])?.[1] ?? 12);
    const move = /translate\(([-\d.]+) ([-\d.]+)\)/.exec(attr('transform') ?? '');
    const x = Number(attr('x') ?? 0) + Number(move?.[1] ?? 0);
    const y = Number(attr('y') ?? 0) + Number(move?.[2] ?? 0);
    // Glyphs of the page's sans-serif fonts are about 0.6 of the size wide.
    const w = m[2].length * size * 0.6;
    const anchor = attr('text-anchor') ?? 'start';
    const left = anchor === 'middle' ? x - w / 2 : anchor === 'end' ? x - w : x;
    out.push({ text: m[2], left, right: left + w, top: y - size / 2, bottom: y + size / 2 });
  }
  return out;
}

const overlaps = (bs: Box[]) =>
  bs.flatMap((a, i) => bs.slice(i + 1).filter((b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom).map((b) => `${a.text} × ${b.text}`));
const outside = (bs: Box[], width: number) => bs.filter((b) => b.left < 0 || b.right > width).map((b) => b.text);

describe('chart texts stay clear of each other and inside the chart', () => {
  // The Performance page's gauge sits in a cell two columns wide; a wider window gives it more.
  it.each([[187, 240, 100], [187, 240, 57], [187, 240, 0], [320, 280, 88]])('health gauge %dx%d showing %d', (w, h, value) => {
    const bs = texts(genericOption('HealthGauge', { title: 'Claude Health' }, ['value'], [{ value }]), w, h);
    expect(bs.map((b) => b.text)).toContain(String(value));
    expect(overlaps(bs)).toEqual([]);
    expect(outside(bs, w)).toEqual([]);
  });

  // Cost by Agent stands three columns wide: names of agents must not be cut at the edge.
  it.each([200, 260, 640])('a pie of agents %d pixels wide names each slice whole', (w) => {
    const rows = [{ name: 'claude_code', value: 21.6 }, { name: 'codex', value: 0.51 }];
    const bs = texts(genericOption('DrillDownChart', { title: 'Cost by Agent', chart: 'pie' }, ['name', 'value'], rows), w, 240);
    expect(bs.map((b) => b.text).sort()).toEqual(['claude_code', 'codex']);
    expect(outside(bs, w)).toEqual([]);
    expect(overlaps(bs)).toEqual([]);
  });
});
