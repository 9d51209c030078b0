import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import {
  bootstrapProgress, fetchNavConfig, pushFilters, fetchViewConfig, fetchViewList, getDataDir, getStatus, openDataFolder, processRestart,
  requestDatabaseReset, retryDatabaseOpen, setWindowTheme, setZoom, updaterCheck, updaterDownloadAndInstall,
} from '../bridge/commands';
import { inDesktopShell, invoke } from '../bridge/convention';
import { subscribeAppEvents } from '../lib/events';
import { clampZoom, readStorage, storedZoom, writeStorage, ZOOM_KEY } from '../lib/settings';
import { loadSqlParser } from '../lib/sqlParser';
import { defaultNav, isViewDoc, useApp, type Nav } from '../store/store';
import { flushNavSave, reconcileNav, saveNav, spacesUsed, type Space } from '../lib/nav';
import { saveNavConfigRemote } from '../bridge/commands';
import { Dashboard } from './Dashboard';
import { TimeRangeSelector } from './components/Widget';
import { ChatPanel } from './ChatPanel';
import { StreakRequest } from './StreakRequest';
import { ActiveFilters } from './ActiveFilters';

const SqlExplorer = lazy(() => import('./SqlExplorer'));
const AccountDialog = lazy(() => import('./AccountDialog'));
const VERSION = '1.0.0';

let zoom = 1;
function applyZoom(z: number) {
  zoom = clampZoom(z);
  writeStorage(ZOOM_KEY, String(zoom));
  setZoom(zoom).catch(() => {});
}

// Phases of a database that cannot be opened yet: the program keeps trying, and so may the user.
const HELD_PHASES: Record<string, 'locked' | 'error'> = { locked: 'locked', unavailable: 'error' };

function Bootstrap({ onDone }: { onDone: () => void }) {
  const [pct, setPct] = useState(0);
  const [message, setMessage] = useState('Initializing...');
  const [held, setHeld] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const pollNow = useRef<() => void>(() => {});
  useEffect(() => {
    const start = Date.now();
    let finished = false;
    const bar = setInterval(() => setPct(Math.min(90, 90 * (1 - Math.exp(-(Date.now() - start) / 10_000)))), 200);
    let doneTimer: ReturnType<typeof setTimeout> | null = null;
    const poll = async () => {
      try {
        const p = await bootstrapProgress();
        if (finished) return;
        if (typeof p?.message === 'string') setMessage(p.message);
        const status = typeof p?.phase === 'string' ? HELD_PHASES[p.phase] : undefined;
        setHeld(!!status);
        useApp.setState({ duckdbStatus: status ?? 'loading' });
        if (p?.done === true) {
          finished = true;
          clearInterval(bar);
          clearInterval(poller);
          setPct(100);
          doneTimer = setTimeout(onDone, 400);
        }
      } catch {
        // The next poll tries again.
      }
    };
    pollNow.current = poll;
    const poller = setInterval(poll, 300);
    poll();
    return () => {
      finished = true;
      clearInterval(bar);
      clearInterval(poller);
      if (doneTimer) clearTimeout(doneTimer);
    };
  }, []);
  const retry = () => {
    setRetrying(true);
    retryDatabaseOpen()
      .catch(() => {})
      .finally(() => {
        setRetrying(false);
        pollNow.current();
      });
  };
  return (
    <div className={`bootstrap${held ? ' held' : ''}`}>
      <div className="bootstrap-status" role={held ? 'alert' : undefined}>{message}</div>
      {held ? (
        <button className="bootstrap-retry" disabled={retrying} onClick={retry}>{retrying ? 'Trying…' : 'Try again now'}</button>
      ) : (
        <div className="bar"><div className="bar-fill" style={{ width: `${pct}%` }} /></div>
      )}
    </div>
  );
}

function ResetDialog({ onClose }: { onClose: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await requestDatabaseReset();
      await processRestart();
    } catch (e) {
      setError((e as Error).message);
      setBusy(false);
    }
  };
  return (
    <div className="modal-backdrop" onClick={() => !busy && onClose()}>
      <div className="modal reset-dialog" onClick={(e) => e.stopPropagation()}>
        <h2>Delete local database?</h2>
        <p>The local database is deleted and rebuilt from the Claude Code and Codex folders at the next start. Chat history, view customisations, navigation and the agent folders are preserved.</p>
        {busy && !error && <p>Resetting database…</p>}
        {error && <p className="error">{error}</p>}
        <button disabled={busy} onClick={confirm}>Delete and restart</button>
        <button disabled={busy} onClick={onClose}>Cancel</button>
      </div>
    </div>
  );
}

