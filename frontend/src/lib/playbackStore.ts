import { create } from 'zustand';
import type { Row } from './chartTime';
import { nearestFrame, type FrameSet } from './playback';
import { useApp } from '../store/store';

// Every widget asks for the live forms of its query on each change of the store: those of the
// moment shown are kept.
let formsOf: unknown = null;
const forms = new Map<string, string>();

/** A registered query with the virtual time's literal turned back into now(). */
export function liveForm(sql: string, virtualNow: unknown): string {
  if (virtualNow === null || virtualNow === undefined || virtualNow === '') return sql;
  if (formsOf !== virtualNow) {
    formsOf = virtualNow;
    forms.clear();
  }
  let out = forms.get(sql);
  if (out === undefined) {
    const lit = `'${String(virtualNow).replace(/'/g, "''")}'::TIMESTAMPTZ`;
    out = sql.split(lit).join('now()');
    forms.set(sql, out);
  }
  return out;
}

interface PlaybackState {
  /** Frame sets by query text (tokens decoded). */
  frames: Record<string, FrameSet>;
  /** The frame time shown, or null for live. */
  frameTime: number | null;
}

export const usePlayback = create<PlaybackState>()(() => ({ frames: {}, frameTime: null }));

/** The rows of the frame nearest the shown time for a component's registered query, else null. */
export function usePlaybackRows(storeKey: string): Row[] | null {
  const vn = useApp((s) => s.ui.filters.virtual_now);
  const query = useApp((s) => (s.registered[storeKey] ? liveForm(s.registered[storeKey], vn) : undefined));
  const set = usePlayback((s) => (query ? s.frames[query] : undefined));
  const t = usePlayback((s) => s.frameTime);
  if (!set || t === null) return null;
  const i = nearestFrame(set.times, t);
  return i < 0 ? null : set.rows[i];
}
