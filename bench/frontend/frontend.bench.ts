// Prints medians of 5: first dashboard, 30 charts of 1,000 rows, routing per template, parser
// load; medians of 21 playback steps; then the built-in pages over a heavy user's year of logs
// answered by the program's own commands, and 41 playback steps over its Overview. With
// QM_FRONTEND_BASE_DIST naming another build of the page, the playback steps alternate between
// it and this one, and each figure comes with the other build's.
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
const BASE_DIST = process.env.QM_FRONTEND_BASE_DIST;
const base = BASE_DIST ? sharedHarness(BASE_DIST) : null;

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

it('playback steps over 12 components', async () => {
  const now = Date.now();
  const ft = (ms: number) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + '+00';
  const frames = Array.from({ length: 40 }, (_, i) => [ft(now - (i + 1) * 14_400_000), i]);
  const pages = await Promise.all([h, ...(base ? [base] : [])].map(async (at) => {
    const page = await openPage(at, baseTable(viewDoc('overview-dashboard', kpis(12)), {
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
    return page;
  }));
  reportSteps('playback over 12 components', await playbackSteps(pages, 21));
  for (const page of pages) await page.context().close();
}, 60000);

// Playback steps timed from a trace of each page's main thread, the pages taking turns. Each step
// clicks ‹ or › (so the control stays in the past) and is marked; from the mark it reports
// - "shown": the end of the first frame rendered after the step, which shows its numbers;
// - "drawn": the end of the first frame rendered after the last chart redraw of the step, when
//   every widget shows it;
// - "work": the main thread's busy time from the mark to "drawn", which leaves out the waits for
//   the display's frames.
interface StepTimes { shown: number; drawn: number; work: number }
async function playbackSteps(pages: Page[], steps: number): Promise<StepTimes[][]> {
  for (const page of pages) await page.context().browser()!.startTracing(page, { categories: ['toplevel', 'devtools.timeline', 'blink.user_timing'] });
  for (let r = 0; r < steps; r++) {
    for (const page of pages) {
      await page.evaluate(async (i) => {
        performance.mark(`qm-step-${i}`);
        (document.querySelector(i % 2 ? '.pb-forward' : '.pb-back') as HTMLButtonElement).click();
        await new Promise((res) => setTimeout(res, 250));
      }, r);
    }
  }
  for (const page of pages) await page.evaluate(() => performance.mark('qm-step-end'));
  const out: StepTimes[][] = [];
  for (const page of pages) out.push(stepTimes(JSON.parse((await page.context().browser()!.stopTracing()).toString())));
  return out;
}

function stepTimes(trace: any): StepTimes[] {
  type Ev = { name: string; ph: string; ts: number; dur?: number; pid: number; tid: number; args?: any };
  const events: Ev[] = trace.traceEvents ?? trace;
  const marks = events.filter((e) => /^qm-step-/.test(e.name) && e.ph !== 'X').sort((a, b) => a.ts - b.ts);
  const onMain = (e: Ev) => e.pid === marks[0].pid && e.tid === marks[0].tid && e.ph === 'X';
  const main = events.filter(onMain).sort((a, b) => a.ts - b.ts);
  const tasks = main.filter((e) => e.name === 'ThreadControllerImpl::RunTask');
  const inside = (t: Ev, name: string, test: (e: Ev) => boolean = () => true) =>
    main.some((e) => e.name === name && e.ts >= t.ts && e.ts < t.ts + t.dur! && test(e));
  const out: StepTimes[] = [];
  for (let i = 0; i + 1 < marks.length; i++) {
    const from = marks[i].ts;
    const mine = tasks.filter((t) => t.ts + t.dur! > from && t.ts < marks[i + 1].ts);
    const frame = (after: number) => mine.find((t) => t.ts >= after && inside(t, 'PrePaint'));
    const stepTask = mine[0];
    // The chart queue's slices (the chart module's own frame loop ticks on and is left out).
    const charts = mine.filter((t) => inside(t, 'FunctionCall', (e) => /\/EChartView-/.test(e.args?.data?.url ?? '') && /onmessage$/.test(e.args?.data?.functionName ?? '')));
    const lastWork = charts.length ? charts[charts.length - 1] : stepTask;
    const shown = frame(stepTask.ts + stepTask.dur!);
    const drawn = frame(lastWork.ts + lastWork.dur!);
    if (!shown || !drawn) continue;
    const end = drawn.ts + drawn.dur!;
    const work = mine.filter((t) => t.ts < end).reduce((a, t) => a + Math.min(t.ts + t.dur!, end) - Math.max(t.ts, from), 0);
    out.push({ shown: (shown.ts + shown.dur! - from) / 1000, drawn: (end - from) / 1000, work: work / 1000 });
  }
  return out;
}
const reportSteps = (name: string, [xs, before]: StepTimes[][]) => {
  const figure = (label: string, f: (x: StepTimes) => number, aim: string) => {
    const other = before ? `; other build: median ${median(before.map(f)).toFixed(2)} ms` : '';
    report(`${name}: ${label}`, xs.map(f), `${aim}${other}`);
  };
  figure('step to its first frame (numbers shown)', (x) => x.shown, '16 ms');
  figure("step's main-thread work until every widget shows it", (x) => x.work, '16 ms');
  figure('step to the frame with every chart redrawn', (x) => x.drawn, '-');
};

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

    // Plain-time bucketing, as the widgets write it, against the same buckets made with the
    // calendar's per-value conversion both ways (what the casts cost before ours), in the same run.
    const perValue = (sql: string) => sql.replace(/time_bucket\(INTERVAL '([^']+)', ([\w.]+)::TIMESTAMP\)::TIMESTAMPTZ/g, "timezone('UTC', time_bucket(INTERVAL '$1', timezone('UTC', $2)))");
    for (const [id, qs] of pageQueries) {
      const bucketed = qs.filter((x) => perValue(x.sql) !== x.sql);
      if (!bucketed.length) continue;
      for (const x of bucketed) {
        const a = JSON.stringify(((await program.call('query', { sql: x.sql, ...(x.params ? { params: x.params } : {}) })) as any).rows);
        const b = JSON.stringify(((await program.call('query', { sql: perValue(x.sql), ...(x.params ? { params: x.params } : {}) })) as any).rows);
        if (a !== b) throw new Error(`bucketing differs from the calendar's: ${x.sql}`);
      }
      const ours: number[] = [];
      const theirs: number[] = [];
      for (let r = 0; r < RUNS; r++) {
        theirs.push(await timed(bucketed, perValue));
        ours.push(await timed(bucketed, (x) => x));
      }
      console.log(`bucketing queries of ${id} (${bucketed.length}, same rows): calendar per value ${median(theirs).toFixed(0)} ms, plain-time casts ${median(ours).toFixed(0)} ms: ratio ${(median(ours) / median(theirs)).toFixed(2)} (medians of ${RUNS}, alternating; load ${load()})`);
    }

    // Playback over the last week of the year, here and in the other build's page if there is one.
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    const other = base ? await openPage(base, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null }), { backend, forward, storage: { 'qmi:time_range': '7d' } }) : null;
    const players = other ? [page, other] : [page];
    for (const p of players) {
      await p.waitForFunction(() => (window as any).__qmStore?.getState().backfillComplete, null, { timeout: 60_000 });
      await pageDrawn(p, 'overview-dashboard');
      await p.click('.pb-back');
      await p.waitForFunction(() => (window as any).__qmStore.getState().ui.filters.virtual_now, null, { timeout: 60_000 });
      await p.waitForFunction(() => !(document.querySelector('.pb-back') as HTMLButtonElement)?.disabled, null, { timeout: 60_000 });
    }
    const inView = () => page.$$eval('.echart', (es) => `${es.filter((e) => e.getBoundingClientRect().top < innerHeight).length} of ${es.length} charts in view`);
    reportSteps(`playback over the year's Overview, 1400x900 (${await inView()})`, await playbackSteps(players, 41));
    // Charts out of view wait for the step shown when they come into view: a window tall enough
    // for all of them draws every one on every step.
    for (const p of players) await p.setViewportSize({ width: 1400, height: 3000 });
    await page.waitForTimeout(500);
    reportSteps(`playback over the year's Overview, 1400x3000 (${await inView()})`, await playbackSteps(players, 41));
    await other?.context().close();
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
