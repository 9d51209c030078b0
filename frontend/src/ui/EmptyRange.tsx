// Says so when the chosen range holds no data, and names the day of the newest data.
import { useEffect, useState } from 'react';
import { routeQuery } from '../lib/routeQuery';
import { timeRange } from '../lib/timeRanges';
import { useApp } from '../store/store';

export const NEWEST_DATA_SQL = 'SELECT epoch_ms(max(ts)) AS newest FROM claude_conversations';

const day = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

/** What to do when nothing was loaded yet, and where the logs are looked for. */
function NoDataYet({ narrowed }: { narrowed: boolean }) {
  const folders = useApp((s) => s.config.agentFolders);
  if (narrowed) return <div className="notice empty-range" role="status">No data for the filters chosen.</div>;
  return (
    <div className="notice empty-range no-data" role="status">
      <strong>No agent activity yet.</strong> Run Claude Code or Codex in one of your projects: this app reads their logs from{' '}
      {folders ? (
        <>
          <code>{folders.claude}</code> and <code>{folders.codex}</code>
        </>
      ) : (
        <>
          <code>~/.claude</code> and <code>~/.codex</code>
        </>
      )}
      .
    </div>
  );
}

export function EmptyRange() {
  const filters = useApp((s) => s.ui.filters);
  const ready = useApp((s) => s.backfillComplete);
  const version = useApp((s) => s.queryVersion);
  const hierarchy = ['org_name', 'team_name', 'user_email', 'project_name', 'agent_source'].map((k) => String(filters[k] ?? '')).join('|');
  // undefined: not known yet; null: no data at all.
  const [newest, setNewest] = useState<number | null | undefined>(undefined);
  const range = timeRange(filters.time_range);
  const vn = typeof filters.virtual_now === 'string' ? Date.parse(filters.virtual_now) : NaN;
  const end = Number.isNaN(vn) ? Date.now() : vn;
  const empty = newest === null || (typeof newest === 'number' && newest < end - range.rangeMs);
  // New data can only end an empty range: refreshes are followed only while it is empty.
  const watched = empty ? version : -1;
  useEffect(() => {
    if (!ready) return;
    const ctl = new AbortController();
    routeQuery(NEWEST_DATA_SQL, filters, { signal: ctl.signal })
      .then((r) => {
        const v = r.rows[0]?.newest;
        // Only an answer over every agent's data says whether there is none at all.
        if (!hierarchy.replaceAll('|', '')) useApp.setState({ noData: v === null });
        if (v === null) return setNewest(null);
        const t = typeof v === 'number' || typeof v === 'string' ? Number(v) : NaN;
        // Anything but a plausible epoch (after 2001) is not an answer to go by.
        setNewest(Number.isFinite(t) && t > 1e12 ? t : undefined);
      })
      .catch(() => setNewest(undefined));
    return () => ctl.abort();
    // Only the hierarchy narrows the newest row; the range is compared below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ready, watched, hierarchy]);
  if (newest === undefined || !empty) return null;
  const label = `the last ${range.interval}`;
  if (newest === null) return <NoDataYet narrowed={!!hierarchy.replaceAll('|', '')} />;
  return (
    <div className="notice empty-range" role="status">
      No data in {label}{Number.isNaN(vn) ? '' : ' before the moment shown'}. The newest data is from {day(newest)}.{' '}
      <button onClick={() => useApp.getState().setFilter('time_range', 'all')}>Show all time</button>
    </div>
  );
}
