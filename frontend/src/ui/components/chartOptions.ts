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

// A timeline's rows each get their label: the chart grows with them, and past its tallest it
// scrolls through them.
const GANTT_ROW_PX = 18;
const GANTT_FRAME_PX = 60; // the grid's top and bottom
const GANTT_MAX_PX = 560;

/** The height of a chart of that type with that many rows. */
export function chartHeight(type: string, props: Record<string, any>, rows: number): number {
  const base = typeof props.height === 'number' ? props.height : 240;
  if (type !== 'GanttChart') return base;
  return Math.max(base, Math.min(GANTT_MAX_PX, rows * GANTT_ROW_PX + GANTT_FRAME_PX));
}

function everyRowLabelled(option: Record<string, any>, rows: number, props: Record<string, any>): Record<string, any> {
  const fit = Math.max(1, Math.floor((chartHeight('GanttChart', props, rows) - GANTT_FRAME_PX) / GANTT_ROW_PX));
  const out: Record<string, any> = { ...option, yAxis: { ...option.yAxis, axisLabel: { ...(option.yAxis?.axisLabel ?? {}), interval: 0 } } };
  if (rows <= fit) return out;
  return {
    ...out,
    grid: { ...out.grid, right: 30 },
    dataZoom: [
      { type: 'slider', yAxisIndex: 0, startValue: 0, endValue: fit - 1, width: 14, right: 6, zoomLock: true, showDetail: false, brushSelect: false },
      { type: 'inside', yAxisIndex: 0, startValue: 0, endValue: fit - 1, zoomLock: true, zoomOnMouseWheel: false, moveOnMouseWheel: true, moveOnMouseMove: false },
    ],
  };
}

/** Money columns by name: costs, prices and amounts in dollars. */
export const isMoneyColumn = (c: string) => /(^|_)(cost|usd|spend|savings|price)(_|$)/i.test(c);

const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });
const COMPACT = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });
const MONEY = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
export const moneyText = (v: unknown) => {
  const n = num(v);
  return Number.isFinite(n) ? `$${MONEY.format(n)}` : String(v ?? '');
};
const numberText = (v: unknown) => (Number.isFinite(num(v)) ? GROUPED.format(num(v)) : String(v ?? ''));
const axisNumber = (v: number) => (Math.abs(v) >= 10_000 ? COMPACT.format(v) : GROUPED.format(v));
const CENTS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 3 });
// Ticks under a dollar keep a third decimal, so that $0.002 and $0.004 do not both read $0.
const axisMoney = (v: number) => (Math.abs(v) >= 10_000 ? `$${COMPACT.format(v)}` : `$${(Math.abs(v) < 1 ? CENTS : GROUPED).format(v)}`);

/** A label short enough for an axis or a slice: a path's last part, a long text cut. */
export function shortLabel(v: unknown, max = 20): string {
  let s = String(v ?? '');
  if (/^(\/|[A-Za-z]:\\|~\/)/.test(s) && /[\\/]/.test(s.slice(1))) s = s.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? s;
  return s.length > max ? `${s.slice(0, max - 1)}…` : s;
}

// Formatters are made once: a chart whose option is unchanged keeps the very same functions.
const sliceLabel = (p: any) => shortLabel(p.name, 16);
const categoryLabel = (v: unknown) => shortLabel(v, 14);
const rankLabel = (v: unknown) => shortLabel(v, 22);

const asList = (x: any) => (Array.isArray(x) ? x : x ? [x] : []);

