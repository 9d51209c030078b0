import { useEffect, useRef, useState } from 'react';
import Markdown from 'react-markdown';
import {
  availableEngines, cancelQuestion, createSession, deleteSession, fetchSession, fetchSessions, sendQuestion,
} from '../bridge/commands';
import { listen } from '../bridge/convention';
import { activeViewWithSelection, componentQuery, composeQuestion, selectedTitle, stripSelectionPrefix, type Selected } from '../lib/composeQuestion';
import { looksLikeReview, parseReview, type Review } from '../lib/review';
import { readStorage, writeStorage } from '../lib/settings';
import { isViewDoc, useApp, type ChatMessage } from '../store/store';
import { Widget } from './components/Widget';

const ENGINE_KEY = 'qmi:chat_engine';
const ENGINE_HELP: Record<string, string> = {
  claude: 'Claude is unavailable: the `claude` command was not found. Install Claude Code so that `claude` runs in a terminal, then reopen this panel.',
  codex: 'Codex is unavailable: the `codex` command was not found. Install the Codex CLI so that `codex` runs in a terminal, then reopen this panel.',
};
const missingEngines = (available: string[]) => ['claude', 'codex'].filter((e) => !available.includes(e));
const ENGINES = [['auto', 'Auto'], ['claude', 'Claude'], ['codex', 'Codex'], ['both', 'Both']] as const;

function currentSelection(): Selected | null {
  const s = useApp.getState();
  const key = s.ui.selectedComponent;
  if (!key) return null;
  const [viewId, ...rest] = key.split(':');
  const id = rest.join(':');
  const def = s.config.views[viewId]?.components?.[id];
  if (!def) return null;
  return { key, id, def, query: componentQuery(def, s.registered[key]) };
}

const chat = () => useApp.getState().chat;
const setChat = (p: Parameters<ReturnType<typeof useApp.getState>['setChat']>[0]) => useApp.getState().setChat(p);

function appendMessage(m: ChatMessage) {
  const a = chat().activeSession;
  if (a) setChat({ activeSession: { ...a, messages: [...(a.messages ?? []), m] } });
}

function ReviewView({ review }: { review: Review }) {
  return (
    <div className="review">
      <p className="review-summary">{review.summary}</p>
      {(review.findings ?? []).map((f, i) => (
        <div key={i} className={`finding sev-${String(f.severity ?? '').replace(/[^a-z]/g, '')}`}>
          <strong>{f.severity}</strong> {f.title} {f.metric && <em>({f.metric})</em>}
          {f.detail && <div>{f.detail}</div>}
        </div>
      ))}
      <h4>Recommended actions</h4>
      {review.actions?.length ? (
        review.actions.map((a, i) => (
          <div key={i} className="action-item">
            <strong>{a.title}</strong> <span>effort: {a.effort}</span>
            <div>{a.expected_impact}</div>
            <div className="muted">{a.rationale}</div>
          </div>
        ))
      ) : (
        <p>No actions recommended.</p>
      )}
    </div>
  );
}

function ActionBlock({ block }: { block: any }) {
  const args = block.args && typeof block.args === 'object' ? block.args : {};
  const tool = String(block.tool ?? '');
  let table: { columns: string[]; rows: unknown[][] } | null = null;
  if (tool === 'run_query') {
    try {
      const r = typeof block.result === 'string' ? JSON.parse(block.result) : block.result;
      if (r && Array.isArray(r.columns) && Array.isArray(r.rows)) table = r;
    } catch {
      // Shown as text below.
    }
  }
  return (
    <div className="action-block">
      <span className="badge">{tool.replaceAll('_', ' ')}</span>
      {typeof args.view_id === 'string' && <span className="target">{args.view_id}</span>}
      {typeof args.query === 'string' && <span className="sql-marker" title={args.query}>SQL</span>}
      {['create_view', 'update_view', 'delete_view'].includes(tool) && <button onClick={() => useApp.getState().undo()}>↩ Undo</button>}
      {table ? (
        <>
          <table className="data-table">
            <thead><tr>{table.columns.map((c) => <th key={c}>{c}</th>)}</tr></thead>
            <tbody>{table.rows.slice(0, 20).map((r, i) => <tr key={i}>{r.map((v, j) => <td key={j}>{v === null ? '—' : String(v)}</td>)}</tr>)}</tbody>
          </table>
          {table.rows.length > 20 && <div className="muted">{table.rows.length} rows (showing 20)</div>}
        </>
      ) : (
        block.result !== undefined && <pre className="action-result">{typeof block.result === 'string' ? block.result : JSON.stringify(block.result, null, 2)}</pre>
      )}
    </div>
  );
}

