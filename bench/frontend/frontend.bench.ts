// Prints medians of 5: first dashboard, 30 charts of 1,000 rows, routing per template, parser
// load and one playback frame; then the built-in pages over a heavy user's year of logs,
// answered by the program's own commands.
import { loadavg } from 'node:os';
import { rmSync } from 'node:fs';
import { dirname } from 'node:path';
import type { Page } from 'playwright-core';
import { it, vi } from 'vitest';
import { backendAvailable, baseTable, openPage, q, sharedHarness, startBackend, viewDoc } from '../../frontend/tests/page/harness';
import { writeHeavyYear } from './heavy_year';

const RUNS = 5;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');
const report = (name: string, xs: number[], aim: string) =>
  console.log(`${name}: median ${median(xs).toFixed(2)} ms (runs ${xs.map((x) => x.toFixed(1)).join(', ')}; aim ${aim}; load ${load()})`);

const h = sharedHarness();

const kpis = (n: number) =>
  Object.fromEntries(Array.from({ length: n }, (_, i) => [`k${i}`, { type: 'KpiCard', props: { title: `K${i}` }, data: { source: 'pgwire', query: `SELECT ${i} AS value` } }]));

it('first dashboard of 12 components', async () => {
  const xs: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const page = await openPage(h, baseTable(viewDoc('overview-dashboard', kpis(12)), { query: q(['value'], [[7]]) }));
    xs.push(await page.evaluate(async () => {
      while (document.querySelectorAll('.kpi-value').length < 12) await new Promise((r) => setTimeout(r, 5));
      return performance.now();
    }));
    await page.context().close();
  }
  report('page load to 12 components answered (includes the 400 ms bootstrap pause)', xs, '800 ms');
});

it('30 charts of 1,000 rows', async () => {
  const rows = Array.from({ length: 1000 }, (_, i) => [`2026-12-${String(1 + (i % 28)).padStart(2, '0')} ${String(i % 24).padStart(2, '0')}:00:00Z`, i]);
  const comps = Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`c${i}`, { type: 'EChart', props: { title: `C${i}` }, data: { source: 'pgwire', query: `SELECT bucket, n FROM t${i}` } }]));
  const xs: number[] = [];
  const firsts: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const page = await openPage(h, baseTable(viewDoc('overview-dashboard', comps), { query: q(['label', 'n'], rows) }));
    const [first, all] = await page.evaluate(async () => {
      const store = () => (window as any).__qmStore?.getState();
      while (!store()?.backfillComplete) await new Promise((r) => setTimeout(r, 1));
      const t0 = performance.now();
      let first = 0;
      while (Object.keys(store().cache).length < 30 || document.querySelectorAll('.echart canvas').length < 30) {
        if (!first && document.querySelector('.echart canvas')) first = performance.now() - t0;
        await new Promise((r) => setTimeout(r, 1));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return [first, performance.now() - t0];
    });
    firsts.push(first);
    xs.push(all);
    await page.context().close();
  }
  report('30 charts of 1,000 rows, queries to painted', xs, '1000 ms');
  report('  of which until the first chart (chart library loaded)', firsts, '-');
});

it('routing without the database, and parser load', async () => {
  const loads: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    vi.resetModules();
    const { loadSqlParser } = await import('../../frontend/src/lib/sqlParser');
    const t = performance.now();
    await loadSqlParser();
    loads.push(performance.now() - t);
  }
  const { routeQuery } = await import('../../frontend/src/lib/routeQuery');
  const { expandTemplate } = await import('../../frontend/src/lib/expandTemplate');
  const { loadSqlParser } = await import('../../frontend/src/lib/sqlParser');
  await loadSqlParser();
  const filters = { time_range: '7d', team_name: 'core', agent_source: 'codex' };
  // Distinct texts in every run, so no run profits from the routing memo.
  const templates = (r: number) => Array.from({ length: 1000 }, (_, i) =>
    `SELECT date_trunc('day', s.ts) AS day, count(*) AS n${i}_${r} FROM {catalog}.main.claude_sessions s JOIN {catalog}.main.claude_conversations c ON c.session_id = s.session_id WHERE s.ts BETWEEN {range_start} AND {range_end} GROUP BY 1 ORDER BY 1`);
  const run = async () => ({ columns: [], rows: [] });
  const per: number[] = [];
  for (let r = 0; r < RUNS; r++) {
    const texts = templates(r);
    const t = performance.now();
    for (const tpl of texts) await routeQuery(expandTemplate(tpl, null, filters), filters, { run });
    per.push((performance.now() - t) / texts.length);
  }
  report('routeQuery per template (team and agent filters, 1,000 templates)', per, '1 ms');
  // Later loads in one process reuse the compiled module, so only the first is a cold load.
  console.log(`SQL parser cold load (Node, first of the process): ${loads[0].toFixed(1)} ms (aim 300 ms)`);
});

