// Prints medians of 5: first dashboard, 30 charts of 1,000 rows, routing per template, parser
// load and one playback frame.
import { it, vi } from 'vitest';
import { baseTable, openPage, q, sharedHarness, viewDoc } from '../../frontend/tests/page/harness';

const RUNS = 5;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const report = (name: string, xs: number[], aim: string) =>
  console.log(`${name}: median ${median(xs).toFixed(2)} ms (runs ${xs.map((x) => x.toFixed(1)).join(', ')}; aim ${aim})`);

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