/** One unit per axis, a legend for two series or more, shortened category labels, money as money. */
function readable(option: Record<string, any>, props: Record<string, any>) {
  const series = asList(option.series).filter((s: any) => s && typeof s === 'object');
  const horizontal = !!props.horizontal;
  const named = (s: any) => String(s.name ?? (horizontal ? s.encode?.x : s.encode?.y) ?? s.encode?.value ?? '');
  // A bare "value" column carries the unit of the widget's title.
  const money = (s: any) =>
    props.format === 'currency' || isMoneyColumn(named(s)) || (named(s) === 'value' && /\b(cost|spend|savings|expensive)\b|\$/i.test(String(props.title ?? '')));
  const axisSeries = series.filter((s: any) => s.type !== 'pie' && s.type !== 'gauge' && s.type !== 'treemap' && s.type !== 'radar');
  for (const s of series) {
    if (s.type === 'gauge' || s.type === 'treemap' || s.type === 'radar') continue;
    s.tooltip = { ...(s.tooltip ?? {}), valueFormatter: s.tooltip?.valueFormatter ?? (money(s) ? moneyText : numberText) };
  }
  if (series.length > 1 && option.legend === undefined) option.legend = { type: 'scroll', bottom: 0 };
  if (option.legend && typeof option.legend === 'object' && !Array.isArray(option.legend) && !Object.keys(option.legend).length) {
    option.legend = { type: 'scroll', bottom: 0 };
  }
  for (const s of series.filter((x: any) => x.type === 'pie')) {
    s.center ??= ['50%', '50%'];
    s.avoidLabelOverlap = true;
    s.label = { formatter: sliceLabel, overflow: 'truncate', width: 110, ...(s.label ?? {}) };
  }
  if (!axisSeries.length) return option;
  const valueKey = horizontal ? 'xAxis' : 'yAxis';
  const catKey = horizontal ? 'yAxis' : 'xAxis';
  const moneyAll = axisSeries.every(money);
  const mixed = !moneyAll && axisSeries.some(money);
  if (mixed && !Array.isArray(option[valueKey])) {
    // Dollars on the first axis, the other unit on a second one: a total of tokens would flatten the costs.
    const first = option[valueKey] ?? { type: 'value' };
    option[valueKey] = [{ ...first, name: first.name ?? '$', axisLabel: { formatter: axisMoney, ...(first.axisLabel ?? {}) } }, { type: 'value', name: axisSeries.filter((s: any) => !money(s)).map(named).join(', '), splitLine: { show: false }, axisLabel: { formatter: axisNumber } }];
    for (const s of axisSeries) if (!money(s)) s[horizontal ? 'xAxisIndex' : 'yAxisIndex'] = 1;
    // Room above for the axis names and on the right for the second axis.
    if (!option.grid || Array.isArray(option.grid)) option.grid = { left: 50, right: 50, top: 40, bottom: 40, containLabel: true };
    else option.grid = { ...option.grid, top: Math.max(Number(option.grid.top) || 0, 40), right: Math.max(Number(option.grid.right) || 0, 50) };
  } else {
    for (const ax of asList(option[valueKey])) {
      if (ax && typeof ax === 'object' && (ax.type ?? 'value') === 'value') ax.axisLabel = { formatter: moneyAll ? axisMoney : axisNumber, ...(ax.axisLabel ?? {}) };
    }
  }
  for (const ax of asList(option[catKey])) {
    if (!ax || typeof ax !== 'object') continue;
    if (ax.type === 'category') ax.axisLabel = { hideOverlap: true, formatter: horizontal ? rankLabel : categoryLabel, ...(ax.axisLabel ?? {}) };
    else ax.axisLabel = { hideOverlap: true, ...(ax.axisLabel ?? {}) };
  }
  if (option.legend && option.grid && typeof option.grid === 'object' && !Array.isArray(option.grid)) option.grid.bottom = Math.max(Number(option.grid.bottom) || 0, 40);
  return option;
}

const COUNT_COLUMN = /^(requests|count|n|rows)$/i;

/**
 * Long results, where a text column after the first names a group ("size"), drawn as one line per
 * group and measure; stacked into one series they would zig-zag between the groups.
 */
