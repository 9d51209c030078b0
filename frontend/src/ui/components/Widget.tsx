import { lazy, memo, Suspense, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import Markdown from 'react-markdown';
import type { Row } from '../../lib/chartTime';
import { encodeToken } from '../../lib/tokens';
import { coversAllTime, TIME_RANGES } from '../../lib/timeRanges';
import { CHAT_VIEW, useComponentQuery } from '../../lib/useComponentQuery';
import { useApp } from '../../store/store';
import { chartHeight, genericOption } from './chartOptions';
import { durationLabel, formatValue, showsDuration } from '../../lib/format';
import { DataTable } from './DataTable';
import { usePlaybackRows } from '../../lib/playbackStore';
import { PROVENANCE, provenanceOf } from '../../lib/provenance';
import { runClickAction } from '../../lib/clickAction';
import type { ChartClick } from '../EChartView';

export { provenanceOf };

// The chart library is a large download of its own, kept out of the page's first script and
// fetched as the app starts. A chart drawn once it is there uses it directly: a lazy component
// suspends on its first draw however ready its module is, and the page holds back what a
// suspended part reveals for a while.
type ChartView = typeof import('../EChartView').EChartView;
let loadedChartView: ChartView | null = null;
const loadChartView = () =>
  import('../EChartView').then((m) => {
    loadedChartView = m.EChartView;
    return m;
  });
export const preloadCharts = () => void loadChartView().catch(() => {});
const LazyChartView = lazy(() => loadChartView().then((m) => ({ default: m.EChartView })));

export const COMPONENT_TYPES = [
  'KpiCard', 'StatStrip', 'DataTable', 'SearchBar', 'LiveFeed', 'HighPerfTimeSeries', 'GanttChart', 'ConversationTree',
  'ReviewAction', 'FilterBar', 'MarkdownRenderer', 'StatusIndicator', 'CodeDiff', 'TimeRangeSlider', 'TimeRangeSelector',
  'HierarchySelector', 'GranularitySlider', 'EChart', 'EChartHeatmap', 'EChartTreemap', 'EChartCohortHeatmap', 'EChartRadar',
  'Breadcrumb', 'DrillDownChart', 'ProjectActivityLine', 'PerformanceTrendChart', 'HealthGauge', 'CustomComponent',
] as const;
const KNOWN = new Set<string>(COMPONENT_TYPES);
const CHARTS = new Set(['EChart', 'EChartHeatmap', 'EChartTreemap', 'EChartCohortHeatmap', 'EChartRadar', 'DrillDownChart',
  'ProjectActivityLine', 'PerformanceTrendChart', 'HealthGauge', 'GanttChart']);

// Bucketed as plain timestamps (the session's zone is UTC): bucketing zoned ones costs ten times more.
const PROJECT_ACTIVITY_SQL =
  "SELECT time_bucket(INTERVAL '{bucket}', ts::TIMESTAMP)::TIMESTAMPTZ AS bucket, count(*) AS events FROM {catalog}.main.claude_conversations WHERE ts BETWEEN {range_start} AND {range_end} GROUP BY 1 ORDER BY 1";

export interface WidgetProps {
  viewId: string;
  name: string;
  def: Record<string, any>;
}

/** A title that may wrap after a slash, never inside a word ("Avg Messages/Session"). */
export function breakable(text: string): ReactNode {
  const parts = text.split('/');
  return parts.length === 1 ? text : parts.map((p, i) => (i ? [<wbr key={i} />, `/${p}`] : p));
}

/** Per-component store key: the view id, ":" and the component name. */
export const storeKeyOf = (viewId: string, name: string) => `${viewId}:${name}`;

/** Drawn again only when its own document entry changes; its data comes through the store. */
export const Widget = memo(function Widget({ viewId, name, def }: WidgetProps) {
  const type = String(def?.type ?? '');
  const own: Record<string, any> = def?.props && typeof def.props === 'object' ? def.props : {};
  // A click action may stand on the widget or in its props.
  const props = useMemo(() => (def?.on_click && !own.on_click ? { ...own, on_click: def.on_click } : own), [def?.on_click, own]);
  const selected = useApp((s) => s.ui.selectedComponent === storeKeyOf(viewId, name));
  const select = () => useApp.getState().selectComponent(storeKeyOf(viewId, name));
  const prov = provenanceOf(def ?? {});
  const title = props.title ?? def?.title;
  if (!KNOWN.has(type)) {
    return <div className="widget unknown">Unknown component: {type}</div>;
  }
  return (
    <div className={`widget${selected ? ' selected' : ''}`} data-component={name} data-type={type} onClick={select}>
      {(title || prov) && (
        <div className="widget-head">
          {title && (
            <span className="widget-title">
              {breakable(type === 'KpiCard' && showsDuration(props.format, title) ? durationLabel(String(title)) : String(title))}
              {coversAllTime(def?.data, String(title)) && <span className="all-time" title="Counts all the data, whatever the range chosen"> · all time</span>}
            </span>
          )}
          {prov && <span className={`prov prov-${prov}`} title={PROVENANCE[prov]}>{prov}</span>}
        </div>
      )}
      <WidgetBody viewId={viewId} name={name} def={def} type={type} props={props} />
    </div>
  );
});

function WidgetBody({ viewId, name, def, type, props }: WidgetProps & { type: string; props: Record<string, any> }) {
  const data: Record<string, any> = def?.data && typeof def.data === 'object' ? def.data : {};
  const effective = type === 'ProjectActivityLine' && !data.query ? { ...data, source: 'pgwire', query: PROJECT_ACTIVITY_SQL } : data;
  if (type === 'DrillDownChart' || Array.isArray(effective.drill_down)) {
    return <DrillDown viewId={viewId} name={name} type={type} props={props} data={effective} />;
  }
  return <QueryBody viewId={viewId} name={name} type={type} props={props} data={effective} storeKey={storeKeyOf(viewId, name)} />;
}

function QueryBody(p: { viewId: string; name: string; type: string; props: Record<string, any>; data: Record<string, any>; storeKey: string; template?: string; onPoint?: (v: string, name?: string) => void }) {
  // Charts cost the most to show: their answers come first.
  // A chat widget's name is a key of ours; its title says which one failed.
  const shownName = p.viewId === CHAT_VIEW ? String(p.props.title || 'Widget') : p.name;
  const q = useComponentQuery(p.storeKey, shownName, p.viewId, p.data, p.template, !CHARTS.has(p.type));
  const live = useApp((s) => (typeof p.data.slice === 'string' ? s.data[p.data.slice.replace(/^data\//, '')] : undefined));
  const frame = usePlaybackRows(p.storeKey);
  const noData = useApp((s) => s.noData === true);
  let rows: Row[] = frame ?? q.rows;
  // A frame brings its own columns; the live result's may differ. Kept while they are the same,
  // so that a chart whose rows did not change is not drawn again.
  const named = frame && frame.length ? Object.keys(frame[0]) : q.columns.length ? q.columns : Object.keys(rows[0] ?? {});
  const columnsKey = named.join('\u0000');
  let columns = useMemo(() => named, [columnsKey]); // eslint-disable-line react-hooks/exhaustive-deps
  if (p.data.source === 'sse' || p.data.source === 'zustand') {
    rows = live ?? [];
    columns = Object.keys(rows[0] ?? {});
  }
  return (
    <>
      {q.error && <div className="widget-error">{q.error}</div>}
      {q.filterNotApplied && <div className="filter-mark">filter not applied: {q.filterNotApplied}</div>}
      {p.data.source === 'pgwire' && !rows.length && (CHARTS.has(p.type) || p.type === 'DataTable') && !q.error ? (
        <div className={`widget-state ${q.loading ? 'loading' : 'empty'}`} role="status" style={{ height: CHARTS.has(p.type) ? p.props.height ?? 240 : undefined }}>
          {q.loading ? 'Loading…' : noData ? 'No data yet' : 'No data in this range'}
        </div>
      ) : (
        renderType(p.type, p.props, columns, rows, p.onPoint)
      )}
    </>
  );
}

function DrillDown({ viewId, name, type, props, data }: { viewId: string; name: string; type: string; props: Record<string, any>; data: Record<string, any> }) {
  const levels: any[] = Array.isArray(data.drill_down) ? data.drill_down : [];
  const [path, setPath] = useState<string[]>([]);
  // What the user clicked, for the breadcrumb, where the drilled value is a key behind it.
  const [shown, setShown] = useState<string[]>([]);
  const filters = useApp((s) => s.ui.filters);
  const resetSig = ['time_range', 'org_name', 'team_name', 'user_email'].map((k) => String(filters[k] ?? '')).join('|');
  const [lastSig, setLastSig] = useState(resetSig);
  const base = storeKeyOf(viewId, name);
  if (lastSig !== resetSig) {
    setLastSig(resetSig);
    if (path.length) {
      useApp.getState().dropCache(`${base}:drill:`);
      setPath([]);
    }
  }
  const depth = Math.min(path.length, levels.length);
  const level = depth ? levels[depth - 1] : null;
  const levelKey = depth ? `${base}:drill:${depth}:${path.slice(0, depth).join('>')}` : base;
  const template = level && typeof level.query === 'string'
    ? level.query.replaceAll('{value}', encodeToken(path[depth - 1]))
    : undefined;
  const goTo = (n: number) => {
    for (let i = n + 1; i <= depth; i++) useApp.getState().dropCache(`${base}:drill:${i}:`);
    setPath(path.slice(0, n));
  };
  const onPoint = (v: string, name?: string) => {
    if (depth >= levels.length) return;
    setPath([...path.slice(0, depth), v]);
    setShown([...shown.slice(0, depth), name ?? v]);
    window.dispatchEvent(new CustomEvent('sdui:drill', { detail: { key: base, level: depth + 1, value: v } }));
  };
  const label = (i: number) => {
    const l = levels[i];
    const name = shown[i] ?? path[i];
    return typeof l?.label === 'string' ? l.label.replaceAll('{value}', name) : name;
  };
  const levelProps = level?.props && typeof level.props === 'object' ? { ...props, ...level.props } : props;
  const levelType = level?.chart_type === 'table' ? 'DataTable' : type;
  return (
    <>
      {levels.length > 0 && (
        <div className="breadcrumb">
          <button onClick={() => goTo(0)}>All</button>
          {path.slice(0, depth).map((_, i) => (
            <span key={i}> › <button onClick={() => goTo(i + 1)}>{label(i)}</button></span>
          ))}
          {depth > 0 ? <button className="reset" onClick={() => goTo(0)}>Reset</button> : <span className="hint">Click to drill down</span>}
        </div>
      )}
      <QueryBody key={levelKey} viewId={viewId} name={name} type={levelType} props={levelProps} data={data} storeKey={levelKey} template={template} onPoint={onPoint} />
    </>
  );
}

function Filler({ children }: { children: ReactNode }) {
  return <div className="widget-body">{children}</div>;
}

// Parsed again only when its text changes, not on every filter change or playback step.
const MarkdownBody = memo(function MarkdownBody({ text }: { text: string }) {
  return <Filler><Markdown skipHtml>{text}</Markdown></Filler>;
});

function renderType(type: string, props: Record<string, any>, columns: string[], rows: Row[], onPoint?: (v: string, name?: string) => void): ReactNode {
  if (CHARTS.has(type)) return <ChartBody type={type} props={props} columns={columns} rows={rows} onPoint={onPoint} />;
  switch (type) {
    case 'KpiCard':
      return <div className="kpi-value" title={String(props.title ?? '')}>{formatValue(rows[0]?.value, props.format, props.title)}</div>;
    case 'StatStrip': {
      const stats: any[] = Array.isArray(props.stats) ? props.stats : [];
      const labelKey = typeof props.row_label_key === 'string' ? props.row_label_key : null;
      // One line per result row, named by its label column; without one, the first row alone.
      const lines = labelKey ? rows : rows.slice(0, 1);
      return (
        <div className="stat-strips">
          {(lines.length ? lines : [{}]).map((row, r) => (
            <div key={r} className="stat-strip" data-row={labelKey ? String(row[labelKey] ?? '') : undefined}>
              {labelKey && <div className="stat-row-label">{String(row[labelKey] ?? '—')}</div>}
              {stats.map((s, i) => (
                <div key={i} className="stat" title={row[s.key] == null ? s.na_tooltip : undefined}>
                  <div className="stat-label">{String(s.label ?? s.key)}</div>
                  <div className="stat-value">{formatValue(row[s.key], s.format, s.label)}</div>
                  {s.usd_key && s.usd_key !== s.key && <div className="stat-usd">{formatValue(row[s.usd_key], 'currency')}</div>}
                </div>
              ))}
            </div>
          ))}
        </div>
      );
    }
    case 'DataTable':
      return <DataTable props={props} columns={columns} rows={rows} />;
    case 'MarkdownRenderer':
      return <MarkdownBody text={String(rows[0]?.detail_md ?? props.content ?? '')} />;
    case 'StatusIndicator': {
      const status = String(rows[0]?.status ?? props.status ?? 'unknown');
      return <div className={`status status-${status.replace(/[^a-z0-9_-]/gi, '')}`}>● {status}</div>;
    }
    case 'CodeDiff': {
      const text = String(rows[0]?.diff ?? props.diff ?? '');
      return <pre className="diff">{text.split('\n').map((l, i) => <div key={i} className={l.startsWith('+') ? 'add' : l.startsWith('-') ? 'del' : ''}>{l}</div>)}</pre>;
    }
    case 'LiveFeed':
      return (
        <ul className="live-feed">
          {rows.slice(-Number(props.max_items ?? 50)).reverse().map((r, i) => <li key={i}>{JSON.stringify(r)}</li>)}
          {!rows.length && <li className="muted">No live events</li>}
        </ul>
      );
    case 'HighPerfTimeSeries':
      return rows.length ? <ChartBody type="EChart" props={props} columns={columns} rows={rows} /> : <div className="muted">No live data</div>;
    case 'ConversationTree':
      return <ul className="tree">{rows.map((r, i) => <li key={i} style={{ marginLeft: Number(r.depth ?? 0) * 12 }}>{String(r.role ?? '')}: {String(r.content_text ?? r.content ?? '')}</li>)}</ul>;
    case 'SearchBar':
      return <SearchBar placeholder={props.placeholder} />;
    case 'TimeRangeSelector':
    case 'TimeRangeSlider':
    case 'FilterBar':
      return <TimeRangeSelector />;
    case 'GranularitySlider':
      return <FilterSelect filter="granularity" options={['1m', '5m', '15m', '1h', '1d']} />;
    case 'HierarchySelector':
      return (
        <div className="hierarchy">
          {['org_name', 'team_name', 'user_email', 'project_name'].map((k) => <FilterInput key={k} filter={k} />)}
        </div>
      );
    case 'Breadcrumb':
      return <div className="breadcrumb">{String(props.title ?? '')}</div>;
    case 'ReviewAction':
      return <button onClick={() => window.dispatchEvent(new CustomEvent('chat:prefill', { detail: String(props.prompt ?? 'Review this page') }))}>{String(props.label ?? 'Ask for a review')}</button>;
    case 'CustomComponent':
      return rows.length ? <DataTable props={props} columns={columns} rows={rows} /> : <div className="muted">{String(props.text ?? '')}</div>;
  }
  return null;
}

function ChartBody({ type, props, columns, rows, onPoint }: { type: string; props: Record<string, any>; columns: string[]; rows: Row[]; onPoint?: (v: string, name?: string) => void }) {
  const option = useMemo(() => genericOption(type, props, columns, rows), [type, props, columns, rows]);
  const field = props.drill_value_field;
  const clickable = onPoint || props.on_click;
  const click: ChartClick = (p) => {
    // Items of a treemap are its own nodes; elsewhere an item is the result row of its index.
    const row = (type === 'EChartTreemap' ? null : rows[p.dataIndex]) ?? (p.data && typeof p.data === 'object' && !Array.isArray(p.data) ? (p.data as Row) : null);
    if (onPoint) onPoint(field && row ? String(row[field]) : p.name, p.name);
    else runClickAction(props.on_click, row, p.name);
  };
  // Fixed for the chart's life: changing it would draw the chart anew.
  const [direct] = useState(() => loadedChartView);
  const height = typeof props.height === 'number' || type === 'GanttChart' ? chartHeight(type, props, rows.length) : props.height ?? 240;
  const chart = (at: number) => {
    const View = direct ?? LazyChartView;
    const drawn = <View option={option} height={height} onClick={clickable ? click : undefined} focusIndex={at} />;
    return direct ? drawn : <Suspense fallback={<div className="echart" style={{ height }} />}>{drawn}</Suspense>;
  };
  return clickable ? <ChartKeys type={type} option={option} columns={columns} rows={rows} onPick={click} render={chart} /> : chart(-1);
}

/** The items a click can pick, in the chart's order, each with the name it is drawn under. */
function chartItems(type: string, option: Record<string, any>, columns: string[], rows: Row[]): { name: string; data: unknown }[] {
  if (type === 'EChartTreemap') {
    const data: any[] = option.series?.[0]?.data ?? [];
    return data.map((d) => ({ name: String(d?.name ?? ''), data: d }));
  }
  const c0 = columns[0] ?? Object.keys(rows[0] ?? {})[0];
  return rows.map((r) => ({ name: String(r[c0] ?? ''), data: r }));
}

// A clickable chart takes the focus: arrow keys walk its items, Enter or Space opens the one shown.
function ChartKeys({ type, option, columns, rows, onPick, render }: { type: string; option: Record<string, any>; columns: string[]; rows: Row[]; onPick: ChartClick; render: (at: number) => ReactNode }) {
  const items = useMemo(() => chartItems(type, option, columns, rows), [type, option, columns, rows]);
  const [at, setAt] = useState(-1);
  const current = at >= 0 && at < items.length ? at : -1;
  const onKeyDown = (e: KeyboardEvent) => {
    if (!items.length) return;
    const step: Record<string, number> = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 };
    if (e.key in step) setAt(current < 0 ? (step[e.key] > 0 ? 0 : items.length - 1) : (current + step[e.key] + items.length) % items.length);
    else if (e.key === 'Home') setAt(0);
    else if (e.key === 'End') setAt(items.length - 1);
    else if ((e.key === 'Enter' || e.key === ' ') && current >= 0) onPick({ name: items[current].name, value: undefined, data: items[current].data, dataIndex: current });
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div className="chart-keys" tabIndex={0} role="group" aria-label="Chart: arrow keys pick an item, Enter opens it" onKeyDown={onKeyDown} onBlur={() => setAt(-1)}>
      {render(current)}
      {current >= 0 && (
        <div className="chart-pick" aria-live="polite">
          {current + 1}/{items.length}: {items[current].name}
        </div>
      )}
    </div>
  );
}

function SearchBar({ placeholder }: { placeholder?: string }) {
  const value = useApp((s) => s.ui.filters.fts_query);
  return <input className="search" placeholder={placeholder ?? 'Search'} value={String(value ?? '')} onChange={(e) => useApp.getState().setFilter('fts_query', e.target.value || null)} />;
}

export function TimeRangeSelector() {
  return <FilterSelect filter="time_range" options={Object.keys(TIME_RANGES)} />;
}

function FilterSelect({ filter, options }: { filter: string; options: string[] }) {
  const value = String(useApp((s) => s.ui.filters[filter]) ?? '');
  const box = useRef<HTMLSelectElement>(null);
  const [shown, setShown] = useState(value);
  // The box holds the user's choice itself: the page writes it only when the filter changed
  // elsewhere. WebKitGTK paints a focused box's own text anew only once it loses the focus, so
  // the text seen is the page's, laid over the box's (drawn transparent).
  useEffect(() => {
    if (box.current && box.current.value !== value) box.current.value = value;
    setShown(value);
  }, [value]);
  return (
    <span className="select-box">
      <select ref={box} className={`filter-${filter}`} defaultValue={value} onChange={(e) => { setShown(e.target.value); useApp.getState().setFilter(filter, e.target.value); }}>
        {options.map((o) => <option key={o} value={o}>{o}</option>)}
      </select>
      <span className="select-value" aria-hidden="true">{shown}</span>
    </span>
  );
}

function FilterInput({ filter }: { filter: string }) {
  const value = useApp((s) => s.ui.filters[filter]);
  return <input placeholder={filter} value={String(value ?? '')} onChange={(e) => useApp.getState().setFilter(filter, e.target.value || null)} />;
}

