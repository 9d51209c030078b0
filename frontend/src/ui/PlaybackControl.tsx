import { useEffect, useMemo, useRef, useState } from 'react';
import { query } from '../bridge/commands';
import { expandTemplate } from '../lib/expandTemplate';
import { FIRST_DATA_SQL, LAST_DATA_SQL, frameRange, frameSql, groupFrames, stepOf, stepTitle, type FrameRange } from '../lib/playback';
import { liveForm, usePlayback } from '../lib/playbackStore';
import { useApp } from '../store/store';
import { GO_LIVE_EVENT } from './ActiveFilters';

const FRAME_MS = 200;
let firstDataMs: number | null = null;

/** The time text of a one-value query, or NaN. */
async function timeOf(sql: string): Promise<number> {
  try {
    const r = await query(sql);
    const v = r.rows?.[0]?.[0];
    return typeof v === 'string' && v ? new Date(v.replace(' ', 'T').replace(/([+-]\d{2})$/, '$1:00')).getTime() : NaN;
  } catch {
    return NaN;
  }
}

async function firstData(): Promise<number> {
  if (firstDataMs !== null) return firstDataMs;
  const t = await timeOf(FIRST_DATA_SQL);
  firstDataMs = Number.isNaN(t) ? Date.now() - 365 * 86_400_000 : t;
  return firstDataMs;
}

type Status = { kind: 'idle' } | { kind: 'loading'; done: number; total: number; empty: number } | { kind: 'ready'; count: number } | { kind: 'error' };

function viewQueries(viewId: string): string[] {
  const s = useApp.getState();
  const doc = s.config.views[viewId];
  const { virtual_now, ...filters } = s.ui.filters;
  const out = new Set<string>();
  for (const def of Object.values<any>(doc?.components ?? {})) {
    if (def?.data?.source === 'pgwire' && typeof def.data.query === 'string') out.add(expandTemplate(def.data.query, def.data.bindings, filters));
  }
  for (const [k, q] of Object.entries(s.registered)) if (k.startsWith(`${viewId}:`)) out.add(liveForm(q, virtual_now));
  return [...out];
}

const pad = (n: number) => String(n).padStart(2, '0');
function timeLabel(t: number | null, range: unknown): string {
  if (t === null) return 'Live';
  const d = new Date(t);
  const day = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return ['1h', '6h', '12h', '24h'].includes(String(range)) ? `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}` : day;
}

