// Every query of the built-in views, expanded and routed as a widget sends it, with and without a
// Project and an Agent filter: a query over the agents' data is narrowed or carries the mark.
import { beforeAll, describe, expect, it } from 'vitest';
import { expandTemplate } from '../../src/lib/expandTemplate';
import { holdsAgentData } from '../../src/lib/hierarchySets';
import { parseFirstStatement, tablesReadBy } from '../../src/lib/inject';
import { routeQuery } from '../../src/lib/routeQuery';
import { coversAllTime } from '../../src/lib/timeRanges';
import { loadSqlParser } from '../../src/lib/sqlParser';
import { builtinQueries, type BuiltinQuery } from '../fixtures/builtinQueries';

async function routed(q: BuiltinQuery, filters: Record<string, unknown>) {
  let sent = '';
  const r = await routeQuery(expandTemplate(q.template, q.bindings, filters), filters, {
    run: async (sql, params) => {
      sent = `${sql} ${JSON.stringify(params ?? [])}`;
      return { columns: [], rows: [] };
    },
  });
  return { sent, mark: r.filterNotApplied };
}

beforeAll(async () => {
  await loadSqlParser();
});

describe('built-in widgets under the hierarchy filters', () => {
  const queries = builtinQueries();

  // Widgets of the ingestion's own state, and Claude Code's daily totals, which no project or
  // agent column describes.
  const MARKED = [
    'cost-analytics/daily_activity', 'data-health/archive_table', 'data-health/kpi_archived_rows',
    'data-health/kpi_registry_files', 'data-health/latest_table_activity', 'data-health/registry_table',
    'data-health/table_row_counts',
  ];

  it.each([
    { filter: 'project_name', value: 'ledger-api' },
    { filter: 'agent_source', value: 'codex' },
  ])('$filter: every query over agent data changes or carries the mark', async ({ filter, value }) => {
    const p = await loadSqlParser();
    const marked: string[] = [];
    for (const q of queries) {
      const plain = await routed(q, { time_range: '7d' });
      const narrowed = await routed(q, { time_range: '7d', [filter]: value });
      const stmt = parseFirstStatement(p, expandTemplate(q.template, q.bindings, { time_range: '7d' }));
      expect(stmt, q.name).not.toBeNull();
      if (!tablesReadBy(stmt!).some(holdsAgentData)) continue;
      if (narrowed.mark) marked.push(q.name);
      else expect(narrowed.sent, q.name).not.toBe(plain.sent);
    }
    expect(marked.sort()).toEqual(MARKED);
  });

  it('names the filter and the tables it cannot narrow', async () => {
    const q = queries.find((x) => x.name === 'data-health/table_row_counts')!;
    expect((await routed(q, { project_name: 'p', agent_source: 'codex' })).mark).toBe(
      'Agent and Project filters do not narrow claude_conversations, claude_tool_calls and 8 more',
    );
    const daily = queries.find((x) => x.name === 'cost-analytics/daily_activity')!;
    expect((await routed(daily, { project_name: 'p' })).mark).toBe('Project filter does not narrow claude_activity');
  });
});

describe('figures of all time', () => {
  it('marks the widgets whose queries take no range, unless their title says so', () => {
    const docs = builtinQueries().filter((q) => !q.name.includes('/drill '));
    const marked = docs.filter((q) => coversAllTime({ source: 'pgwire', query: q.template }, q.title)).map((q) => q.name.split('/')[0]);
    expect(new Set(marked)).toEqual(new Set(['data-health']));
    expect(marked.length).toBe(9);
    const ranged = 'SELECT 1 WHERE ts BETWEEN {range_start} AND {range_end}';
    const all = 'SELECT count(*) FROM t';
    expect.soft(coversAllTime({ source: 'pgwire', query: all }, 'Files (all time)')).toBe(false);
    expect.soft(coversAllTime({ source: 'pgwire', query: all, drill_down: [{ query: ranged }] }, 'Files')).toBe(false);
    expect.soft(coversAllTime({ source: 'pgwire', query: "SELECT count(*) FROM t WHERE ts > now() - INTERVAL '{time_range}'" }, 'Files')).toBe(false);
    expect.soft(coversAllTime({ source: 'pgwire', query: "SELECT * FROM t WHERE id = '{selected_session}'" }, 'Summary')).toBe(false);
    expect.soft(coversAllTime({ source: 'pgwire', query: "SELECT '**Messages** count messages' AS detail_md" }, 'Glossary')).toBe(false);
    expect.soft(coversAllTime({ source: 'sse', slice: 'live_events' }, 'Feed')).toBe(false);
    expect.soft(coversAllTime({ source: 'pgwire', query: all, drill_down: [{ query: 'SELECT x FROM u' }] }, 'Files')).toBe(true);
  });
});