it('one playback frame applied', async () => {
  const now = Date.now();
  const ft = (ms: number) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + '+00';
  const frames = Array.from({ length: 40 }, (_, i) => [ft(now - (i + 1) * 14_400_000), i]);
  const page = await openPage(h, baseTable(viewDoc('overview-dashboard', kpis(12)), {
    query: {
      __rules: [
        { contains: 'min(ts)', reply: q(['min_ts'], [[ft(now - 30 * 86_400_000)]]) },
        { contains: 'generate_series', reply: q(['__frame', 'value'], frames) },
      ],
      __default: q(['value'], [[7]]),
    },
  }));
  await page.waitForFunction(() => document.querySelectorAll('.kpi-value').length === 12);
  await page.click('.pb-back');
  await page.waitForFunction(() => (window as any).__qmStore.getState().ui.filters.virtual_now);
  await page.waitForTimeout(300);
  const xs = await page.evaluate(async () => {
    const out: number[] = [];
    for (let r = 0; r < 5; r++) {
      const t = performance.now();
      (document.querySelector('.pb-back') as HTMLButtonElement).click();
      await new Promise((res) => requestAnimationFrame(res));
      out.push(performance.now() - t);
      await new Promise((res) => setTimeout(res, 50));
    }
    return out;
  });
  report('playback frame applied to 12 components (click to painted)', xs, '16 ms');
  await page.context().close();
}, 60000);

// Resolves, in the page, once every widget of the shown page has its rows (or its error) and
// every chart has painted; the figure is the page's clock then.
async function pageDrawn(page: Page, viewId: string, limitMs = 60_000): Promise<{ at: number; waiting: string[] }> {
  return page.evaluate(async ([id, limit]) => {
    const st = () => (window as any).__qmStore.getState();
    const waiting = () => {
      const root = document.querySelector(`.dashboard[data-view="${id}"]`);
      if (!root) return ['(page)'];
      const comps = st().config.views[id as string]?.components ?? {};
      const out: string[] = [];
      for (const w of root.querySelectorAll<HTMLElement>('[data-component]')) {
        const name = w.dataset.component!;
        if (comps[name]?.data?.source === 'pgwire' && !st().cache[`${id}:${name}`] && !w.querySelector('.widget-error')) out.push(name);
        else if ([...w.querySelectorAll('.echart')].some((e) => !e.querySelector('canvas'))) out.push(`${name} (chart)`);
      }
      if (root.querySelector('.widget-state.loading')) out.push('(loading)');
      return out;
    };
    const end = performance.now() + (limit as number);
    let left = waiting();
    while (left.length && performance.now() < end) {
      await new Promise((r) => requestAnimationFrame(r));
      left = waiting();
    }
    // The frame that shows the last rows.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return { at: performance.now(), waiting: left };
  }, [viewId, limitMs] as const);
}

const BUILT_IN = [
  'overview-dashboard', 'session-explorer', 'cost-analytics', 'optimization-dashboard', 'performance-view',
  'tools-and-skills', 'maturity-dashboard', 'live-dashboard', 'data-health', 'search-view',
];

