import { useEffect, useRef, useState } from 'react';
import { EditorState, Compartment, Prec, Transaction } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { basicSetup } from 'codemirror';
import { HighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { sql, PostgreSQL } from '@codemirror/lang-sql';
import { linter, setDiagnostics, type Diagnostic } from '@codemirror/lint';
import { closeCompletion } from '@codemirror/autocomplete';
import { tags } from '@lezer/highlight';
import { format } from 'sql-formatter';
import { cancelQuery, explorerQuery, saveViewConfig, validateQuery } from '../bridge/commands';
import { expandTemplate } from '../lib/expandTemplate';
import { routeQuery } from '../lib/routeQuery';
import { SCHEMA } from '../lib/schemaMap';
import { readStorage, SPLIT_KEY, storedSplit, writeStorage } from '../lib/settings';
import { decodeTokensAsLiterals } from '../lib/tokens';
import { useApp } from '../store/store';
import type { Row } from '../lib/chartTime';

const SHOWN_ROWS = 100;

// The completion list marks each entry by kind with letters every font has: the editor's own
// marks are symbols (a key, a math italic x) that WebKitGTK draws as missing glyphs without the
// fonts that hold them.
const KIND_MARKS: Record<string, string> = {
  keyword: 'K', type: 'T', property: 'C', variable: 'V', function: 'F', method: 'F', constant: 'A',
  namespace: 'S', class: 'T', interface: 'T', enum: 'E', text: 'abc',
};
const completionMarks = EditorView.theme(
  Object.fromEntries(
    Object.entries(KIND_MARKS).map(([kind, mark]) => [
      `.cm-completionIcon-${kind}`,
      { '&:after': { content: `'${mark}'`, fontFamily: 'monospace', fontSize: mark.length > 1 ? '70%' : '100%' } },
    ]),
  ),
);

// The editor's own colours are for a light page: on the dark one its keywords, strings and
// numbers would be dark on near-black.
const darkHighlight = syntaxHighlighting(
  HighlightStyle.define([
    { tag: [tags.keyword, tags.operatorKeyword, tags.modifier], color: '#c9a7ff' },
    { tag: [tags.string, tags.special(tags.string)], color: '#a5d6a7' },
    { tag: [tags.number, tags.bool, tags.null, tags.atom], color: '#ffb36b' },
    { tag: [tags.comment, tags.lineComment, tags.blockComment], color: '#9aa4b1', fontStyle: 'italic' },
    { tag: [tags.typeName, tags.standard(tags.name)], color: '#7fd3f7' },
    { tag: [tags.function(tags.variableName), tags.special(tags.name)], color: '#8fb8ff' },
    { tag: tags.invalid, color: '#ff8a80' },
  ]),
);
const highlightFor = (theme: string) => (theme === 'dark' ? darkHighlight : []);
const themeFor = (theme: string) => [EditorView.theme({}, { dark: theme === 'dark' }), highlightFor(theme)];

// What was typed outlives the panel and the page: closing the explorer or switching page keeps it.
let draft = '';
let draftFor: string | null = null;

// Run ids stay unique across page loads: a cancel remembered for one must not stop another.
const runPrefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;

const elapsedText = (ms: number) => (ms < 10_000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms / 1000)} s`);

export function formatSql(text: string): string {
  try {
    return format(text, { language: 'postgresql', tabWidth: 2, keywordCase: 'upper' });
  } catch {
    return text;
  }
}

/** Editor text of a component: its template, else its registered query, else two comment lines. */
export function editorText(def: Record<string, any> | undefined, registered: string | undefined): string {
  const q = def?.data?.query;
  if (typeof q === 'string' && q.trim() && q.trim() !== 'SELECT 1') return q;
  if (registered) return registered;
  return `-- ${String(def?.type ?? 'Component')}: no editable SQL\n-- This component generates queries at runtime`;
}

const NOT_READ_ONLY = 'Only read-only SELECT/WITH queries are allowed.';

/**
 * The refusal of a text that is no query at all: the engine's parser says where it stops
 * ("SELEC 1"), where the page's scan can only say it is no SELECT.
 */
async function engineReason(text: string, message: string): Promise<string> {
  if (message !== NOT_READ_ONLY) return message;
  try {
    await validateQuery(text);
  } catch (e) {
    const why = typeof e === 'string' ? e : (e as Error)?.message;
    if (typeof why === 'string' && why.startsWith('Parser Error')) return why;
  }
  return message;
}

/** "LINE <n>:" in an engine message, any letter case. */
export const errorLine = (message: string): number | null => {
  const m = /line\s+(\d+):/i.exec(message);
  return m ? Number(m[1]) : null;
};

export default function SqlExplorer({ theme }: { theme: string }) {
  const selected = useApp((s) => s.ui.selectedComponent);
  const filters = useApp((s) => s.ui.filters);
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const editable = useRef(new Compartment());
  const themeCmp = useRef(new Compartment());
  const [template, setTemplate] = useState(false);
  const [text, setText] = useState(draft);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(0);
  const [saving, setSaving] = useState(false);
  const [target, setTarget] = useState<string>('');
  const [result, setResult] = useState<{ columns: string[]; rows: Row[] } | null>(null);
  const [error, setError] = useState<{ message: string; line: number | null } | null>(null);
  const [running, setRunning] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [split, setSplit] = useState(storedSplit);
  const runId = useRef(0);

  // Ad-hoc text is shown as typed; a widget's template is shown expanded unless asked for as is.
  const adHoc = draftFor === null;
  const shownText = template || adHoc ? text : formatSql(decodeTokensAsLiterals(expandTemplate(text, null, filters)));
  draft = text;
  const templateRef = useRef(template);
  templateRef.current = template;

  useEffect(() => {
    if (!host.current) return;
    const v = new EditorView({
      parent: host.current,
      state: EditorState.create({
        doc: '',
        extensions: [
          basicSetup,
          completionMarks,
          sql({ dialect: PostgreSQL, schema: SCHEMA, upperCaseKeywords: true }),
          linter(() => [], { delay: 1e9 }),
          editable.current.of(EditorState.readOnly.of(false)),
          themeCmp.current.of(themeFor(theme)),
          Prec.highest(keymap.of([{ key: 'Mod-Enter', run: () => (run(), true) }])),
          EditorView.updateListener.of((u) => {
            if (!u.docChanged || !u.transactions.some((tr) => tr.annotation(Transaction.userEvent) !== undefined)) return;
            // An edit of the expanded text makes it a query of its own.
            if (!templateRef.current) draftFor = null;
            setText(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: themeCmp.current.reconfigure(themeFor(theme)) });
  }, [theme]);

  useEffect(() => {
    const v = view.current;
    if (!v) return;
    if (v.state.doc.toString() !== shownText) v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: shownText } });
  }, [shownText]);

  useEffect(() => {
    if (startedAt === null) return;
    const t = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(t);
  }, [startedAt]);

  async function run(t = textRef.current) {
    if (!t.trim()) return;
    // The list offered for the last word goes: the text is what runs.
    if (view.current) closeCompletion(view.current);
    const id = ++runId.current;
    setRunning(true);
    setStartedAt(Date.now());
    setNow(Date.now());
    setError(null);
    view.current?.dispatch(setDiagnostics(view.current.state, []));
    try {
      const filters = useApp.getState().ui.filters;
      const runAs = `${runPrefix}-${id}`;
      const r = await routeQuery(expandTemplate(t, null, filters), filters, {
        run: (sql, params) => explorerQuery(runAs, sql, params),
      });
      if (id !== runId.current) return;
      setResult({ columns: r.columns, rows: r.rows });
    } catch (e) {
      if (id !== runId.current) return;
      const message = await engineReason(t, (e as Error).message);
      if (id !== runId.current) return;
      const line = errorLine(message);
      setResult(null);
      setError({ message, line });
      const v = view.current;
      if (v && line !== null && line >= 1 && line <= v.state.doc.lines) {
        const l = v.state.doc.line(line);
        const d: Diagnostic = { from: l.from, to: l.to, severity: 'error', message };
        v.dispatch(setDiagnostics(v.state, [d]));
      }
    } finally {
      if (id === runId.current) {
        setRunning(false);
        setStartedAt(null);
      }
    }
  }

  // The engine stops the query; the page stops waiting at once and drops whatever comes.
  const cancel = () => {
    void cancelQuery(`${runPrefix}-${runId.current}`).catch(() => {});
    runId.current++;
    setRunning(false);
    setStartedAt(null);
    // The rows of the run before would read as this one's.
    setResult(null);
    setError({ message: 'Query cancelled', line: null });
  };
  const textRef = useRef(text);
  textRef.current = text;

  useEffect(() => {
    // Deselecting keeps the text: it becomes an ad-hoc query to go on with.
    if (!selected || selected === draftFor) {
      if (!selected && draftFor !== null) {
        draftFor = null;
        setText(textRef.current);
      }
      return;
    }
    draftFor = selected;
    const s = useApp.getState();
    const [viewId, ...rest] = selected.split(':');
    const def = s.config.views[viewId]?.components?.[rest.join(':')];
    const t = editorText(def, s.registered[selected]);
    setText(t);
    if (!t.startsWith('-- ')) run(t);
  }, [selected]);

  const pageWidgets = () => {
    const s = useApp.getState();
    const viewId = s.ui.active_view;
    const comps = s.config.views[viewId]?.components ?? {};
    return Object.keys(comps)
      .filter((n) => comps[n]?.data?.source === 'pgwire')
      .map((n) => ({ key: `${viewId}:${n}`, title: String(comps[n]?.props?.title ?? comps[n]?.title ?? n) }));
  };
  const askWhere = () => {
    setSaveError(null);
    const ws = pageWidgets();
    setTarget(selected && ws.some((w) => w.key === selected) ? selected : ws[0]?.key ?? '');
    setSaving(true);
  };
  const save = async (key = target) => {
    setSaving(false);
    if (!key || !text.trim()) return;
    const s = useApp.getState();
    const [viewId, ...rest] = key.split(':');
    const name = rest.join(':');
    const doc = s.config.views[viewId];
    if (!doc?.components?.[name]) return;
    const next = { ...doc, components: { ...doc.components, [name]: { ...doc.components[name], data: { ...doc.components[name].data, query: text } } } };
    s.loadView(viewId, next, { undoable: true });
    setSaveError(null);
    try {
      await saveViewConfig(viewId, next);
    } catch (e) {
      // Shown where the save was asked for; the edit stays in the editor.
      setSaveError(`Save failed: ${(e as Error).message}`);
    }
  };

  const drag = (e: React.MouseEvent) => {
    const box = (e.currentTarget.parentElement as HTMLElement).getBoundingClientRect();
    let last = split;
    const move = (ev: MouseEvent) => {
      last = Math.min(0.8, Math.max(0.2, (ev.clientY - box.top) / box.height));
      setSplit(last);
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      writeStorage(SPLIT_KEY, String(last));
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };
  void readStorage;

  return (
    <div className="sql-explorer">
      <div className="sql-toolbar">
        {running ? (
          <button className="cancel" onClick={cancel} title="Stop this query">Cancel</button>
        ) : (
          <button className="run" onClick={() => run()} disabled={!text.trim()} title={text.trim() ? 'Run (Ctrl+Enter)' : 'Type a query to run it'}>▶ Run</button>
        )}
        {running && startedAt !== null && <span className="sql-elapsed" role="status">Running… {elapsedText(Math.max(0, now - startedAt))}</span>}
        <label><input type="checkbox" checked={template} onChange={(e) => setTemplate(e.target.checked)} disabled={adHoc} /> Template</label>
        <button className="save" onClick={askWhere} disabled={!text.trim()}>Save</button>
        {saveError && <span className="save-error" role="alert">{saveError}</span>}
      </div>
      {saving && (
        <div className="save-where" role="dialog" aria-label="Save the query">
          {pageWidgets().length ? (
            <>
              <label>
                Replace the query of{' '}
                <select className="save-target" value={target} onChange={(e) => setTarget(e.target.value)}>
                  {pageWidgets().map((w) => <option key={w.key} value={w.key}>{w.title}</option>)}
                </select>
              </label>
              <button className="save-confirm primary" onClick={() => save()}>Save</button>
            </>
          ) : (
            <span>This page has no query widget to save into.</span>
          )}
          <button onClick={() => setSaving(false)}>Cancel</button>
        </div>
      )}
      {!selected && !text.trim() && <div className="sql-hint muted">Type a query and press Ctrl+Enter, or select a widget to see its query.</div>}
      <div className="sql-split">
        <div className="sql-editor" ref={host} style={{ flexBasis: `${split * 100}%` }} />
        <div className="splitter" onMouseDown={drag} />
        <div className="sql-results" style={{ flexBasis: `${(1 - split) * 100}%` }}>
          {error && (
            <div className="sql-error">✕ {error.line !== null && <span className="error-line">Line {error.line}</span>} {error.message}</div>
          )}
          {result && (
            <>
              <table className="data-table">
                <thead><tr>{result.columns.map((c) => <th key={c}>{c}</th>)}</tr></thead>
                <tbody>
                  {result.rows.slice(0, SHOWN_ROWS).map((r, i) => (
                    <tr key={i}>{result.columns.map((c) => <td key={c} className={typeof r[c] === 'number' ? 'num' : undefined}>{r[c] === null || r[c] === undefined ? '—' : String(r[c])}</td>)}</tr>
                  ))}
                </tbody>
              </table>
              <div className="sql-footer">{result.rows.length} {result.rows.length === 1 ? 'row' : 'rows'}{result.rows.length > SHOWN_ROWS ? ` (showing ${SHOWN_ROWS})` : ''}</div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
