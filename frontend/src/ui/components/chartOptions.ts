// Turns result rows into ECharts options; a document's own `option` is kept and gets the rows as
// its dataset when it brings no data of its own.
import type { Row } from '../../lib/chartTime';
import { localTimeText } from '../../lib/localTime';

const LARGE = 300;
const isNum = (v: unknown) => typeof v === 'number' || (typeof v === 'string' && v !== '' && !Number.isNaN(Number(v)));
const num = (v: unknown) => (typeof v === 'number' ? v : Number(v));

function hasOwnData(option: Record<string, any>): boolean {
  if (option.dataset) return true;
  const series = Array.isArray(option.series) ? option.series : option.series ? [option.series] : [];
  return series.some((s: any) => Array.isArray(s?.data));
}

// Rows' times are local time texts by now, so they are read as local time.
const localMs = (v: unknown) => new Date(String(v ?? '').replace(' ', 'T')).getTime();

/** Each row a bar from its `ts` to `ts` plus its duration, over a shared time line. */
function exactGantt(option: Record<string, any>, rows: Row[], label: string): Record<string, any> {
  const starts = rows.map((r) => localMs(r.ts));
  const known = starts.filter(Number.isFinite);
  const t0 = known.length ? Math.min(...known) : 0;
  const clock = (ms: number) => localTimeText(new Date(t0 + ms)).slice(5, 16);
  return {
    ...option,
    grid: { left: 120, right: 20, top: 30, bottom: 30 },
    xAxis: { type: 'value', min: 0, axisLabel: { formatter: clock } },
    yAxis: { type: 'category', data: rows.map((r) => String(r[label] ?? r.session_id ?? '')) },
    series: [
      // The gap before each bar: drawn, but neither seen nor clickable.
      { type: 'bar', stack: 'span', silent: true, itemStyle: { color: 'transparent' }, data: starts.map((s) => (Number.isFinite(s) ? s - t0 : 0)) },
      { type: 'bar', stack: 'span', data: rows.map((r) => Math.max(0, num(r.duration_secs) || 0) * 1000) },
    ],
  };
}

export function genericOption(type: string, props: Record<string, any>, columns: string[], rows: Row[]): Record<string, any> {
  const option: Record<string, any> = structuredClone(props.option ?? {});
  if (props.title && !option.title) option.title = { text: String(props.title), textStyle: { fontSize: 13 } };
  const cols = columns.length ? columns : Object.keys(rows[0] ?? {});
  const [c0, c1, c2] = cols;
  switch (type) {
    case 'HealthGauge':
      return { ...option, series: [{ type: 'gauge', min: 0, max: 100, data: [{ value: num(rows[0]?.value ?? 0), name: '' }] }] };
    case 'EChartTreemap':
      return { ...option, series: [{ type: 'treemap', data: rows.map((r) => ({ name: String(r[c0] ?? ''), value: num(r[c1]) })) }] };
    case 'EChartRadar': {
      const axes = cols.slice(1).filter((c) => rows.some((r) => isNum(r[c])));
      const max = (c: string) => Math.max(1, ...rows.map((r) => num(r[c]) || 0));
      return {
        ...option,
        radar: { indicator: axes.map((a) => ({ name: a, max: max(a) })) },
        series: [{ type: 'radar', data: rows.map((r) => ({ name: String(r[c0] ?? ''), value: axes.map((a) => num(r[a]) || 0) })) }],
      };
    }
    case 'EChartHeatmap':
    case 'EChartCohortHeatmap': {
      const xs = [...new Set(rows.map((r) => String(r[c0])))];
      const ys = [...new Set(rows.map((r) => String(r[c1])))];
      const vals = rows.map((r) => num(r[c2]) || 0);
      return {
        ...option,
        xAxis: { type: 'category', data: xs },
        yAxis: { type: 'category', data: ys },
        visualMap: { min: 0, max: Math.max(1, ...vals), calculable: true, orient: 'horizontal', left: 'center', bottom: 0 },
        series: [{ type: 'heatmap', data: rows.map((r, i) => [xs.indexOf(String(r[c0])), ys.indexOf(String(r[c1])), vals[i]]) }],
      };
    }
    case 'GanttChart': {
      const label = props.label_field ?? props.title_field ?? 'session_id';
      if (props.exact_bars) return exactGantt(option, rows, label);
      return {
        ...option,
        grid: { left: 120, right: 20, top: 30, bottom: 30 },
        xAxis: { type: 'value', name: 'seconds' },
        yAxis: { type: 'category', data: rows.map((r) => String(r[label] ?? r.session_id ?? '')) },
        series: [{ type: 'bar', data: rows.map((r) => num(r.duration_secs) || 0) }],
      };
    }
  }
  if (hasOwnData(option)) return option;
  // Rows as arrays: the chart library copies and scans object rows at several times the cost.
  option.dataset = { dimensions: cols, source: rows.map((r) => cols.map((c) => r[c])) };
  // Large results draw without the entry animation, which costs more than the drawing itself.
  if (rows.length > LARGE && option.animation === undefined) option.animation = false;
  if (!option.series) {
    const numeric = cols.slice(1).filter((c) => rows.some((r) => isNum(r[c])));
    if (props.chart === 'pie' || (option.series === undefined && props.chart !== 'bar' && cols.length === 2 && /pie/i.test(JSON.stringify(props)))) {
      option.series = [{ type: 'pie', radius: ['35%', '65%'], encode: { itemName: c0, value: c1 } }];
      return option;
    }
    const kind = cols.length === 2 || props.chart === 'bar' || type === 'DrillDownChart' ? 'bar' : 'line';
    option.series = numeric.map((c) => ({
      type: kind, name: c, stack: props.stacked ? 'total' : undefined,
      ...(rows.length > LARGE ? (kind === 'bar' ? { large: true } : { sampling: 'lttb', showSymbol: false }) : {}),
      encode: props.horizontal ? { y: c0, x: c } : { x: c0, y: c },
    }));
  }
  const cat = { type: 'category' };
  const val = { type: 'value' };
  const needsAxes = (Array.isArray(option.series) ? option.series : [option.series]).some((s: any) => s && s.type !== 'pie');
  if (needsAxes && !option.xAxis) option.xAxis = props.horizontal ? val : cat;
  if (needsAxes && !option.yAxis) option.yAxis = props.horizontal ? cat : val;
  if (!option.grid) option.grid = { left: 50, right: 20, top: 40, bottom: 30, containLabel: true };
  return option;
}