function ClassicToggle() {
  const nav = useApp((s) => s.config.nav);
  const classic = nav.classic_tabs === true;
  return <button onClick={() => setNav({ ...nav, classic_tabs: !classic }, true)}>{classic ? 'Use spaces sidebar' : 'Use classic tabs'}</button>;
}

function SettingsMenu({ onAccount }: { onAccount: () => void }) {
  const [open, setOpen] = useState(false);
  const [update, setUpdate] = useState<{ version: string; notes?: string } | null>(null);
  const [checked, setChecked] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [about, setAbout] = useState<string | null>(null);
  const [reset, setReset] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => {
      updaterCheck()
        .then((u) => {
          setChecked(true);
          if (u && typeof u.version === 'string') setUpdate({ version: u.version, notes: u.notes });
        })
        .catch(() => {});
    }, 5000);
    return () => clearTimeout(t);
  }, []);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', esc);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', esc);
    };
  }, [open]);
  const install = async () => {
    if (!update) return;
    setStatus(`Downloading v${update.version}...`);
    try {
      await updaterDownloadAndInstall();
      await processRestart();
    } catch (e) {
      setStatus((e as Error).message);
    }
  };
  return (
    <div className="settings" ref={box}>
      <button className="settings-button" onClick={() => setOpen(!open)} title="Settings">⚙</button>
      {open && (
        <div className="menu">
          <div className="menu-version">{update || !checked ? `v${VERSION}` : `v${VERSION} · up to date`}</div>
          {update && <button onClick={install}>Update to v{update.version}</button>}
          {status && <div className="menu-status">{status}</div>}
          <button onClick={() => { setOpen(false); onAccount(); }}>Account…</button>
          <button onClick={() => setAbout('What\'s new: filtered dashboards, history playback, the SQL explorer and the notebook chat.')}>What's new</button>
          <button onClick={() => getDataDir().then((d) => setAbout(`Data directory: ${d}`), () => setAbout('Data directory: (unable to determine)'))}>About</button>
          <ClassicToggle />
          <button onClick={() => openDataFolder().then(() => setStatus(null), (e) => setStatus(`Show data folder failed: ${typeof e === 'string' ? e : (e as Error)?.message ?? String(e)}`))}>Show data folder</button>
          <button onClick={() => setReset(true)}>Delete local database…</button>
          {about && <div className="about">{about}</div>}
        </div>
      )}
      {reset && <ResetDialog onClose={() => setReset(false)} />}
    </div>
  );
}

async function loadViews() {
  try {
    const list = await fetchViewList();
    if (!Array.isArray(list)) return;
    useApp.setState((s) => ({ config: { ...s.config, available_views: list.map((v) => ({ id: v.id, title: v.title })) } }));
    const st = useApp.getState();
    if (list.length && !list.some((v) => v.id === st.ui.active_view)) st.setActiveView(list[0].id);
    for (const v of list) {
      const doc = await fetchViewConfig(v.id).catch(() => null);
      // A stored document that is an object is shown, broken or not: the page says what is wrong.
      if (isViewDoc(doc) || (doc && typeof doc === 'object' && !Array.isArray(doc))) useApp.getState().loadView(v.id, doc as any);
    }
  } catch {
    // No views: the page shows its empty state.
  }
}

async function loadNav() {
  try {
    const nav = (await fetchNavConfig()) as any;
    // No stored navigation answers null: the default navigation stands.
    const { nav: n, changed } = reconcileNav(nav && Array.isArray(nav.tabs) ? nav : defaultNav());
    useApp.setState((s) => ({ config: { ...s.config, nav: n } }));
    if (changed) saveNavConfigRemote(n).catch(() => {});
    const first = n.tabs.find((t: any) => t.default) ?? n.tabs[0];
    if (first && typeof first.view_id === 'string') useApp.getState().setActiveView(first.view_id);
  } catch {
    // Keeps the default navigation.
  }
}

const agentFolders = (st: any) => {
  const f = st?.agent_folders;
  return f && typeof f.claude === 'string' && typeof f.codex === 'string' ? { claude: f.claude, codex: f.codex } : undefined;
};

export function setNav(nav: Nav, now = false) {
  useApp.setState((s) => ({ config: { ...s.config, nav } }));
  saveNav(nav, now);
}

export function visibleSpaces(nav: Nav, teamAnalysis: boolean): Space[] {
  return ((nav.spaces as Space[] | undefined) ?? []).filter((sp) => !sp.requires || (sp.requires === 'team_analysis' && teamAnalysis));
}

