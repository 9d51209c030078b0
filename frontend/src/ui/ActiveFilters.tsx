// The filters in force beyond the range and granularity, each with a way to clear it.
import { useApp } from '../store/store';

const LABELS: Record<string, string> = {
  org_name: 'Org', team_name: 'Team', user_email: 'User', project_name: 'Project', agent_source: 'Agent',
  project: 'Project', user: 'User', model: 'Model', fts_query: 'Search', virtual_now: 'At',
  selected_session: 'Session', selected_review: 'Review', selected_streak: 'Goal streak',
};
const SHOWN_BY_CONTROLS = new Set(['time_range', 'granularity']);
export const GO_LIVE_EVENT = 'qm:go_live';

const isSet = (v: unknown) => v !== null && v !== undefined && v !== '';
const text = (k: string, v: unknown) => {
  if (k === 'virtual_now' && typeof v === 'string' && !Number.isNaN(Date.parse(v))) return new Date(v).toISOString().slice(0, 16).replace('T', ' ');
  const s = typeof v === 'object' ? JSON.stringify(v) : String(v);
  return s.length > 32 ? `${s.slice(0, 31)}…` : s;
};

export function clearFilter(key: string) {
  // The playback control owns the moment: it stops and goes back to Live.
  if (key === 'virtual_now') window.dispatchEvent(new Event(GO_LIVE_EVENT));
  useApp.getState().setFilter(key, null);
}

export function ActiveFilters() {
  const filters = useApp((s) => s.ui.filters);
  const active = Object.entries(filters).filter(([k, v]) => !SHOWN_BY_CONTROLS.has(k) && isSet(v));
  if (!active.length) return null;
  return (
    <div className="active-filters" role="group" aria-label="Active filters">
      {active.map(([k, v]) => {
        const label = LABELS[k] ?? k;
        const full = typeof v === 'object' ? JSON.stringify(v) : String(v);
        return (
          <span key={k} className="filter-chip" data-filter={k} title={`${label}: ${full}`}>
            <span className="chip-text">{label}: {text(k, v)}</span>
            <button className="chip-clear" aria-label={`Clear ${label} filter`} title={`Clear ${label} filter`} onClick={() => clearFilter(k)}>×</button>
          </span>
        );
      })}
      <button className="chip-clear-all" onClick={() => active.forEach(([k]) => clearFilter(k))}>Clear all</button>
    </div>
  );
}