function Blocks({ blocks, messageId }: { blocks: any[]; messageId: string }) {
  const text = blocks.filter((b) => b?.type === 'text').map((b) => String(b.content ?? '')).join('\n');
  const review = parseReview(text);
  if (review) return <ReviewView review={review} />;
  return (
    <>
      {blocks.map((b, i) => {
        if (b?.type === 'text') return <div key={i} className="md"><Markdown skipHtml>{String(b.content ?? '')}</Markdown></div>;
        if (b?.type === 'widget' && b.config && typeof b.config === 'object') {
          return <Widget key={i} viewId="chat" name={`chat-${messageId}-${i}`} def={{ ...b.config, data: b.config.data?.source ? b.config.data : { ...b.config.data, source: 'pgwire' } }} />;
        }
        if (b?.type === 'action') return <ActionBlock key={i} block={b} />;
        return null;
      })}
    </>
  );
}

function Message({ m }: { m: ChatMessage }) {
  const blocks = Array.isArray(m.blocks) && m.blocks.length ? m.blocks : [{ type: 'text', content: m.content }];
  if (m.role === 'user') {
    return (
      <div className="msg user">
        {m.componentTitle && (
          <button className="component-link" onClick={() => m.componentId && useApp.getState().selectComponent(m.componentId)}>📊 {m.componentTitle}</button>
        )}
        <div className="msg-text">{m.content}</div>
      </div>
    );
  }
  return (
    <div className="msg agent">
      {m.engine && <div className="engine">{m.engine}</div>}
      <Blocks blocks={blocks} messageId={m.id} />
    </div>
  );
}