/**
 * The space whose tabs are listed: the one that holds the page shown, so that its tabs are there
 * to pick (a start opens the default page whatever space was open last); for a page of no space,
 * the space chosen last. It is highlighted only while it holds the page shown.
 */
export function currentSpace(spaces: Space[], activeSpace: unknown, activeView: string): Space | undefined {
  const chosen = spaces.find((sp) => sp.id === activeSpace);
  if (chosen?.tabs.some((t) => t.view_id === activeView)) return chosen;
  return spaces.find((sp) => sp.tabs.some((t) => t.view_id === activeView)) ?? chosen ?? spaces[0];
}

function Tabs() {
  const nav = useApp((s) => s.config.nav);
  const views = useApp((s) => s.config.available_views);
  const active = useApp((s) => s.ui.active_view);
  const team = useApp((s) => s.config.capabilities.team_analysis);
  const tabButton = (t: { view_id: string; label: string }) => (
    <button key={t.view_id} className={t.view_id === active ? 'active' : ''} onClick={() => useApp.getState().setActiveView(t.view_id)}>
      {t.label}
    </button>
  );
  if (spacesUsed(nav)) {
    const spaces = visibleSpaces(nav, team);
    const current = currentSpace(spaces, nav.active_space, active);
    const holdsPage = !!current?.tabs.some((t) => t.view_id === active);
    const pinned = (Array.isArray(nav.pinned) ? (nav.pinned as string[]) : []).map((id) => ({ view_id: id, label: views.find((v) => v.id === id)?.title ?? id }));
    return (
      <nav className="tabs spaces">
        {spaces.map((sp) => (
          <button key={sp.id} className={`space${sp.id === current?.id && holdsPage ? ' active' : ''}`} onClick={() => activateSpace(sp)}>{sp.label}</button>
        ))}
        {(() => {
          const tabs = (current?.tabs ?? []).filter((t) => t.visible !== false);
          // A space of one page named as the space needs no second button.
          if (tabs.length === 1 && tabs[0].label === current?.label) return null;
          return (
            <>
              <span className="sep">|</span>
              {tabs.map(tabButton)}
            </>
          );
        })()}
        {pinned.length > 0 && <span className="sep">Saved:</span>}
        {pinned.map(tabButton)}
      </nav>
    );
  }
  const tabs = nav.tabs.length ? nav.tabs.filter((t) => t.visible !== false) : views.map((v) => ({ view_id: v.id, label: v.title }));
  return <nav className="tabs">{tabs.map(tabButton)}</nav>;
}

const SEARCH_VIEW = 'search-view';

// The search page lives in no space by default, so the top bar opens it.
function SearchButton() {
  const available = useApp((s) => s.config.available_views.some((v) => v.id === SEARCH_VIEW));
  const active = useApp((s) => s.ui.active_view === SEARCH_VIEW);
  if (!available) return null;
  return (
    <button className={`open-search${active ? ' active' : ''}`} title="Search messages and tool calls" onClick={() => useApp.getState().setActiveView(SEARCH_VIEW)}>
      Search
    </button>
  );
}

function activateSpace(sp: Space) {
  const nav = useApp.getState().config.nav;
  setNav({ ...nav, active_space: sp.id });
  const first = sp.tabs.find((t) => t.visible !== false);
  if (first) useApp.getState().setActiveView(first.view_id);
}

