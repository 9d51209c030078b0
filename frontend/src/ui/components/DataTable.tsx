import { memo, useState, type KeyboardEvent } from 'react';
import type { Row } from '../../lib/chartTime';
import { runClickAction } from '../../lib/clickAction';
import { cellText, columnShowsDuration, durationLabel } from '../../lib/format';

const TIME_TEXT = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(?::\d{2})?)$/;

const LONG_TEXT = 48;
const PATH = /^(\/|~\/|[A-Za-z]:\\)/;

// A time may break between its date and its clock in a narrow table, rather than be cut. A long
// text is shortened (a path to its last part, which names the file) and shown whole on hover, so
// that it does not push the columns after it out of the table.
function Cell({ value, text }: { value: unknown; text: string }) {
  const t = typeof value === 'string' ? TIME_TEXT.exec(text) : null;
  if (t) return <td className="time"><span>{t[1]}</span> <span>{t[2]}</span></td>;
  if (typeof value === 'string' && text.length > LONG_TEXT) {
    const shown = PATH.test(text) ? `…${text.slice(-(LONG_TEXT - 1))}` : text;
    return <td className="long" title={text}>{shown}</td>;
  }
  return <td className={typeof value === 'number' ? 'num' : undefined}>{text}</td>;
}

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
  // A row that opens something is reached with Tab and opened with Enter, as a link is.
  const opens = !!props.on_click;
  const rowKey = (e: KeyboardEvent<HTMLTableRowElement>, r: Row) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    rowClick(r);
  };
  return (
    <div className="table-wrap">
      <table className="data-table">
        <thead>
          <tr>
            {cols.map((c) => (
              <th key={c.field} aria-sort={sort?.col === c.field ? (sort.dir === 1 ? 'ascending' : 'descending') : undefined}>
                <button className="th-sort" onClick={() => setSort({ col: c.field, dir: sort?.col === c.field ? (-sort.dir as 1 | -1) : 1 })}>
                  {columnShowsDuration(c.field, c.label) ? durationLabel(c.label) : c.label}{sort?.col === c.field ? (sort.dir === 1 ? ' ▲' : ' ▼') : ''}
                </button>
              </th>
            ))}
            {actions.length > 0 && <th />}
          </tr>
        </thead>
        <tbody>
          {sorted.map((r, i) => (
            <tr key={i} onClick={() => rowClick(r)} {...(opens ? { tabIndex: 0, className: 'opens', onKeyDown: (e: KeyboardEvent<HTMLTableRowElement>) => rowKey(e, r) } : {})}>
              {cols.map((c) => (
                <Cell key={c.field} value={r[c.field]} text={cellText(r[c.field], c.field, c.label)} />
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
