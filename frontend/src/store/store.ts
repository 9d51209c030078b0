import { create } from 'zustand';
import type { Row } from '../lib/chartTime';
import type { Filters } from '../lib/expandTemplate';
import { readStorage, writeStorage } from '../lib/settings';
import { TIME_RANGES } from '../lib/timeRanges';

export const LIVE_SLICES = [
  'cost_1min', 'sessions_1min', 'tools_1min', 'errors_1min', 'efficiency_1min', 'velocity_1min', 'live_events', 'live_tools',
] as const;
const RING = 10_000;
export const REFRESH_MERGE_MS = 5_000;

export type ViewDoc = Record<string, any>;

export interface CacheEntry {
  query: string;
  rows: Row[];
  columns: string[];
  updatedAt: number;
  queryVersion: number;
  sql: string;
  routeFilterSig: string;
  filterNotApplied?: string;
}

export interface Nav {
  tabs: { view_id: string; label: string; visible?: boolean; default?: boolean }[];
  tab_position: string;
  allow_user_reorder: boolean;
  allow_agent_tabs: boolean;
  [k: string]: unknown;
}

export interface ChatMessage {
  id: string;
  role: string;
  ts: string | number;
  content: string;
  blocks?: any[];
  engine?: string;
  componentId?: string;
  componentTitle?: string;
}

export interface ChatState {
  open: boolean;
  sessions: any[];
  activeSessionId: string | null;
  activeSession: { id: string; messages: ChatMessage[]; [k: string]: unknown } | null;
  loading: boolean;
  streamingBlocks: any[];
  pendingChatMessage: { prompt: string; display: string } | null;
  sidebarSection: string;
  error: string | null;
}

export const DEFAULT_FILTERS: Filters = {
  time_range: '24h', granularity: '1h', project: null, user: null, model: null, agent_source: null,
  fts_query: null, selected_session: null, selected_review: null, selected_streak: null,
};

export const RANGE_KEY = 'qmi:time_range';
/** The range chosen last time, or the default. */
function startFilters(): Filters {
  const stored = readStorage(RANGE_KEY);
  return { ...DEFAULT_FILTERS, ...(stored && Object.hasOwn(TIME_RANGES, stored) ? { time_range: stored } : {}) };
}

const CLEARS_STREAK = new Set(['time_range', 'virtual_now', 'agent_source', 'org_name', 'team_name', 'user_email', 'project_name']);

export interface AppState {
  data: Record<string, Row[]>;
  dataVersion: Record<string, number>;
  queryVersion: number;
  /** 'locked' while another program holds the database. */
  duckdbStatus: 'loading' | 'ready' | 'locked' | 'error';
  backfillComplete: boolean;
  ui: { active_view: string; filters: Filters; selectedComponent: string | null };
  config: {
    views: Record<string, ViewDoc>; available_views: { id: string; title: string }[]; nav: Nav; capabilities: { team_analysis: boolean };
    /** Where the program reads the agents' logs, from get_status. */
    agentFolders?: { claude: string; codex: string };
  };
  /** True once the database is known to hold no agent data at all; null while not known. */
  noData: boolean | null;
  recentSelections: { key: string; value: unknown }[];
  cache: Record<string, CacheEntry>;
  /** Components whose last run failed, by store key: they count as answered. */
  failed: Record<string, string>;
  /** Run-time queries per component store key, tokens decoded. */
  registered: Record<string, string>;
  /** Store keys of the query widgets on screen (a hidden tab's or a closed panel's are not). */
  shown: Record<string, true>;
  playing: boolean;
  chat: ChatState;
  past: Record<string, ViewDoc>[];
  future: Record<string, ViewDoc>[];

  setFilter(key: string, value: unknown): void;
  setActiveView(id: string): void;
  selectComponent(key: string | null): void;
  loadView(id: string, doc: ViewDoc, opts?: { undoable?: boolean }): void;
  removeView(id: string): void;
  pushLive(slice: string, rows: Row[]): boolean;
  bumpQueryVersion(): void;
  putCache(key: string, e: CacheEntry): void;
  dropCache(prefix: string): void;
  register(key: string, sql: string | null): void;
  markShown(key: string, on: boolean): void;
  undo(): void;
  redo(): void;
  setChat(patch: Partial<ChatState>): void;
}

export const defaultNav = (): Nav => ({ tabs: [], tab_position: 'top', allow_user_reorder: true, allow_agent_tabs: true });

export function isViewDoc(doc: unknown): doc is ViewDoc {
  return !!doc && typeof doc === 'object' && !Array.isArray(doc) && 'layout' in doc &&
    !!(doc as ViewDoc).components && typeof (doc as ViewDoc).components === 'object' && !Array.isArray((doc as ViewDoc).components);
}

// The widgets of a page register their queries and show themselves in one go, as a filter, a
// playback step or a page switch changes them all: the changes reach the store together, and
// its subscribers are told once. An undefined value removes the key.
type KeyedField = 'registered' | 'shown';
const pendingKeyed: Partial<Record<KeyedField, Map<string, unknown>>> = {};
function setKeyed(
  set: (fn: (s: AppState) => Partial<AppState>) => void, get: () => AppState, field: KeyedField, key: string, value: unknown,
) {
  const batch = pendingKeyed[field];
  const now = batch?.has(key) ? batch.get(key) : (get()[field] as Record<string, unknown>)[key];
  if (now === value) return;
  if (!batch) {
    const changes = (pendingKeyed[field] = new Map());
    queueMicrotask(() => {
      delete pendingKeyed[field];
      set((s) => {
        const next: Record<string, unknown> = { ...s[field] };
        for (const [k, v] of changes) {
          if (v === undefined) delete next[k];
          else next[k] = v;
        }
        return { [field]: next } as Partial<AppState>;
      });
    });
  }
  pendingKeyed[field]!.set(key, value);
}

