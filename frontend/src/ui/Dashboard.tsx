import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { saveViewConfig } from '../bridge/commands';
import { useApp, type AppState, type ViewDoc } from '../store/store';
import { Widget } from './components/Widget';
import { summarizePage } from '../lib/summarize';
import { PlaybackControl } from './PlaybackControl';
import { EmptyRange } from './EmptyRange';
import { collapsedSections, inAnySpace, saveNav, spacesUsed, toggleSection } from '../lib/nav';
import { moveCell, type Direction, type GridRow } from '../lib/gridEdit';

function Cell({ viewId, name, doc }: { viewId: string; name: string; doc: ViewDoc }) {
  const def = doc.components?.[name];
  if (!def) return <div className="widget missing">{name}</div>;
  return <Widget viewId={viewId} name={name} def={def} />;
}

type Move = (row: number, cell: number, dir: Direction) => void;

/** The rows of a grid layout; older documents give a flat `gridItems` list, others none. */
function gridRows(layout: Record<string, any>, doc: ViewDoc, cols: number): GridRow[] {
  if (Array.isArray(layout.rows)) return layout.rows;
  if (Array.isArray(layout.gridItems)) {
    return [{ height: 'auto', cells: layout.gridItems.map((g: any) => ({ component: String(g.component ?? g.i ?? g.id), col_span: g.col_span ?? g.w })) }];
  }
  return [{ height: 'auto', cells: Object.keys(doc.components ?? {}).map((c) => ({ component: c, col_span: cols })) }];
}

/** Spans scaled so that the cells shown fill their row, as when their partners stand elsewhere. */
export function fillRow(spans: number[], cols: number, reflow: boolean): number[] {
  const total = spans.reduce((a, b) => a + b, 0);
  if (!reflow || total >= cols || spans.length > cols) return spans;
  const out = spans.map((s) => Math.max(1, Math.floor((s * cols) / total)));
  let rest = cols - out.reduce((a, b) => a + b, 0);
  for (let i = 0; rest > 0; i = (i + 1) % out.length, rest--) out[i]++;
  return out;
}

