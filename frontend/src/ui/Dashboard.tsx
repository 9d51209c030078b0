import { useState, type ReactNode } from 'react';
import { saveViewConfig } from '../bridge/commands';
import { useApp, type ViewDoc } from '../store/store';
import { storeKeyOf, Widget } from './components/Widget';
import { summarizePage } from '../lib/summarize';
import { PlaybackControl } from './PlaybackControl';
import { inAnySpace, saveNav, spacesUsed } from '../lib/nav';

function Cell({ viewId, name, doc }: { viewId: string; name: string; doc: ViewDoc }) {
  const def = doc.components?.[name];
  if (!def) return <div className="widget missing">{name}</div>;
  return <Widget viewId={viewId} name={name} def={def} />;
}

type Move = (row: number, cell: number, by: -1 | 1) => void;

function Grid({ viewId, doc, layout, edit, skip, onMove }: { viewId: string; doc: ViewDoc; layout: Record<string, any>; edit: boolean; skip?: Set<string>; onMove?: Move }) {
  const cols = Number(layout.columns) || 12;
  const gap = typeof layout.gap === 'string' ? layout.gap : '12px';
  const rows: { height?: string; cells: { component: string; col_span?: number }[] }[] = Array.isArray(layout.rows)
    ? layout.rows
    : Array.isArray(layout.gridItems)
      ? [{ height: 'auto', cells: layout.gridItems.map((g: any) => ({ component: String(g.component ?? g.i ?? g.id), col_span: g.col_span ?? g.w })) }]
      : [{ height: 'auto', cells: Object.keys(doc.components ?? {}).map((c) => ({ component: c, col_span: cols })) }];
  return (
    <div className={`grid${edit ? ' editing' : ''}`} style={{ gap }}>
      {rows.map((row, i) => {
        const cells = (Array.isArray(row?.cells) ? row.cells : []).filter((c) => !skip?.has(c.component));
        if (!cells.length) return null;
        return (
          <div key={i} className="grid-row" style={{ gridTemplateColumns: `repeat(${cols}, 1fr)`, gap, minHeight: row.height && row.height !== 'auto' && row.height !== '1fr' ? row.height : undefined }}>
            {cells.map((c, j) => (
              <div key={c.component} className="cell" style={{ gridColumn: `span ${Math.min(cols, Math.max(1, Number(c.col_span) || cols))}` }}>
                {edit && onMove && (
                  <div className="move">
                    <button title="Move left" disabled={j === 0} onClick={() => onMove(i, j, -1)}>◀</button>
                    <button title="Move right" disabled={j === cells.length - 1} onClick={() => onMove(i, j, 1)}>▶</button>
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

function Layout({ viewId, doc, edit, onMove }: { viewId: string; doc: ViewDoc; edit: boolean; onMove?: Move }): ReactNode {
  const layout = doc.layout;
  const [tab, setTab] = useState(0);
  const comps = doc.components;
  if (!layout || typeof layout !== 'object' || !layout.type || !comps || typeof comps !== 'object' || Array.isArray(comps)) {
    return <div className="widget-error">Invalid layout config</div>;
  }
  const names = Object.keys(doc.components ?? {});
  if (layout.type === 'grid') {
    const summary = new Set(names.filter((n) => doc.components[n]?.band === 'summary'));
    if (!edit && summary.size) {
      return (
        <>
          <div className="summary-band">{[...summary].map((n) => <Cell key={n} viewId={viewId} name={n} doc={doc} />)}</div>
          <Grid viewId={viewId} doc={doc} layout={layout} edit={edit} skip={summary} />
        </>
      );
    }
    return <Grid viewId={viewId} doc={doc} layout={layout} edit={edit} onMove={Array.isArray(layout.rows) ? onMove : undefined} />;
  }
  if (layout.type === 'tabs') {
    const tabs: any[] = Array.isArray(layout.tabs) ? layout.tabs : [];
    const cur = tabs[Math.min(tab, tabs.length - 1)];
    return (
      <>
        <div className="page-tabs">
          {tabs.map((t, i) => <button key={i} className={i === tab ? 'active' : ''} onClick={() => setTab(i)}>{String(t.label ?? i + 1)}</button>)}
        </div>
        {cur && <Grid viewId={viewId} doc={doc} layout={cur.layout ?? {}} edit={edit} />}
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
  const open = sections.filter((p) => typeof p?.selected_filter === 'string' && filters[p.selected_filter] !== null && filters[p.selected_filter] !== undefined && filters[p.selected_filter] !== '');
  if (!open.length) return null;
  return (
    <>
      {open.map((p) => (
        <section key={String(p.id)} className="peek" data-peek={String(p.id)}>
          <h2>{String(p.title ?? p.id)}</h2>
          <div className="peek-cells">
            {(Array.isArray(p.components) ? p.components : []).map((n: unknown) => <Cell key={String(n)} viewId={viewId} name={String(n)} doc={doc} />)}
          </div>
        </section>
      ))}
    </>
  );
}

export function Dashboard({ viewId }: { viewId: string }) {
  const doc = useApp((s) => s.config.views[viewId]);
  const cache = useApp((s) => s.cache);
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
  if (!doc) return <div className="empty">Loading view…</div>;
  const queryNames = Object.keys(doc.components ?? {}).filter((n) => doc.components[n]?.data?.source === 'pgwire');
  const allLoaded = queryNames.every((n) => cache[storeKeyOf(viewId, n)]);

  // Rearranging swaps neighbouring cells of a grid row; the page shows the change at once and
  // Save stores it, Cancel restores the document as it was.
  const move: Move = (row, cell, by) => {
    const rows = structuredClone(doc.layout.rows);
    const cells = rows[row].cells;
    [cells[cell], cells[cell + by]] = [cells[cell + by], cells[cell]];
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
                disabled={!allLoaded || !queryNames.length}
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
      <Layout viewId={viewId} doc={doc} edit={!!edit} onMove={move} />
      <PeekSections viewId={viewId} doc={doc} />
    </div>
  );
}
