import { describe, expect, it } from 'vitest';
import { moveCell, type GridRow } from '../../src/lib/gridEdit';
import { collapsedSections, toggleSection } from '../../src/lib/nav';
import type { Nav } from '../../src/store/store';

const rows = (...rs: [string, number][][]): GridRow[] => rs.map((r) => ({ height: 'auto', cells: r.map(([component, col_span]) => ({ component, col_span })) }));
const names = (rs: GridRow[]) => rs.map((r) => r.cells.map((c) => c.component).join(' '));

describe('moving grid cells', () => {
  const page = rows([['a', 6], ['b', 6]], [['c', 4]], [['d', 12]]);
  it.each([
    ['b right stays (last in row)', 0, 1, 'right', ['a b', 'c', 'd']],
    ['a right swaps', 0, 0, 'right', ['b a', 'c', 'd']],
    ['c alone, up past a full row', 1, 0, 'up', ['c', 'a b', 'd']],
    ['b down joins the row below at its start', 0, 1, 'down', ['a', 'b c', 'd']],
    ['c alone, down past a full row', 1, 0, 'down', ['a b', 'd', 'c']],
    ['d up into a row without room passes it', 2, 0, 'up', ['a b', 'd', 'c']],
    ['a out of a shared first row opens a row above', 0, 0, 'up', ['a', 'b', 'c', 'd']],
    ['d alone in the last row has nowhere to go', 2, 0, 'down', ['a b', 'c', 'd']],
  ] as const)('%s', (_, row, cell, dir, want) => {
    expect(names(moveCell(page, row, cell, dir))).toEqual(want);
  });
  it('moves into a row with room, and leaves the input as it was', () => {
    const r = rows([['a', 6]], [['b', 6], ['c', 3]]);
    expect(names(moveCell(r, 1, 1, 'up'))).toEqual(['a c', 'b']);
    expect(names(r)).toEqual(['a', 'b c']);
  });
});

describe('folded detail sections', () => {
  const nav = { tabs: [], tab_position: 'top', allow_user_reorder: true, allow_agent_tabs: true } as Nav;
  it('folds and unfolds per page, keeping other pages', () => {
    const one = toggleSection(toggleSection(nav, 'costs', 'Cost breakdown'), 'overview', 'Tool usage');
    expect(collapsedSections(one, 'costs')).toEqual(['Cost breakdown']);
    const two = toggleSection(one, 'costs', 'Cost breakdown');
    expect(two.collapsed_sections).toEqual({ overview: ['Tool usage'] });
  });
  it.each([[null], ['x'], [[1]], [{ costs: 'Cost breakdown' }], [{ costs: [3, 'A'] }]])('a stored %j reads as nothing folded but valid names', (stored) => {
    const got = collapsedSections({ ...nav, collapsed_sections: stored }, 'costs');
    expect(got).toEqual(Array.isArray((stored as any)?.costs) ? ['A'] : []);
  });
});
