// Rearranging a grid page in edit mode. A row's spans add up to at most the grid's columns, so a
// cell moved into a row without room for it starts a row of its own there.

export interface GridCell {
  component: string;
  col_span?: number;
  [k: string]: unknown;
}
export interface GridRow {
  height?: string;
  cells: GridCell[];
  [k: string]: unknown;
}

export type Direction = 'left' | 'right' | 'up' | 'down';

const span = (c: GridCell, cols: number) => Math.min(cols, Math.max(1, Number(c.col_span) || cols));
const used = (r: GridRow, cols: number) => r.cells.reduce((n, c) => n + span(c, cols), 0);

/** The rows after moving cell `cell` of row `row` one step; rows left empty go. */
export function moveCell(rows: GridRow[], row: number, cell: number, dir: Direction, cols = 12): GridRow[] {
  const next = rows.map((r) => ({ ...r, cells: [...(Array.isArray(r?.cells) ? r.cells : [])] }));
  const from = next[row];
  const moving = from?.cells[cell];
  if (!moving) return rows;
  if (dir === 'left' || dir === 'right') {
    const to = cell + (dir === 'left' ? -1 : 1);
    if (to < 0 || to >= from.cells.length) return rows;
    [from.cells[cell], from.cells[to]] = [from.cells[to], from.cells[cell]];
    return next;
  }
  const target = row + (dir === 'up' ? -1 : 1);
  // A cell alone in the first or last row has nowhere further to go.
  if ((target < 0 || target >= next.length) && from.cells.length === 1) return rows;
  const alone = from.cells.length === 1;
  from.cells.splice(cell, 1);
  const dest = next[target];
  if (dest && used(dest, cols) + span(moving, cols) <= cols) {
    if (dir === 'up') dest.cells.push(moving);
    else dest.cells.unshift(moving);
  } else {
    // Out of a shared row it becomes a row beside its old one; alone, it passes the full row.
    const at = alone ? (dir === 'up' ? target : target + 1) : dir === 'up' ? row : row + 1;
    next.splice(at, 0, { height: 'auto', cells: [moving] });
  }
  return next.filter((r) => r.cells.length > 0);
}
