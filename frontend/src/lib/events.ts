// Application events from the shell and what each does to the shared state.
import { listen, type Unlisten } from '../bridge/convention';
import { isViewDoc, scheduleRefresh, useApp } from '../store/store';
import { flushNavSave, inAnySpace, saveNav, spacesUsed } from './nav';

const obj = (p: unknown): Record<string, any> | null => (p && typeof p === 'object' && !Array.isArray(p) ? (p as Record<string, any>) : null);

export const EVENT_HANDLERS: Record<string, (payload: unknown) => unknown> = {
  // The window waits for what this returns before it closes.
  'window-closing': () => flushNavSave(),
  'view-updated': onViewDocument,
  'page-compiled': onViewDocument,
  'view-deleted'(p) {
    const id = obj(p)?.view_id;
    if (typeof id !== 'string') return;
    useApp.getState().removeView(id);
    saveNav(useApp.getState().config.nav, true);
  },
  'nav-updated'(p) {
    const config = obj(obj(p)?.config);
    if (config && Array.isArray(config.tabs)) useApp.setState((s) => ({ config: { ...s.config, nav: config as any } }));
  },
  'filters-changed'(p) {
    const f = obj(p);
    if (!f) return;
    for (const [k, v] of Object.entries(f)) useApp.getState().setFilter(k, v);
  },
  'sync-progress'(p) {
    const e = obj(p);
    if (!e) return;
    if ((e.stage === 'sync_complete' || e.stage === 'complete') && typeof e.records === 'number' && e.records > 0) scheduleRefresh();
  },
  'live-data'(p) {
    const e = obj(p);
    if (!e || typeof e.slice !== 'string' || !Array.isArray(e.rows)) return;
    if (useApp.getState().pushLive(e.slice, e.rows) && (e.slice === 'live_events' || e.slice === 'live_tools')) scheduleRefresh();
  },
};

function onViewDocument(p: unknown) {
  const e = obj(p);
  if (!e || typeof e.view_id !== 'string' || !isViewDoc(e.config)) return;
  const s = useApp.getState();
  const known = e.view_id in s.config.views;
  s.loadView(e.view_id, e.config);
  const nav = s.config.nav;
  const pinned = Array.isArray(nav.pinned) ? (nav.pinned as string[]) : [];
  if (!known && spacesUsed(nav) && !inAnySpace(nav, e.view_id) && !pinned.includes(e.view_id)) {
    const next = { ...nav, pinned: [...pinned, e.view_id] };
    useApp.setState((st) => ({ config: { ...st.config, nav: next } }));
    saveNav(next);
  }
  // A new view joins the list; an updated one keeps its place under its new title.
  const title = typeof e.config.title === 'string' ? e.config.title : e.view_id;
  const listed = s.config.available_views.find((v) => v.id === e.view_id);
  if (!listed || listed.title !== title) {
    useApp.setState((st) => ({
      config: {
        ...st.config,
        available_views: listed
          ? st.config.available_views.map((v) => (v.id === e.view_id ? { ...v, title } : v))
          : [...st.config.available_views, { id: e.view_id, title }],
      },
    }));
  }
}

/** Subscribes to every application event; the result removes them all. */
export async function subscribeAppEvents(extra: Record<string, (p: unknown) => void> = {}): Promise<Unlisten> {
  const offs: Unlisten[] = [];
  for (const [name, fn] of Object.entries({ ...EVENT_HANDLERS, ...extra })) {
    try {
      offs.push(await listen(name, fn));
    } catch {
      // Subscriptions outside the shell or refused by it are ignored.
    }
  }
  return () => offs.forEach((off) => off());
}
