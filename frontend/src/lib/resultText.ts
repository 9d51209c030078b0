import type { Row } from './chartTime';

const flat = (v: unknown) => v === null || ['string', 'number', 'boolean'].includes(typeof v);

/** Rows as the notebook agent reads them: a value, a Markdown table or indented JSON. */
export function resultText(rows: Row[]): string {
  if (!rows.length) return '(no rows)';
  const keys = Object.keys(rows[0]);
  if (rows.length === 1 && keys.length === 1) {
    const v = rows[0][keys[0]];
    return `  ${v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v)}`;
  }
  if (rows.every((r) => r && typeof r === 'object' && Object.values(r).every(flat))) {
    const cols: string[] = [];
    for (const r of rows) for (const k of Object.keys(r)) if (!cols.includes(k)) cols.push(k);
    if (!cols.length) return '(empty rows)';
    const line = (cells: string[]) => `| ${cells.join(' | ')} |`;
    return [
      line(cols),
      line(cols.map(() => '---')),
      ...rows.map((r) => line(cols.map((c) => (r[c] === null || r[c] === undefined ? '—' : String(r[c]))))),
    ].join('\n');
  }
  return ['```json', JSON.stringify(rows, null, 2).replace(/^/gm, '  '), '```'].join('\n');
}
