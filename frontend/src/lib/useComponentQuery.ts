import { useEffect, useRef, useState } from 'react';
import { expandTemplate } from './expandTemplate';
import { routeQuery, QUERY_ABORTED } from './routeQuery';
import { decodeTokensAsLiterals } from './tokens';
import { routeFilterSig, useApp, type CacheEntry } from '../store/store';
import type { Row } from './chartTime';
import { liveForm, usePlayback } from './playbackStore';

export const CACHE_FRESH_MS = 30_000;
export const CHAT_VIEW = 'chat';

export interface ComponentQuery {
  rows: Row[];
  columns: string[];
  loading: boolean;
  error: string | null;
  filterNotApplied?: string;
}

// Whether a chart's query went out in this task. The shell runs commands on several threads,
// so queries sent in one task reach the engine in any order: the others wait for the next task.
let chartSentThisTask = false;
function chartSent() {
  if (chartSentThisTask) return;
  chartSentThisTask = true;
  setTimeout(() => (chartSentThisTask = false), 0);
}
// Once this task's other effects have run: at once, or a task later behind charts' queries.
function sendAfterCharts(send: () => void) {
  queueMicrotask(() => (chartSentThisTask ? setTimeout(send, 0) : send()));
}

/**
 * Rows of one "pgwire" component: cached for 30 s while nothing changed, one run at a time.
 * `afterCharts`: sent behind the queries of the charts that mount with it, so that the charts can
 * be drawn while the rest is answered.
 */
export function useComponentQuery(
  storeKey: string,
  name: string,
  viewId: string,
  data: Record<string, any> | undefined,
  templateOverride?: string,
  afterCharts = false,
): ComponentQuery {
  const filters = useApp((s) => s.ui.filters);
  // Widgets inside the notebook chat belong to no page and are always shown.
  const active = useApp((s) => s.ui.active_view === viewId || viewId === CHAT_VIEW);
  const ready = useApp((s) => s.backfillComplete);
  const playing = useApp((s) => s.playing);
  const queryVersion = useApp((s) => s.queryVersion);
  const cached = useApp((s) => s.cache[storeKey]);
  const [state, setState] = useState<{ loading: boolean; error: string | null }>({ loading: false, error: null });
  const [tick, setTick] = useState(0);
  const intervalRun = useRef(false);

  const isQuery = data?.source === 'pgwire';
  const template = templateOverride ?? (typeof data?.query === 'string' ? data.query : '');
  const sql = isQuery && template ? expandTemplate(template, data?.bindings, filters) : '';
  const sig = routeFilterSig(filters);

  useEffect(() => {
    if (!isQuery) return;
    const readable = decodeTokensAsLiterals(sql);
    useApp.getState().register(storeKey, readable && readable.trim() !== 'SELECT 1' ? readable : null);
  }, [storeKey, sql, isQuery]);

  // On screen with a query to answer: the page's Summarize waits for it.
  const answers = isQuery && !!sql && viewId !== CHAT_VIEW;
  useEffect(() => {
    if (!answers) return;
    useApp.getState().markShown(storeKey, true);
    return () => useApp.getState().markShown(storeKey, false);
  }, [answers, storeKey]);

  useEffect(() => {
    if (!isQuery || !sql || !active || !ready || playing) return;
    // A past moment with history frames for this query shows the frame, without a query.
    if (filters.virtual_now && usePlayback.getState().frames[liveForm(decodeTokensAsLiterals(sql), filters.virtual_now)]) return;
    const c = useApp.getState().cache[storeKey];
    const byInterval = intervalRun.current;
    intervalRun.current = false;
    if (!byInterval && c && c.sql === sql && c.routeFilterSig === sig && c.queryVersion === queryVersion && Date.now() - c.updatedAt < CACHE_FRESH_MS) {
      window.dispatchEvent(new CustomEvent('sdui:component_data', { detail: { key: storeKey, rows: c.rows, source: 'cache' } }));
      return;
    }
    const ctl = new AbortController();
    setState({ loading: true, error: null });
    const send = () => routeQuery(sql, filters, { signal: ctl.signal })
      .then((r) => {
        if (ctl.signal.aborted) return;
        const entry: CacheEntry = {
          query: decodeTokensAsLiterals(sql), rows: r.rows, columns: r.columns, updatedAt: Date.now(),
          queryVersion, sql, routeFilterSig: sig, ...(r.filterNotApplied ? { filterNotApplied: r.filterNotApplied } : {}),
        };
        useApp.getState().putCache(storeKey, entry);
        if (useApp.getState().failed[storeKey]) useApp.setState((s) => ({ failed: Object.fromEntries(Object.entries(s.failed).filter(([k]) => k !== storeKey)) }));
        setState({ loading: false, error: null });
        window.dispatchEvent(new CustomEvent('sdui:component_data', { detail: { key: storeKey, rows: r.rows, source: 'query' } }));
      })
      .catch((e: Error) => {
        if (ctl.signal.aborted || e.message === QUERY_ABORTED) return;
        setState({ loading: false, error: `${name}: ${e.message}` });
        useApp.setState((s) => ({ failed: { ...s.failed, [storeKey]: e.message } }));
      });
    // A query dropped before it goes out is aborted unsent.
    if (afterCharts) sendAfterCharts(send);
    else {
      chartSent();
      send();
    }
    return () => ctl.abort();
  }, [isQuery, sql, sig, active, ready, playing, queryVersion, tick, storeKey, afterCharts]);

  useEffect(() => {
    if (!isQuery || data?.refresh !== 'interval' || !active || !ready) return;
    const ms = Number(data?.refresh_interval_ms);
    if (!Number.isFinite(ms) || ms <= 0) return;
    const t = setInterval(() => {
      intervalRun.current = true;
      setTick((n) => n + 1);
    }, ms);
    return () => clearInterval(t);
  }, [isQuery, data?.refresh, data?.refresh_interval_ms, active, ready]);

  return {
    rows: cached?.rows ?? [],
    columns: cached?.columns ?? [],
    loading: state.loading || (!cached && !state.error && isQuery && !!sql),
    error: state.error,
    filterNotApplied: cached?.filterNotApplied,
  };
}
