// The built-in widgets' figures under a Project or an Agent filter, routed as the page routes them
// and answered by the program's own commands: over two projects of both agents, each filtered
// figure is the one the same widget shows over a tree of that project (or agent) alone.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeTranscripts, type TranscriptSelection } from '../fixtures/transcripts.mjs';
import { expandTemplate } from '../../src/lib/expandTemplate';
import { takesNoRange } from '../../src/lib/timeRanges';
import { routeQuery } from '../../src/lib/routeQuery';
import { loadSqlParser } from '../../src/lib/sqlParser';
import { builtinQueries, type BuiltinQuery } from '../fixtures/builtinQueries';
import { backendAvailable, startBackend, type Backend } from './harness';

const LEDGER = '/home/dev/ledger-api';
const INDEXER = '/home/dev/rust-indexer';
const END = Date.now() - 309 * 86_400_000;
const root = mkdtempSync(join(tmpdir(), 'qm-filtered-'));
const backends: Record<string, Backend> = {};

async function tree(name: string, only: TranscriptSelection) {
  const home = join(root, name);
  writeTranscripts(home, END, only);
  const folder = (agent: 'claude' | 'codex') => (only.agents && !only.agents.includes(agent) ? null : join(home, `.${agent}`));
  backends[name] = await startBackend({ claude: folder('claude'), codex: folder('codex') });
}

beforeAll(async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  await loadSqlParser();
  const both = [LEDGER, INDEXER];
  await Promise.all([
    tree('both', { projects: both }),
    tree('ledger', { projects: [LEDGER] }),
    tree('claude', { projects: both, agents: ['claude'] }),
    tree('codex', { projects: both, agents: ['codex'] }),
  ]);
}, 180_000);
afterAll(async () => {
  await Promise.all(Object.values(backends).map((b) => b.close()));
  rmSync(root, { recursive: true, force: true });
});

type Rows = Record<string, unknown>[];
async function rowsOf(b: Backend, q: BuiltinQuery, filters: Record<string, unknown>) {
  const f = { time_range: 'all', ...filters };
  const r = await routeQuery(expandTemplate(q.template, q.bindings, f), f, {
    run: (sql, params) => b.call('query', params ? { sql, params } : { sql }) as any,
  });
  return { rows: r.rows as Rows, mark: r.filterNotApplied };
}
// Rows as a multiset: ties in an ORDER BY may come in either order.
const bag = (rows: Rows) => rows.map((r) => JSON.stringify(r)).sort();

// The widgets whose figures depend on the moment they are asked, or on the selection of one item.
const TIMELY = new Set(['data-health/kpi_last_event_age', 'data-health/latest_table_activity', 'data-health/registry_table']);