function Grid({ viewId, doc, layout, edit, skip, onMove }: { viewId: string; doc: ViewDoc; layout: Record<string, any>; edit: boolean; skip?: (name: string) => boolean; onMove?: Move }) {
  const cols = Number(layout.columns) || 12;
  const gap = typeof layout.gap === 'string' ? layout.gap : '12px';
  const rows = gridRows(layout, doc, cols);
  return (
    <div className={`grid${edit ? ' editing' : ''}`} style={{ gap }}>
      {rows.map((row, i) => {
        const cells = (Array.isArray(row?.cells) ? row.cells : []).filter((c) => !skip?.(c.component));
        if (!cells.length) return null;
        const spans = fillRow(cells.map((c) => Math.min(cols, Math.max(1, Number(c.col_span) || cols))), cols, !edit);
        return (
          <div key={i} className="grid-row" style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`, gap, minHeight: row.height && row.height !== 'auto' && row.height !== '1fr' ? row.height : undefined }}>
            {cells.map((c, j) => (
              <div key={c.component} className="cell" style={{ gridColumn: `span ${spans[j]}` }}>
                {edit && onMove && (
                  <div className="move">
                    <button title="Move up" disabled={i === 0 && cells.length === 1} onClick={() => onMove(i, j, 'up')}>▲</button>
                    <button title="Move left" disabled={j === 0} onClick={() => onMove(i, j, 'left')}>◀</button>
                    <button title="Move right" disabled={j === cells.length - 1} onClick={() => onMove(i, j, 'right')}>▶</button>
                    <button title="Move down" disabled={i === rows.length - 1 && cells.length === 1} onClick={() => onMove(i, j, 'down')}>▼</button>
                  </div>
                )}
                <Cell viewId={viewId} name={c.component} doc={doc} />
              </div>
            ))}
          </div>
        );
      })}
    </div>
  );
}

/** A details group under its heading; folding it is remembered in the navigation. */
function DetailsSection({ viewId, doc, layout, title, names }: { viewId: string; doc: ViewDoc; layout: Record<string, any>; title: string; names: Set<string> }) {
  const collapsed = useApp((s) => collapsedSections(s.config.nav, viewId).includes(title));
  const toggle = () => {
    const next = toggleSection(useApp.getState().config.nav, viewId, title);
    useApp.setState((s) => ({ config: { ...s.config, nav: next } }));
    saveNav(next);
  };
  return (
    <section className={`details-section${collapsed ? ' collapsed' : ''}`} data-section={title}>
      <h2>
        <button className="details-toggle" aria-expanded={!collapsed} onClick={toggle}>{collapsed ? '▸' : '▾'} {title}</button>
      </h2>
      {!collapsed && <Grid viewId={viewId} doc={doc} layout={layout} edit={false} skip={(n) => !names.has(n)} />}
    </section>
  );
}

const CARD_MIN_PX = 170;
const BAND_GAP_PX = 12;

/** Columns for `count` cards in `width` pixels: as few rows as fit, and rows as even as can be. */
export function bandColumns(count: number, width: number): number {
  if (count <= 0) return 1;
  const fit = Math.max(1, Math.floor((width + BAND_GAP_PX) / (CARD_MIN_PX + BAND_GAP_PX)));
  const rows = Math.ceil(count / fit);
  return Math.ceil(count / rows);
}

// Cards in even rows: a last card alone would stretch across the whole band.
function SummaryBand({ children }: { children: ReactNode[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const columns = width ? bandColumns(children.length, width) : Math.min(children.length, 4);
  return (
    <div ref={box} className="summary-band" style={{ '--band-columns': columns } as CSSProperties}>
      {children}
    </div>
  );
}

/** A grid page: the summary band, the ungrouped cells, then the details sections in layout order. */
function GridPage({ viewId, doc, layout, edit, onMove }: { viewId: string; doc: ViewDoc; layout: Record<string, any>; edit: boolean; onMove?: Move }) {
  const comps = doc.components ?? {};
  if (edit) return <Grid viewId={viewId} doc={doc} layout={layout} edit onMove={Array.isArray(layout.rows) ? onMove : undefined} />;
  // This layout's own summary cards, in the order its rows give them.
  const rows = gridRows(layout, doc, Number(layout.columns) || 12);
  const summary = new Set(rows.flatMap((r) => (Array.isArray(r?.cells) ? r.cells : []).map((c) => c.component)).filter((n) => comps[n]?.band === 'summary'));
  const sections = new Map<string, Set<string>>();
  for (const row of rows) {
    for (const c of Array.isArray(row?.cells) ? row.cells : []) {
      const def = comps[c.component];
      const title = def?.band === 'details' && typeof def.details_section === 'string' ? def.details_section.trim() : '';
      if (!title || summary.has(c.component)) continue;
      if (!sections.has(title)) sections.set(title, new Set());
      sections.get(title)!.add(c.component);
    }
  }
  const grouped = (n: string) => summary.has(n) || [...sections.values()].some((s) => s.has(n));
  return (
    <>
      {summary.size > 0 && <SummaryBand>{[...summary].map((n) => <Cell key={n} viewId={viewId} name={n} doc={doc} />)}</SummaryBand>}
      <Grid viewId={viewId} doc={doc} layout={layout} edit={false} skip={grouped} />
      {[...sections].map(([title, names]) => <DetailsSection key={title} viewId={viewId} doc={doc} layout={layout} title={title} names={names} />)}
    </>
  );
}

function Layout({ viewId, doc, edit, onMove }: { viewId: string; doc: ViewDoc; edit: boolean; onMove?: Move }): ReactNode {
  const layout = doc.layout;
  const [tab, setTab] = useState(0);
  const comps = doc.components;
  if (!layout || typeof layout !== 'object' || !layout.type || !comps || typeof comps !== 'object' || Array.isArray(comps)) {
    return <div className="widget-error">Invalid layout config</div>;
  }
  const names = Object.keys(doc.components ?? {});
  if (layout.type === 'grid') return <GridPage viewId={viewId} doc={doc} layout={layout} edit={edit} onMove={onMove} />;
  if (layout.type === 'tabs') {
    const tabs: any[] = Array.isArray(layout.tabs) ? layout.tabs : [];
    const cur = tabs[Math.min(tab, tabs.length - 1)];
    return (
      <>
        <div className="page-tabs">
          {tabs.map((t, i) => <button key={i} className={i === tab ? 'active' : ''} onClick={() => setTab(i)}>{String(t.label ?? i + 1)}</button>)}
        </div>
        {cur && <GridPage key={tab} viewId={viewId} doc={doc} layout={cur.layout ?? {}} edit={edit} />}
      </>
    );
  }
  if (layout.type === 'split') {
    const half = Math.ceil(names.length / 2);
    return (
      <div className="split">
        <div>{names.slice(0, half).map((n) => <Cell key={n} viewId={viewId} name={n} doc={doc} />)}</div>
        <div>{names.slice(half).map((n) => <Cell key={n} viewId={viewId} name={n} doc={doc} />)}</div>
      </div>
    );
  }
  return <div className="stack">{names.map((n) => <Cell key={n} viewId={viewId} name={n} doc={doc} />)}</div>;
}

/** Panels that open while their filter holds a value; their components stand in no layout cell. */
function PeekSections({ viewId, doc }: { viewId: string; doc: ViewDoc }) {
  const filters = useApp((s) => s.ui.filters);
  const sections: any[] = Array.isArray(doc.peek_sections) ? doc.peek_sections : [];
  const open = sections.filter((p) => typeof p?.selected_filter === 'string' && isSet(filters[p.selected_filter]));
  if (!open.length) return null;
  return (
    <>
      {open.map((p) => (
        <Peek key={String(p.id)} viewId={viewId} doc={doc} section={p} value={filters[p.selected_filter]} />
      ))}
    </>
  );
}

const isSet = (v: unknown) => v !== null && v !== undefined && v !== '';

function Peek({ viewId, doc, section, value }: { viewId: string; doc: ViewDoc; section: Record<string, any>; value: unknown }) {
  const box = useRef<HTMLElement>(null);
  // Opened from a row or a chart further up or on another page: the panel comes into view.
  useEffect(() => {
    box.current?.scrollIntoView?.({ block: 'start' });
  }, [value]);
  const title = String(section.title ?? section.id);
  return (
    <section ref={box} className="peek" data-peek={String(section.id)} aria-label={title}>
      <div className="peek-head">
        <h2>{title}</h2>
        <button className="peek-close" title={`Close the ${title.toLowerCase()} panel`} onClick={() => useApp.getState().setFilter(section.selected_filter, null)}>Close</button>
      </div>
      <div className="peek-cells">
        {(Array.isArray(section.components) ? section.components : []).map((n: unknown) => <Cell key={String(n)} viewId={viewId} name={String(n)} doc={doc} />)}
      </div>
    </section>
  );
}

/** Whether every query widget on screen has answered: the page's own, not a hidden tab's or a closed panel's. */
export function pageAnswered(s: AppState, viewId: string): 'answered' | 'loading' | 'none' {
  const prefix = `${viewId}:`;
  const keys = Object.keys(s.shown).filter((k) => k.startsWith(prefix));
  if (!keys.length) return 'none';
  return keys.every((k) => !!s.cache[k] || !!s.failed[k]) ? 'answered' : 'loading';
}

export function Dashboard({ viewId }: { viewId: string }) {
  const doc = useApp((s) => s.config.views[viewId]);
  const nav = useApp((s) => s.config.nav);
  const pinned = Array.isArray(nav.pinned) ? (nav.pinned as string[]) : [];
  const isPinned = pinned.includes(viewId);
  const togglePin = () => {
    const next = { ...nav, pinned: isPinned ? pinned.filter((p) => p !== viewId) : [...pinned, viewId] };
    useApp.setState((s) => ({ config: { ...s.config, nav: next } }));
    saveNav(next);
  };
  const [edit, setEdit] = useState<{ title: string; description: string; before: ViewDoc } | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Only the answer matters here: following the whole cache would redraw the page per result.
  const summary = useApp((s) => pageAnswered(s, viewId));
  if (!doc) return <div className="empty">Loading view…</div>;
  const allLoaded = summary === 'answered';

  // A move shows at once; Save stores it, Cancel restores the document as it was.
  const move: Move = (row, cell, dir) => {
    const rows = moveCell(doc.layout.rows, row, cell, dir, Number(doc.layout.columns) || 12);
    useApp.getState().loadView(viewId, { ...doc, layout: { ...doc.layout, rows } });
  };

  const save = async () => {
    if (!edit) return;
    const next = { ...doc, title: edit.title.trim() || doc.title, description: edit.description };
    setSaving(true);
    setSaveError(null);
    try {
      const id = await saveViewConfig(viewId, next);
      const newId = typeof id === 'string' && id ? id : viewId;
      const stored = newId !== viewId ? { ...next, id: newId } : next;
      useApp.getState().loadView(newId, stored, { undoable: true });
      if (newId !== viewId) {
        useApp.setState((s) => ({ config: { ...s.config, available_views: [...s.config.available_views.filter((v) => v.id !== newId), { id: newId, title: String(stored.title) }] } }));
        useApp.getState().setActiveView(newId);
      }
      setEdit(null);
    } catch (e) {
      // The edit stays on screen so nothing typed is lost.
      setSaveError(`Save failed: ${(e as Error).message}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="dashboard" data-view={viewId}>
      <div className="page-header">
        {edit ? (
          <div className="page-titles">
            <input className="edit-title" placeholder="View title" value={edit.title} onChange={(e) => setEdit({ ...edit, title: e.target.value })} />
            <input className="edit-description" placeholder="Short description of what this page shows" value={edit.description} onChange={(e) => setEdit({ ...edit, description: e.target.value })} />
            <span className="badge">Edit Mode</span>
          </div>
        ) : (
          <div className="page-titles">
            <h1>{String(doc.title ?? viewId)}</h1>
            {doc.description && <p className="description">{String(doc.description)}</p>}
          </div>
        )}
        <PlaybackControl viewId={viewId} />
        <div className="page-actions">
          {edit ? (
            <>
              <button onClick={() => { useApp.getState().loadView(viewId, edit.before); setEdit(null); setSaveError(null); }}>Cancel</button>
              <button className="primary" disabled={saving} onClick={save}>Save</button>
            </>
          ) : (
            <>
              {spacesUsed(nav) && !inAnySpace(nav, viewId) && (
                <button className="pin" title={isPinned ? 'Unpin from Saved' : 'Pin to Saved'} onClick={togglePin}>{isPinned ? 'Pinned' : 'Pin'}</button>
              )}
              <button
                className="summarize"
                disabled={!allLoaded}
                title={allLoaded ? 'Ask the assistant to summarize this page' : 'Loading page data…'}
                onClick={() => summarizePage(viewId)}
              >
                Summarize
              </button>
              <button onClick={() => setEdit({ title: String(doc.title ?? ''), description: String(doc.description ?? ''), before: doc })}>Edit</button>
            </>
          )}
        </div>
      </div>
      {saveError && <div className="save-error" role="alert">{saveError}</div>}
      {!edit && <EmptyRange />}
      <Layout viewId={viewId} doc={doc} edit={!!edit} onMove={move} />
      <PeekSections viewId={viewId} doc={doc} />
    </div>
  );
}
