import { memo, useState } from 'react';
import type { Row } from '../../lib/chartTime';
import { runClickAction } from '../../lib/clickAction';
import { cellText } from '../../lib/format';

export const DataTable = memo(function DataTable({ props, columns, rows }: { props: Record<string, any>; columns: string[]; rows: Row[] }) {
  const [sort, setSort] = useState<{ col: string; dir: 1 | -1 } | null>(null);
  const cols: { field: string; label: string }[] = Array.isArray(props.columns)
    ? props.columns.map((c: any) => ({ field: String(c.field), label: String(c.label ?? c.field) }))
    : columns.map((c) => ({ field: c, label: c }));
  const sorted = sort
    ? [...rows].sort((a, b) => {
        const x = a[sort.col], y = b[sort.col];
        if (typeof x === 'number' && typeof y === 'number') return (x - y) * sort.dir;
        return String(x ?? '').localeCompare(String(y ?? '')) * sort.dir;
      })
    : rows;
  const actions: any[] = Array.isArray(props.actions) ? props.actions : [];
  const rowClick = (r: Row) => runClickAction(props.on_click, r, String(r[cols[0]?.field] ?? ''));
  return (
    <div className="table-wrap">
      <table className="data-table">
        <thead>
          <tr>
            {cols.map((c) => (
              <th key={c.field} aria-sort={sort?.col === c.field ? (sort.dir === 1 ? 'ascending' : 'descending') : undefined}>
                <button className="th-sort" onClick={() => setSort({ col: c.field, dir: sort?.col === c.field ? (-sort.dir as 1 | -1) : 1 })}>
                  {c.label}{sort?.col === c.field ? (sort.dir === 1 ? ' ▲' : ' ▼') : ''}
                </button>
              </th>
            ))}
            {actions.length > 0 && <th />}
          </tr>
        </thead>
        <tbody>
          {sorted.map((r, i) => (
            <tr key={i} onClick={() => rowClick(r)}>
              {cols.map((c) => (
                <td key={c.field} className={typeof r[c.field] === 'number' ? 'num' : undefined}>{cellText(r[c.field], c.field, c.label)}</td>
              ))}
              {actions.length > 0 && (
                <td>
                  {actions.map((a, j) =>
                    a?.type === 'analyze_streak' ? (
                      <button key={j} onClick={(e) => { e.stopPropagation(); window.dispatchEvent(new CustomEvent('sdui:analyze_streak', { detail: String(r[a.id_field ?? 'streak_id']) })); }}>Analyze</button>
                    ) : null,
                  )}
                </td>
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
});