export function PlaybackControl({ viewId }: { viewId: string }) {
  const range = useApp((s) => s.ui.filters.time_range);
  const hierarchy = useApp((s) => ['org_name', 'team_name', 'user_email', 'project_name', 'agent_source'].map((k) => String(s.ui.filters[k] ?? '')).join('|'));
  const playing = useApp((s) => s.playing);
  const virtualNow = useApp((s) => s.ui.filters.virtual_now);
  const frameTime = usePlayback((s) => s.frameTime);
  const [status, setStatus] = useState<Status>({ kind: 'idle' });
  const [times, setTimes] = useState<number[]>([]);
  // The step of the frames prepared: finer than the range's own over a short history.
  const [preparedStep, setPreparedStep] = useState<number | null>(null);
  const [index, setIndex] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generation = useRef(0);

  const stop = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
    useApp.setState({ playing: false });
  };

  useEffect(() => {
    generation.current++;
    stop();
    setStatus({ kind: 'idle' });
    setTimes([]);
    setPreparedStep(null);
    setIndex(null);
    usePlayback.setState({ frames: {}, frameTime: null });
    // The control starts over at Live, so the queries do too.
    if (useApp.getState().ui.filters.virtual_now != null) useApp.getState().setFilter('virtual_now', null);
    return stop;
  }, [viewId, range, hierarchy]);

  // The moment cleared elsewhere (a filter chip, an event) brings the control back to Live.
  useEffect(() => {
    if (virtualNow != null || playing || usePlayback.getState().frameTime === null) return;
    setIndex(null);
    usePlayback.setState({ frameTime: null });
  }, [virtualNow, playing]);

  const show = (i: number, all: number[], setFilter: boolean) => {
    const n = Math.max(0, Math.min(all.length, i));
    const t = n >= all.length ? null : all[n];
    setIndex(n >= all.length ? null : n);
    usePlayback.setState({ frameTime: t });
    window.dispatchEvent(new CustomEvent('sdui:playback_frame', { detail: { time: t } }));
    if (setFilter) useApp.getState().setFilter('virtual_now', t === null ? null : new Date(t).toISOString());
  };

  async function prepare(): Promise<number[]> {
    if (status.kind === 'ready') return times;
    const gen = ++generation.current;
    // Asked at each preparation: new data moves the end of the history.
    const fr: FrameRange = frameRange(range, await firstData(), Date.now(), await timeOf(LAST_DATA_SQL));
    const qs = viewQueries(viewId);
    const frames: Record<string, { times: number[]; rows: any[] }> = {};
    let best: number[] = [];
    let empty = 0;
    setStatus({ kind: 'loading', done: 0, total: qs.length, empty });
    for (let i = 0; i < qs.length; i++) {
      try {
        const r = await query(frameSql(qs[i], fr));
        const set = groupFrames(r.columns, r.rows, range);
        if (set.times.length) frames[qs[i]] = set;
        else empty++;
        if (set.times.length > best.length) best = set.times;
      } catch {
        empty++;
      }
      if (gen !== generation.current) return [];
      setStatus({ kind: 'loading', done: i + 1, total: qs.length, empty });
    }
    usePlayback.setState({ frames });
    setTimes(best);
    setPreparedStep(fr.stepMs);
    setStatus(best.length ? { kind: 'ready', count: best.length } : { kind: 'error' });
    return best;
  }

  const startIndex = (all: number[]) => {
    if (frameTime === null) return all.length;
    const i = all.findIndex((t) => t >= frameTime);
    return i < 0 ? all.length : i;
  };

  const play = async () => {
    if (playing) {
      stop();
      if (index !== null) useApp.getState().setFilter('virtual_now', new Date(times[index]).toISOString());
      return;
    }
    const all = await prepare();
    if (!all.length) return;
    let i = frameTime === null ? 0 : Math.min(startIndex(all), all.length - 1);
    useApp.setState({ playing: true });
    show(i, all, true);
    timer.current = setInterval(() => {
      i++;
      if (i >= all.length) {
        stop();
        show(all.length, all, true);
      } else show(i, all, true);
    }, FRAME_MS);
  };

  const stepBy = async (d: number) => {
    const all = await prepare();
    if (!all.length) return;
    const from = frameTime === null ? all.length : startIndex(all);
    show(from + d, all, true);
  };

  const slide = (v: number) => {
    const all = times;
    show(v, all, false);
    if (settle.current) clearTimeout(settle.current);
    settle.current = setTimeout(() => {
      const t = v >= all.length ? null : all[v];
      useApp.getState().setFilter('virtual_now', t === null ? null : new Date(t).toISOString());
    }, 200);
  };

  const goLive = () => {
    stop();
    setIndex(null);
    usePlayback.setState({ frameTime: null });
    useApp.getState().setFilter('virtual_now', null);
  };

  useEffect(() => {
    const onGoLive = () => goLive();
    window.addEventListener(GO_LIVE_EVENT, onGoLive);
    return () => window.removeEventListener(GO_LIVE_EVENT, onGoLive);
  });

  const st = stepOf(range);
  const step = stepTitle(preparedStep ?? st.ms);
  const external = frameTime === null && typeof virtualNow === 'string' && virtualNow ? Date.parse(virtualNow) : NaN;
  const shownTime = frameTime ?? (Number.isNaN(external) ? null : external);
  const live = shownTime === null;
  const busy = status.kind === 'loading';
  const days = useMemo(() => st.historyDays, [st]);
  return (
    <div className="playback">
      <button className="pb-back" disabled={busy} title={busy ? 'Preparing history' : `Back ${step}`} onClick={() => stepBy(-1)}>‹</button>
      <button className="pb-play" disabled={busy} title={busy ? 'Preparing history' : playing ? 'Pause history' : 'Play history'} onClick={play}>{playing ? '❚❚' : '▶'}</button>
      <button className="pb-forward" disabled={busy || live} title={busy ? 'Preparing history' : `Forward ${step}`} onClick={() => stepBy(1)}>›</button>
      {busy ? (
        <div className="pb-progress">Preparing {status.done} of {status.total} charts</div>
      ) : (
        <input
          className="pb-slider"
          type="range"
          min={0}
          max={times.length}
          value={index ?? times.length}
          title={`Move through up to ${days} days in ${step} steps. Current: ${timeLabel(shownTime, range)}`}
          onChange={(e) => slide(Number(e.target.value))}
        />
      )}
      <span className="pb-time">{timeLabel(shownTime, range)}</span>
      {status.kind === 'error' && <span className="pb-error">No history</span>}
      <button className={`pb-live${live ? ' on' : ''}`} title={live ? 'Live' : 'Click to return to live'} onClick={live ? undefined : goLive}>●</button>
    </div>
  );
}