it('built-in pages over a heavy year of logs, answered by the program', async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  const year = writeHeavyYear();
  const t0 = performance.now();
  const program = await startBackend({ claude: year.claude, codex: null });
  // Each query's time in the program: answers come one after another, as from the worker, so
  // a query's time runs from its call or the answer before it, whichever is later.
  const spent: { sql: string; params?: unknown; ms: number }[] = [];
  let lastAnswer = 0;
  const backend = {
    ...program,
    async call(cmd: string, args: any) {
      const t = performance.now();
      try {
        return await program.call(cmd, args);
      } finally {
        const now = performance.now();
        if (cmd === 'query' && lastAnswer) spent.push({ sql: String(args?.sql ?? ''), params: args?.params, ms: now - Math.max(t, lastAnswer) });
        lastAnswer = now;
      }
    },
  };
  try {
    // The first answer comes once the start-up ingestion is over.
    await backend.call('query', { sql: 'SELECT 1' });
    console.log(`start-up ingestion of ${year.requests.toLocaleString('en-US')} requests: ${(performance.now() - t0).toFixed(0)} ms (load ${load()})`);
    const forward = ['query', 'list_views', 'get_view', 'get_nav'];
    const page = await openPage(h, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null }), {
      backend, forward, storage: { 'qmi:time_range': '1y' },
    });
    await page.waitForFunction(() => (window as any).__qmStore?.getState().backfillComplete, null, { timeout: 60_000 });
    const ready = await page.evaluate(() => performance.now());
    const first = await pageDrawn(page, 'overview-dashboard');
    const shown = await page.$$eval('.kpi-card, [data-type="KpiCard"]', (es) => es.slice(0, 4).map((e) => e.textContent?.replace(/\s+/g, ' ').trim()));
    console.log(`Overview over the year: ${shown.join(' | ')}`);
    console.log(`first page (Overview, 1 year) drawn after the bootstrap: ${(first.at - ready).toFixed(0)} ms (aim 800 ms)${first.waiting.length ? `; still waiting: ${first.waiting.join(', ')}` : ''}`);

    const pages = BUILT_IN;
    const switchTo = async (id: string) => {
      const from = spent.length;
      const start = await page.evaluate((v) => {
        const t = performance.now();
        (window as any).__qmStore.getState().setActiveView(v);
        return t;
      }, id);
      const d = await pageDrawn(page, id);
      const mine = spent.slice(from);
      if (!pageQueries.has(id)) pageQueries.set(id, mine);
      return { ms: d.at - start, waiting: d.waiting, queries: `${mine.length} queries, ${mine.reduce((a, x) => a + x.ms, 0).toFixed(0)} ms in the program` };
    };
    const firsts = new Map<string, number>();
    const pageQueries = new Map<string, { sql: string; params?: unknown }[]>();
    for (const round of [1, 2]) {
      for (const id of pages.slice(1).concat(pages[0])) {
        const r = await switchTo(id);
        const before = firsts.get(id);
        if (round === 1) firsts.set(id, r.ms);
        console.log(`page switch to ${id}${round === 1 ? '' : ' again'}: ${r.ms.toFixed(0)} ms${before === undefined ? '' : ` (first visit ${before.toFixed(0)} ms)`} (aim 300 ms; ${r.queries}; load ${load()})${r.waiting.length ? `; still waiting: ${r.waiting.join(', ')}` : ''}`);
      }
    }

    // The same queries of each page, alternately over the worker's view copies (as the page ran
    // them) and over the views themselves, named in their own database's schema.
    const copies = (await program.call('query', { sql: "SELECT table_name FROM duckdb_tables() WHERE database_name = 'temp' AND starts_with(table_name, 'v_')" })) as any;
    const dbName = ((await program.call('query', { sql: 'SELECT current_database()' })) as any).rows[0][0];
    const copied = (copies.rows as string[][]).map((r) => r[0]);
    const overViews = (sql: string) => copied.reduce((t, v) => t.replace(new RegExp(`(?<![.\\w"])${v}\\b`, 'g'), `"${dbName}".main.${v}`), sql);
    const timed = async (qs: { sql: string; params?: unknown }[], rewrite: (s: string) => string) => {
      const t = performance.now();
      for (const x of qs) await program.call('query', { sql: rewrite(x.sql), ...(x.params ? { params: x.params } : {}) });
      return performance.now() - t;
    };
    console.log(`view copies in the worker: ${copied.join(', ')}`);
    for (const [id, qs] of pageQueries) {
      if (!qs.some((x) => overViews(x.sql) !== x.sql)) continue;
      const v: number[] = [];
      const c: number[] = [];
      for (let r = 0; r < RUNS; r++) {
        v.push(await timed(qs, overViews));
        c.push(await timed(qs, (x) => x));
      }
      console.log(`queries of ${id} (${qs.length}) over the views ${median(v).toFixed(0)} ms, over the copies ${median(c).toFixed(0)} ms: ratio ${(median(c) / median(v)).toFixed(2)} (medians of ${RUNS}, alternating; load ${load()})`);
    }

    // Playback over the last week of the year.
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    await pageDrawn(page, 'overview-dashboard');
    await page.click('.pb-back');
    await page.waitForFunction(() => (window as any).__qmStore.getState().ui.filters.virtual_now, null, { timeout: 60_000 });
    await page.waitForFunction(() => !(document.querySelector('.pb-back') as HTMLButtonElement)?.disabled, null, { timeout: 60_000 });
    const frames = await page.evaluate(async () => {
      const out: number[] = [];
      for (let r = 0; r < 5; r++) {
        const t = performance.now();
        (document.querySelector('.pb-back') as HTMLButtonElement).click();
        await new Promise((res) => requestAnimationFrame(res));
        out.push(performance.now() - t);
        await new Promise((res) => setTimeout(res, 50));
      }
      return out;
    });
    report('playback frame over the year\'s Overview (click to painted)', frames, '16 ms');
    const total = spent.reduce((a, x) => a + x.ms, 0);
    console.log(`queries answered: ${spent.length}, ${total.toFixed(0)} ms in all; the slowest outside playback:`);
    for (const x of spent.filter((q) => !q.sql.includes('__frame')).sort((a, b) => b.ms - a.ms).slice(0, 8)) console.log(`  ${x.ms.toFixed(0)} ms  ${x.sql.replace(/\s+/g, ' ').slice(0, 140)}`);
    console.log(`load average at the end: ${load()}`);
    await page.context().close();
  } finally {
    await backend.close();
    rmSync(dirname(year.claude), { recursive: true, force: true });
  }
}, 900_000);