describe('filtered figures', () => {
  const widgets = builtinQueries().filter((q) => !q.name.includes('/drill') && !TIMELY.has(q.name));

  it.each([
    { label: 'Project ledger-api', filters: { project_name: 'ledger-api' }, alone: 'ledger' },
    { label: 'Agent claude_code', filters: { agent_source: 'claude_code' }, alone: 'claude' },
    { label: 'Agent codex', filters: { agent_source: 'codex' }, alone: 'codex' },
  ])('$label: every widget that is not marked shows what the tree of it alone shows', async ({ filters, alone }) => {
    const wrong: string[] = [];
    let compared = 0;
    for (const q of widgets) {
      const narrowed = await rowsOf(backends.both, q, filters);
      if (narrowed.mark) continue;
      const only = await rowsOf(backends[alone], q, {});
      compared++;
      if (JSON.stringify(bag(narrowed.rows)) !== JSON.stringify(bag(only.rows)))
        wrong.push(`${q.name}\n  filtered: ${JSON.stringify(narrowed.rows).slice(0, 300)}\n  alone:    ${JSON.stringify(only.rows).slice(0, 300)}`);
    }
    expect(wrong).toEqual([]);
    expect(compared).toBeGreaterThan(110);
  }, 120_000);

  // Prices at other models' rates are what the requests would have cost, not what they did; the
  // cache saved what uncached reads would have cost.
  const COST = /cost|usd|savings/;
  const HYPOTHETICAL = /^(sonnet|haiku)_/;
  const NOT_SPENT = new Set(['cost-analytics/kpi_cache_savings']);
  it.each([
    { label: 'Project ledger-api', filters: { project_name: 'ledger-api' } },
    { label: 'Agent codex', filters: { agent_source: 'codex' } },
  ])('$label: no cost shown exceeds the filtered total', async ({ filters }) => {
    const total = widgets.find((q) => q.name === 'cost-analytics/kpi_total_cost')!;
    const all = Number((await rowsOf(backends.both, total, {})).rows[0].value);
    const limit = Number((await rowsOf(backends.both, total, filters)).rows[0].value);
    expect(limit).toBeGreaterThan(0);
    expect(limit).toBeLessThan(all);
    const over: string[] = [];
    for (const q of widgets.filter((w) => !NOT_SPENT.has(w.name))) {
      const costly = /\$|Cost|Savings/.test(q.title);
      const { rows } = await rowsOf(backends.both, q, filters);
      for (const r of rows)
        for (const [k, v] of Object.entries(r))
          if (typeof v === 'number' && !HYPOTHETICAL.test(k) && (COST.test(k) || (costly && k === 'value')) && v > limit + 0.01)
            over.push(`${q.name}.${k} = ${v} > ${limit}`);
    }
    expect(over).toEqual([]);
  }, 120_000);

  it.each([{}, { project_name: 'ledger-api' }, { agent_source: 'codex' }])('the waste trend adds up to the Wasted Tokens card under %j', async (filters) => {
    const named = (n: string) => widgets.find((w) => w.name === `optimization-dashboard/${n}`)!;
    const trend = (await rowsOf(backends.both, named('waste_trend_line'), filters)).rows;
    const card = Number((await rowsOf(backends.both, named('kpi_wasted_tokens'), filters)).rows[0].value);
    expect(card).toBeGreaterThan(0);
    expect(trend.reduce((sum, r) => sum + Number(r.wasted_tokens), 0)).toBe(card);
  }, 120_000);

  // A median, an average or a share of nothing is no figure: shown as "—", never as 0.
  it('on 24 hours without data the medians, averages and shares have no figure', async () => {
    const names = [
      'performance-view/health_gauge', 'performance-view/health_speed', 'performance-view/health_reliability', 'performance-view/health_cache',
      'performance-view/kpi_nothink_p50', 'performance-view/kpi_think_p50', 'optimization-dashboard/kpi_efficiency_score',
      'session-explorer/kpi_avg_duration', 'session-explorer/kpi_avg_messages', 'session-explorer/kpi_avg_tools',
      'maturity-dashboard/kpi_avg_score', 'maturity-dashboard/kpi_human_wait',
    ];
    const got: Record<string, unknown> = {};
    for (const name of names) {
      const q = widgets.find((w) => w.name === name);
      if (!q) throw new Error(`no widget ${name}`);
      const empty = (await rowsOf(backends.both, q, { time_range: '24h' })).rows[0]?.value;
      const all = (await rowsOf(backends.both, q, {})).rows[0]?.value;
      got[name] = [empty, typeof all];
    }
    expect(got).toEqual(Object.fromEntries(names.map((n) => [n, [null, 'number']])));
  }, 120_000);

  // A widget whose query takes no range is shown as of all time (the ingestion's own state).
  it('on 24 hours without data every widget shows 0 or nothing, unless it is shown as of all time', async () => {
    const shown: string[] = [];
    for (const q of widgets.filter((w) => !takesNoRange(w.template) && !/all time/i.test(w.title))) {
      const { rows } = await rowsOf(backends.both, q, { time_range: '24h' });
      const figures = rows.flatMap((r) => Object.values(r).filter((v) => typeof v === 'number' && v !== 0));
      const listed = (q.type === 'DataTable' || q.type === 'GanttChart') && rows.length > 0;
      if (figures.length || listed) shown.push(`${q.name}: ${JSON.stringify(rows).slice(0, 200)}`);
    }
    expect(shown).toEqual([]);
  }, 120_000);
});