function groupedSeries(option: Record<string, any>, props: Record<string, any>, cols: string[], rows: Row[]): Record<string, any> | null {
  if (!rows.length || cols.length < 3) return null;
  const [x] = cols;
  const group = cols.slice(1).find((c) => rows.every((r) => r[c] === null || r[c] === undefined || !isNum(r[c])));
  if (!group) return null;
  let measures = cols.filter((c) => c !== x && c !== group && rows.some((r) => isNum(r[c])));
  if (measures.some((m) => !COUNT_COLUMN.test(m))) measures = measures.filter((m) => !COUNT_COLUMN.test(m));
  if (!measures.length) return null;
  const xs = [...new Set(rows.map((r) => String(r[x])))];
  const groups = [...new Set(rows.map((r) => String(r[group] ?? '—')))];
  const at = new Map(rows.map((r) => [`${String(r[group] ?? '—')}\u0000${String(r[x])}`, r]));
  const kind = props.chart === 'bar' ? 'bar' : 'line';
  option.series = groups.flatMap((g) =>
    measures.map((m) => ({
      type: kind, name: measures.length > 1 ? `${g} ${m}` : g, connectNulls: true, showSymbol: xs.length < 60,
      data: xs.map((v) => {
        const r = at.get(`${g}\u0000${v}`);
        return r && isNum(r[m]) ? num(r[m]) : null;
      }),
    })),
  );
  option.xAxis ??= { type: 'category', data: xs };
  if (!Array.isArray(option.xAxis) && option.xAxis.type === 'category' && !option.xAxis.data) option.xAxis.data = xs;
  if (!Array.isArray(option.xAxis) && option.xAxis.type === 'time') option.xAxis = { ...option.xAxis, type: 'category', data: xs };
  option.yAxis ??= { type: 'value' };
  option.tooltip ??= { trigger: 'axis' };
  if (!option.grid) option.grid = { left: 50, right: 20, top: 20, bottom: 40, containLabel: true };
  return option;
}

// A ring with the score in its middle: the scale's end marks sit low at its two ends, clear of
// the score, and the ring alone shows how full it is (ticks and labels all round the dial would
// run into the score in a small cell).
/** A gauge of 0 to 100; without a figure (nothing measured) it reads "—". */
function healthGauge(value: number | null): Record<string, any> {
  return {
    type: 'gauge', min: 0, max: 100, startAngle: 220, endAngle: -40, radius: '90%', center: ['50%', '55%'], splitNumber: 10,
    progress: { show: true, width: 10 }, axisLine: { lineStyle: { width: 10 } },
    pointer: { show: false }, anchor: { show: false }, axisTick: { show: false }, splitLine: { show: false },
    axisLabel: { distance: 14, fontSize: 10, formatter: gaugeEnds },
    title: { show: false },
    detail: { offsetCenter: [0, 0], fontSize: 26, fontWeight: 600, formatter: value === null ? gaugeUnknown : gaugeValue },
    data: [{ value: value ?? 0, name: '' }],
  };
}
const gaugeEnds = (v: number) => (v === 0 || v === 100 ? String(v) : '');
const gaugeValue = (v: number) => String(Math.round(v));
const gaugeUnknown = () => '—';

/**
 * A pie in a narrow chart names its slices in a legend below it: labels around it would run
 * past the chart's edges ("claude_cod…"). The switch follows the chart's width as it resizes.
 */
export function responsiveOption(option: Record<string, any>): Record<string, any> {
  const series = asList(option.series);
  if (!series.some((s: any) => s?.type === 'pie') || option.media) return option;
  const narrow = {
    legend: { show: true, type: 'scroll', bottom: 0 },
    series: series.map((s: any) => (s?.type === 'pie' ? { label: { show: false }, labelLine: { show: false }, center: ['50%', '45%'] } : {})),
  };
  const wide = { legend: option.legend ?? { show: false }, series: series.map((s: any) => (s?.type === 'pie' ? { label: { show: true }, labelLine: { show: true }, center: s.center ?? ['50%', '50%'] } : {})) };
  return { baseOption: option, media: [{ query: { maxWidth: PIE_LABELS_MIN_PX }, option: narrow }, { option: wide }] };
}
const PIE_LABELS_MIN_PX = 380;

export function genericOption(type: string, props: Record<string, any>, columns: string[], rows: Row[]): Record<string, any> {
  // The column a click drills by is a key behind the drawn name, not something to draw.
  const key = props.drill_value_field;
  const cols = columns.length ? columns : Object.keys(rows[0] ?? {});
  const drawn = typeof key === 'string' && cols.indexOf(key) > 0 ? cols.filter((c) => c !== key) : columns;
  return readable(baseOption(type, props, drawn, rows), props);
}