export function App() {
  const [booting, setBooting] = useState(inDesktopShell());
  const [theme, setTheme] = useState(() => (readStorage('theme') === 'light' ? 'light' : 'dark'));
  const [account, setAccount] = useState(false);
  const [sidebar, setSidebar] = useState<'chat' | 'sql' | null>(null);
  const active = useApp((s) => s.ui.active_view);
  const chatOpen = useApp((s) => s.chat.open);
  const unsub = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (!inDesktopShell()) {
      useApp.setState({ duckdbStatus: 'error' });
      return;
    }
    let gone = false;
    loadNav().then(loadViews);
    getStatus()
      .then((st) => useApp.setState((s) => ({ config: { ...s.config, capabilities: { team_analysis: st?.team_analysis_available === true }, agentFolders: agentFolders(st) } })))
      .catch(() => {});
    loadSqlParser().catch(() => {});
    subscribeAppEvents().then((off) => (gone ? off() : (unsub.current = off)));
    zoom = storedZoom();
    if (zoom !== 1) setZoom(zoom).catch(() => {});
    invoke('account_silent_relogin')
      .then((ok) => ok === true && window.dispatchEvent(new Event('qmi:account_changed')))
      .catch(() => {});
    const mfa = () => setAccount(true);
    window.addEventListener('qmi:mfa_required', mfa);
    return () => {
      gone = true;
      unsub.current?.();
      window.removeEventListener('qmi:mfa_required', mfa);
    };
  }, []);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
    writeStorage('theme', theme);
    if (inDesktopShell()) setWindowTheme(theme === 'dark').catch(() => {});
  }, [theme]);

  useEffect(() => {
    if (chatOpen) setSidebar('chat');
  }, [chatOpen]);

  // The application keeps the filters the user sees, for the notebook agent.
  const filters = useApp((s) => s.ui.filters);
  useEffect(() => {
    if (!inDesktopShell()) return;
    const t = setTimeout(() => pushFilters(filters).catch(() => {}), 250);
    return () => clearTimeout(t);
  }, [filters]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        // Escape closes only what is open: inside the editor, a field, a menu or a dialog it is theirs.
        const t = e.target as HTMLElement | null;
        if (e.defaultPrevented || t?.closest?.('.sql-explorer, input, textarea, select, [contenteditable], .menu, .modal')) return;
        if (document.querySelector('.settings .menu, .modal-backdrop')) return;
        useApp.getState().selectComponent(null);
        return;
      }
      if (!(e.ctrlKey || e.metaKey)) return;
      const k = e.key.toLowerCase();
      if (k === 'z') {
        e.preventDefault();
        if (e.shiftKey) useApp.getState().redo();
        else useApp.getState().undo();
      } else if (k >= '1' && k <= '5') {
        const st = useApp.getState();
        if (!spacesUsed(st.config.nav)) return;
        const sp = visibleSpaces(st.config.nav, st.config.capabilities.team_analysis)[Number(k) - 1];
        if (sp) {
          e.preventDefault();
          activateSpace(sp);
        }
      } else if (inDesktopShell() && (k === '=' || k === '+')) {
        e.preventDefault();
        applyZoom(zoom + 0.1);
      } else if (inDesktopShell() && k === '-') {
        e.preventDefault();
        applyZoom(zoom - 0.1);
      } else if (inDesktopShell() && k === '0') {
        e.preventDefault();
        applyZoom(1);
      }
    };
    const hidden = () => document.visibilityState === 'hidden' && flushNavSave();
    document.addEventListener('keydown', onKey);
    window.addEventListener('pagehide', flushNavSave);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('pagehide', flushNavSave);
      document.removeEventListener('visibilitychange', hidden);
    };
  }, []);

  if (booting) {
    return (
      <Bootstrap
        onDone={() => {
          useApp.setState({ duckdbStatus: 'ready', backfillComplete: true });
          setBooting(false);
        }}
      />
    );
  }
  return (
    <div className="app">
      <header className="topbar">
        <Tabs />
        <div className="topbar-actions">
          <ActiveFilters />
          <TimeRangeSelector />
          <SearchButton />
          <button className="open-sql" onClick={() => setSidebar(sidebar === 'sql' ? null : 'sql')}>SQL</button>
          <button className="open-chat" onClick={() => { setSidebar(sidebar === 'chat' ? null : 'chat'); useApp.getState().setChat({ open: sidebar !== 'chat' }); }}>Chat</button>
          <button className="theme-toggle" onClick={() => setTheme(theme === 'dark' ? 'light' : 'dark')}>{theme === 'dark' ? '☀' : '☾'}</button>
          <SettingsMenu onAccount={() => setAccount(true)} />
        </div>
      </header>
      {!inDesktopShell() && <div className="runtime-note">The desktop runtime is required to load data.</div>}
      <div className="main">
        <main className="content">{active && <Dashboard key={active} viewId={active} />}</main>
        {sidebar && (
          <aside className="sidebar">
            <button className="sidebar-close" title="Close" aria-label="Close panel" onClick={() => { setSidebar(null); if (sidebar === 'chat') useApp.getState().setChat({ open: false }); }}>×</button>
            {sidebar === 'sql' ? (
              <Suspense fallback={<div>Loading…</div>}>
                <SqlExplorer theme={theme} />
              </Suspense>
            ) : (
              <ChatPanel />
            )}
          </aside>
        )}
      </div>
      <StreakRequest />
      {account && (
        <Suspense fallback={null}>
          <AccountDialog onClose={() => setAccount(false)} />
        </Suspense>
      )}
    </div>
  );
}
