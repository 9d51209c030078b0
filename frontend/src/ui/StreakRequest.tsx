import { useEffect, useState } from 'react';
import { queueChatMessage } from '../lib/chatQueue';
import { buildStreakRequest, grantConsent, hasConsent } from '../lib/streak';
import { useApp } from '../store/store';

function build(id: string) {
  const s = useApp.getState();
  const rows = (name: string) => (s.cache[`session-explorer:${name}`] ?? s.cache[name])?.rows;
  return buildStreakRequest(id, {
    streaks: rows('goal_streaks_table'),
    timeSplit: rows('streak_time_split'),
    tools: rows('streak_tools_bar'),
    selectedStreak: s.ui.filters.selected_streak,
  });
}

/** Listens for "sdui:analyze_streak"; asks for consent once before anything leaves the page. */
export function StreakRequest() {
  const [notice, setNotice] = useState<string | null>(null);
  const [ask, setAsk] = useState<{ id: string; size: number } | null>(null);
  useEffect(() => {
    const on = (e: Event) => {
      const id = String((e as CustomEvent).detail ?? '');
      const r = build(id);
      if (!r.ok) return setNotice(r.error);
      setNotice(null);
      if (hasConsent()) queueChatMessage(r.prompt, r.display);
      else setAsk({ id, size: r.prompt.length });
    };
    window.addEventListener('sdui:analyze_streak', on);
    return () => window.removeEventListener('sdui:analyze_streak', on);
  }, []);
  return (
    <>
      {notice && <div className="notice streak-notice" role="status">{notice} <button onClick={() => setNotice(null)}>✕</button></div>}
      {ask && (
        <div className="modal-backdrop">
          <div className="modal consent">
            <h2>Send this goal streak to the assistant?</h2>
            <p>The request holds {ask.size} characters of this streak's figures, with secrets redacted and long values cut. It goes to the notebook agent you chose.</p>
            <button onClick={() => setAsk(null)}>Cancel</button>
            <button className="primary" onClick={() => {
              grantConsent();
              const r = build(ask.id);
              setAsk(null);
              if (r.ok) queueChatMessage(r.prompt, r.display);
              else setNotice(r.error);
            }}>Send</button>
          </div>
        </div>
      )}
    </>
  );
}