function baseOption(type: string, props: Record<string, any>, columns: string[], rows: Row[]): Record<string, any> {
  // The widget's head shows the title, so the chart draws none of its own.
  const option: Record<string, any> = structuredClone(props.option ?? {});
  const cols = columns.length ? columns : Object.keys(rows[0] ?? {});
  const [c0, c1, c2] = cols;
  switch (type) {
    case 'HealthGauge': {
      const v = rows[0]?.value;
      return { ...option, series: [healthGauge(v === null || v === undefined || v === '' || !isNum(v) ? null : num(v))] };
    }
    case 'EChartTreemap':
      return { ...option, series: [{ type: 'treemap', data: rows.map((r) => ({ name: String(r[c0] ?? ''), value: num(r[c1]) })) }] };
    case 'EChartRadar': {
      const axes = cols.slice(1).filter((c) => rows.some((r) => isNum(r[c])));
      // The axes of a radar measure one thing: one scale for all, the document's own when it
      // names one (percentages run to 100), else the largest figure; an axis scaled to its own
      // largest figure would draw every leader on the outer ring.
      const given = Number(props.max);
      const max = Number.isFinite(given) && given > 0 ? given : Math.max(1, ...rows.flatMap((r) => axes.map((a) => num(r[a]) || 0)));
      return {
        ...option,
        radar: { indicator: axes.map((a) => ({ name: a, min: 0, max })) },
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
      if (props.exact_bars) return everyRowLabelled(exactGantt(option, rows, label), rows.length, props);
      return everyRowLabelled({
        ...option,
        grid: { left: 120, right: 20, top: 30, bottom: 30 },
        xAxis: { type: 'value', name: 'seconds' },
        yAxis: { type: 'category', data: rows.map((r) => String(r[label] ?? r.session_id ?? '')) },
        series: [{ type: 'bar', data: rows.map((r) => num(r.duration_secs) || 0) }],
      }, rows.length, props);
    }
  }
  if (hasOwnData(option)) return option;
  const pivot = !option.series && props.chart !== 'pie' ? groupedSeries(option, props, cols, rows) : null;
  if (pivot) return pivot;
  // Rows as arrays: the chart library copies and scans object rows at several times the cost.
  option.dataset = { dimensions: cols, source: rows.map((r) => cols.map((c) => r[c])) };
  // Large results draw without the entry animation, which costs more than the drawing itself.
  if (rows.length > LARGE && option.animation === undefined) option.animation = false;
  if (!option.series) {
    const numeric = cols.slice(1).filter((c) => rows.some((r) => isNum(r[c])));
    if (props.chart === 'pie' || (option.series === undefined && props.chart !== 'bar' && cols.length === 2 && /pie/i.test(JSON.stringify(props)))) {
      option.series = [{ type: 'pie', radius: ['30%', '55%'], encode: { itemName: c0, value: c1 } }];
      return option;
    }
    const kind = cols.length === 2 || props.chart === 'bar' || type === 'DrillDownChart' ? 'bar' : 'line';
    option.series = numeric.map((c) => ({
      type: kind, name: c, stack: props.stacked ? 'total' : undefined,
      ...(rows.length > LARGE ? (kind === 'bar' ? { large: true } : { sampling: 'lttb', showSymbol: false }) : {}),
      encode: props.horizontal ? { y: c0, x: c } : { x: c0, y: c },
    }));
  }
  // Rows arrive with their times cut to the bucket's label ("2026-06", "06-01 12"), one per
  // bucket: a time axis would read them as instants and scale to the hours around a single one.
  const timeKey = props.horizontal ? 'yAxis' : 'xAxis';
  if (option[timeKey] && !Array.isArray(option[timeKey]) && option[timeKey].type === 'time') option[timeKey] = { ...option[timeKey], type: 'category' };
  const cat = { type: 'category' };
  const val = { type: 'value' };
  const needsAxes = (Array.isArray(option.series) ? option.series : [option.series]).some((s: any) => s && s.type !== 'pie');
  if (needsAxes && !option.xAxis) option.xAxis = props.horizontal ? val : cat;
  // Ranked rows read from the top, in the order the query gives them.
  if (needsAxes && !option.yAxis) option.yAxis = props.horizontal ? { ...cat, inverse: true } : val;
  if (!option.grid) option.grid = { left: 50, right: 20, top: 20, bottom: 30, containLabel: true };
  return option;
}