export function ChatPanel() {
  const c = useApp((s) => s.chat);
  const [input, setInput] = useState('');
  const [engine, setEngine] = useState(() => readStorage(ENGINE_KEY) ?? 'auto');
  const [available, setAvailable] = useState<string[] | null>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const sending = useRef(false);

  useEffect(() => {
    fetchSessions().then((l) => Array.isArray(l) && setChat({ sessions: l })).catch(() => {});
    availableEngines().then((l) => Array.isArray(l) && setAvailable(l)).catch(() => {});
    const offs: (() => void)[] = [];
    let gone = false;
    const on = (name: string, fn: (p: any) => void) =>
      listen(name, fn).then((off) => (gone ? off() : offs.push(off))).catch(() => {});
    const mine = (p: any) => p && typeof p === 'object' && p.session_id === chat().activeSessionId;
    on('reply-block', (p) => {
      if (!mine(p) || !p.block) return;
      setChat({ streamingBlocks: [...chat().streamingBlocks, p.block] });
    });
    on('status-changed', (p) => {
      if (!mine(p)) return;
      if (p.status === 'thinking') setChat({ loading: true, error: null });
      else if (p.status === 'done' && !(p.message && typeof p.message === 'object')) setChat({ loading: false, streamingBlocks: [] });
      else if (p.status === 'done') {
        appendMessage(p.message);
        const a = chat().activeSession;
        setChat({
          loading: false,
          streamingBlocks: [],
          sessions: chat().sessions.map((s) => (s.id === a?.id ? { ...s, updated_at: new Date().toISOString() } : s)),
        });
      }
    });
    on('chat-error', (p) => {
      if (!mine(p)) return;
      setChat({ loading: false, error: `Chat stopped: ${typeof p.message === 'string' && p.message ? p.message : 'The assistant stopped unexpectedly.'}` });
    });
    on('page-compiled', (p) => {
      if (p && typeof p.view_id === 'string' && isViewDoc(p.config)) useApp.getState().loadView(p.view_id, p.config);
    });
    const send = (e: Event) => {
      const d = (e as CustomEvent).detail;
      if (typeof d === 'string') setChat({ pendingChatMessage: { prompt: d, display: d }, open: true });
      else if (d && typeof d.prompt === 'string') setChat({ pendingChatMessage: { prompt: d.prompt, display: String(d.display ?? d.prompt) }, open: true });
    };
    const prefill = (e: Event) => {
      const d = (e as CustomEvent).detail;
      if (typeof d === 'string') {
        setInput(d);
        box.current?.focus();
      }
    };
    const esc = (e: KeyboardEvent) => {
      const id = chat().activeSessionId;
      if (e.key !== 'Escape' || !chat().loading || !id) return;
      cancelQuestion(id).catch(() => {});
      setChat({ loading: false, streamingBlocks: [] });
    };
    document.addEventListener('keydown', esc);
    window.addEventListener('chat:send', send);
    window.addEventListener('chat:prefill', prefill);
    return () => {
      gone = true;
      offs.forEach((off) => off());
      document.removeEventListener('keydown', esc);
      window.removeEventListener('chat:send', send);
      window.removeEventListener('chat:prefill', prefill);
    };
  }, []);

  const engineArg = engine === 'auto' ? null : engine;

  const newChat = async () => {
    try {
      const s = await createSession();
      const entry = { ...s, message_count: 0 };
      setChat({ sessions: [entry, ...chat().sessions], activeSessionId: String(s.id), activeSession: { ...(s as any), messages: (s as any).messages ?? [] } });
      return String(s.id);
    } catch {
      return null;
    }
  };

  const fail = (e: unknown) => setChat({ loading: false, error: `Chat stopped: ${(e as Error)?.message || 'Failed to send the message.'}` });

  // Questions queued by other screens: sent as soon as the panel holds them.
  useEffect(() => {
    const pending = c.pendingChatMessage;
    if (!pending || sending.current) return;
    sending.current = true;
    setChat({ pendingChatMessage: null });
    (async () => {
      let id = chat().activeSessionId;
      if (!id) {
        id = await newChat();
        if (!id) return;
        await new Promise((r) => setTimeout(r, 200));
      }
      const sel = currentSelection();
      const question = composeQuestion(pending.prompt, sel);
      appendMessage({ id: `local-${Date.now()}`, role: 'user', ts: Date.now(), content: pending.display, ...(sel ? { componentId: sel.key, componentTitle: selectedTitle(sel) } : {}) });
      setChat({ loading: true, error: null });
      const view = useApp.getState().config.views[useApp.getState().ui.active_view];
      await sendQuestion({ sessionId: id, question, activeView: view ?? null, displayContent: pending.display, componentId: sel?.id ?? null, componentTitle: sel ? selectedTitle(sel) : null, engine: engineArg }).catch(fail);
    })().finally(() => (sending.current = false));
  }, [c.pendingChatMessage]);

  const ask = async () => {
    const text = input.trim();
    if (!text || c.loading) return;
    // A question typed before any chat is open starts one.
    const id = c.activeSessionId ?? (await newChat());
    if (!id) return;
    const sel = currentSelection();
    const { shown, prefixed } = stripSelectionPrefix(text);
    const question = prefixed ? text : composeQuestion(text, sel);
    appendMessage({ id: `local-${Date.now()}`, role: 'user', ts: Date.now(), content: shown, ...(prefixed && sel ? { componentId: sel.key, componentTitle: selectedTitle(sel) } : {}) });
    setInput('');
    setChat({ loading: true, error: null });
    const view = useApp.getState().config.views[useApp.getState().ui.active_view];
    await sendQuestion({
      sessionId: id, question, activeView: activeViewWithSelection(view, sel), displayContent: shown,
      componentId: prefixed && sel ? sel.id : null, componentTitle: prefixed && sel ? selectedTitle(sel) : null, engine: engineArg,
    }).catch(fail);
  };

  const stop = () => {
    if (!c.activeSessionId) return;
    cancelQuestion(c.activeSessionId).catch(() => {});
    setChat({ loading: false, streamingBlocks: [] });
  };

  const streamingText = c.streamingBlocks.filter((b) => b?.type === 'text').map((b) => String(b.content ?? '')).join('\n');
  const engineTitle = `AI engine. Available: ${(available ?? []).join(', ')}. Codex runs read-only without streaming.`;

  return (
    <div className="chat">
      <div className="chat-head">
        <select className="engine-select" value={engine} title={engineTitle} onChange={(e) => { setEngine(e.target.value); writeStorage(ENGINE_KEY, e.target.value); }}>
          {ENGINES.map(([v, label]) => (
            <option key={v} value={v} disabled={!!available && ((v === 'claude' || v === 'codex') ? !available.includes(v) : v === 'both' ? available.length < 2 : false)}>{label}</option>
          ))}
        </select>
        {c.activeSessionId && <button onClick={() => setChat({ activeSessionId: null, activeSession: null })}>Sessions</button>}
      </div>
      {available && missingEngines(available).length > 0 && (
        <div className="notice engine-missing" role="status">
          {missingEngines(available).map((e) => <div key={e}>{ENGINE_HELP[e]}</div>)}
        </div>
      )}
      {!c.activeSession ? (
        <div className="sessions">
          <button className="new-chat" onClick={newChat}>+ New Chat</button>
          <div className="muted">or open an earlier chat below</div>
          <ul>
            {c.sessions.map((s) => (
              <li key={String(s.id)}>
                <button className="session-entry" onClick={() => fetchSession(String(s.id)).then((full: any) => setChat({ activeSessionId: String(s.id), activeSession: { ...full, messages: full.messages ?? [] } })).catch(() => {})}>
                  {String(s.title ?? 'Untitled')} <span className="muted">{Number(s.message_count ?? 0)} msgs · {String(s.updated_at ?? '').slice(0, 10)}</span>
                </button>
                <button className="delete" onClick={() => deleteSession(String(s.id)).then(() => setChat({ sessions: chat().sessions.filter((x) => x.id !== s.id), ...(chat().activeSessionId === String(s.id) ? { activeSessionId: null, activeSession: null } : {}) })).catch(() => {})}>✕</button>
              </li>
            ))}
          </ul>
        </div>
      ) : (
        <div className="conversation">
          {(c.activeSession.messages ?? []).map((m, i) => <Message key={m.id ?? i} m={m} />)}
          {c.loading && (
            <div className="msg agent streaming">
              {looksLikeReview(streamingText) && !parseReview(streamingText) ? <div>Analyzing dashboard…</div> : <Blocks blocks={c.streamingBlocks} messageId="streaming" />}
              <div className="typing">…</div>
            </div>
          )}
        </div>
      )}
      {c.error && (
        <div className="chat-error">{c.error} <button onClick={() => setChat({ error: null })}>dismiss</button></div>
      )}
      <textarea
        ref={box}
        className="chat-input"
        value={input}
        placeholder={c.loading ? 'Claude is thinking... (Esc to stop)' : 'Ask about your data... (Enter to send)'}
        onChange={(e) => {
          setInput(e.target.value);
          e.target.style.height = 'auto';
          e.target.style.height = `${Math.min(120, e.target.scrollHeight)}px`;
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            ask();
          }
        }}
      />
      {c.loading && <button className="stop" onClick={stop}>■</button>}
    </div>
  );
}