export const useApp = create<AppState>()((set, get) => ({
  data: Object.fromEntries(LIVE_SLICES.map((s) => [s, []])),
  dataVersion: {},
  queryVersion: 0,
  duckdbStatus: 'loading',
  backfillComplete: false,
  ui: { active_view: 'overview-dashboard', filters: startFilters(), selectedComponent: null },
  config: { views: {}, available_views: [], nav: defaultNav(), capabilities: { team_analysis: false } },
  noData: null,
  recentSelections: [],
  cache: {},
  failed: {},
  registered: {},
  shown: {},
  playing: false,
  chat: {
    open: false, sessions: [], activeSessionId: null, activeSession: null, loading: false, streamingBlocks: [],
    pendingChatMessage: null, sidebarSection: 'chat', error: null,
  },
  past: [],
  future: [],

  setFilter(key, value) {
    if (key === 'time_range' && typeof value === 'string' && Object.hasOwn(TIME_RANGES, value)) writeStorage(RANGE_KEY, value);
    set((s) => {
      const filters = { ...s.ui.filters, [key]: value };
      if (CLEARS_STREAK.has(key) && s.ui.filters[key] !== value) filters.selected_streak = null;
      let recent = s.recentSelections;
      if (key.startsWith('selected_') && value !== null && value !== undefined) {
        const same = (r: { key: string; value: unknown }) => r.key === key && JSON.stringify(r.value) === JSON.stringify(value);
        recent = [...recent.filter((r) => !same(r)), { key, value }].slice(-10);
      }
      return { ui: { ...s.ui, filters }, recentSelections: recent };
    });
  },
  setActiveView(id) {
    set((s) => ({ ui: { ...s.ui, active_view: id, selectedComponent: null } }));
  },
  selectComponent(key) {
    set((s) => ({ ui: { ...s.ui, selectedComponent: key } }));
  },
  loadView(id, doc, opts) {
    set((s) => ({
      config: { ...s.config, views: { ...s.config.views, [id]: doc } },
      ...(opts?.undoable ? { past: [...s.past, s.config.views].slice(-50), future: [] } : {}),
    }));
  },
  removeView(id) {
    set((s) => {
      const views = { ...s.config.views };
      delete views[id];
      const nav: Nav = { ...s.config.nav, tabs: s.config.nav.tabs.filter((t) => t.view_id !== id) };
      if (Array.isArray(nav.spaces)) nav.spaces = (nav.spaces as any[]).map((sp) => ({ ...sp, tabs: (sp.tabs ?? []).filter((t: any) => t.view_id !== id) }));
      if (Array.isArray(nav.pinned)) nav.pinned = (nav.pinned as string[]).filter((p) => p !== id);
      const available = s.config.available_views.filter((v) => v.id !== id);
      const active = s.ui.active_view === id ? (nav.tabs[0]?.view_id ?? available[0]?.id ?? '') : s.ui.active_view;
      return {
        config: { ...s.config, views, nav, available_views: available },
        ui: { ...s.ui, active_view: active },
      };
    });
  },
  pushLive(slice, rows) {
    if (!(LIVE_SLICES as readonly string[]).includes(slice) || !Array.isArray(rows)) return false;
    set((s) => {
      const next = [...s.data[slice], ...rows];
      return {
        data: { ...s.data, [slice]: next.length > RING ? next.slice(next.length - RING) : next },
        dataVersion: { ...s.dataVersion, [slice]: (s.dataVersion[slice] ?? 0) + 1 },
      };
    });
    return true;
  },
  bumpQueryVersion() {
    set((s) => ({ queryVersion: s.queryVersion + 1 }));
  },
  putCache(key, e) {
    set((s) => ({ cache: { ...s.cache, [key]: e } }));
  },
  dropCache(prefix) {
    set((s) => ({ cache: Object.fromEntries(Object.entries(s.cache).filter(([k]) => !k.startsWith(prefix))) }));
  },
  register(key, sql) {
    setKeyed(set, get, 'registered', key, sql || undefined);
  },
  markShown(key, on) {
    setKeyed(set, get, 'shown', key, on ? true : undefined);
  },
  undo() {
    const { past, config, future } = get();
    if (!past.length) return;
    set({ past: past.slice(0, -1), future: [config.views, ...future], config: { ...config, views: past[past.length - 1] } });
  },
  redo() {
    const { past, config, future } = get();
    if (!future.length) return;
    set({ past: [...past, config.views], future: future.slice(1), config: { ...config, views: future[0] } });
  },
  setChat(patch) {
    set((s) => ({ chat: { ...s.chat, ...patch } }));
  },
}));

let refreshTimer: ReturnType<typeof setTimeout> | null = null;
/** Ingestion and live pushes within 5 s raise queryVersion once. */
export function scheduleRefresh() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(() => {
    refreshTimer = null;
    useApp.getState().bumpQueryVersion();
  }, REFRESH_MERGE_MS);
}

export const ROUTE_SIG_KEYS = ['virtual_now', 'org_name', 'team_name', 'user_email', 'project_name', 'agent_source'];
export const routeFilterSig = (f: Filters) => ROUTE_SIG_KEYS.map((k) => (f[k] === null || f[k] === undefined ? '' : String(f[k]))).join('|');
