// The built-in pages over the ingestion fixture, answered by the program's own commands.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { backendAvailable, baseTable, openPage, sharedHarness, startBackend, type Backend } from './harness';

const h = sharedHarness();
let backend: Backend;

beforeAll(async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  backend = await startBackend();
}, 120_000);
afterAll(async () => {
  await backend?.close();
});

const FORWARD = ['query', 'list_views', 'get_view', 'get_nav'];
const open = (storage: Record<string, string> = { 'qmi:time_range': 'all' }) =>
  openPage(h, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null }), { backend, forward: FORWARD, storage });

const money = (t: string | null) => Number(String(t ?? '').replace(/[$,]/g, ''));
const store = (page: Page, fn: string) => page.evaluate(`(() => { const s = window.__qmStore.getState(); return ${fn}; })()`);
const rowsOf = async (page: Page, key: string): Promise<Record<string, any>[]> => {
  await page.waitForFunction((k) => !!(window as any).__qmStore.getState().cache[k], key, { timeout: 20_000 });
  return (await store(page, `s.cache[${JSON.stringify(key)}].rows`)) as Record<string, any>[];
};
const sum = (rows: Record<string, any>[], col: string) => rows.reduce((a, r) => a + Number(r[col] ?? 0), 0);
const kpi = async (page: Page, name: string) => {
  const sel = `[data-component="${name}"] .kpi-value`;
  await page.waitForFunction((s) => /\d/.test(document.querySelector(s)?.textContent ?? ''), sel, { timeout: 20_000 });
  return page.textContent(sel);
};
const goTo = async (page: Page, label: string) => {
  await page.click(`nav.tabs button:text-is("${label}")`);
};

describe('built-in pages over the fixture', () => {
  it('fills every row, wraps the summary cards uncut, shows each tab its own cards in layout order, and fits a narrow window', async () => {
    // Per shown page: rows whose last cell stops short of the row's end, cut KPI values, and
    // cards past the band's edge; then the band's cards in order.
    const shape = (page: Page) =>
      page.evaluate(() => {
        const root = document.querySelector('.dashboard')!;
        const short: string[] = [];
        for (const row of root.querySelectorAll<HTMLElement>('.grid-row')) {
          const cells = [...row.children] as HTMLElement[];
          const right = Math.max(...cells.map((c) => c.getBoundingClientRect().right));
          if (row.getBoundingClientRect().right - right > 2) short.push(cells.map((c) => c.querySelector<HTMLElement>('[data-component]')?.dataset.component).join('+'));
        }
        const cut = [...root.querySelectorAll<HTMLElement>('.kpi-value')].filter((v) => v.scrollWidth > v.clientWidth + 1).map((v) => v.textContent);
        const band = root.querySelector('.summary-band');
        const cards = band ? ([...band.children] as HTMLElement[]) : [];
        const past = cards.filter((c) => c.getBoundingClientRect().right > band!.getBoundingClientRect().right + 1).length;
        return { short, cut, past, cards: cards.map((c) => c.dataset.component ?? c.querySelector<HTMLElement>('[data-component]')?.dataset.component) };
      });
    const summaryOf = async (page: Page, view: string, tab: number) =>
      (await store(page, `(() => {
        const d = s.config.views[${JSON.stringify(view)}];
        const rows = d.layout.tabs[${tab}].layout.rows;
        return rows.flatMap((r) => r.cells.map((c) => c.component)).filter((n) => d.components[n]?.band === 'summary');
      })()`)) as string[];
    const drawn = (page: Page) => page.waitForFunction(() => !document.querySelector('.dashboard .widget-state.loading') && document.querySelectorAll('.dashboard .kpi-value').length > 0, null, { timeout: 20_000 });

    const page = await open();
    for (const label of ['Overview', 'Costs', 'Optimizations', 'Performance', 'Maturity']) {
      await goTo(page, label);
      await drawn(page);
      const got = await shape(page);
      expect({ label, short: got.short, cut: got.cut, past: got.past }).toEqual({ label, short: [], cut: [], past: 0 });
    }
    await goTo(page, 'Tools & Skills');
    for (const [tab, name] of ['Tools', 'Skills', 'MCP'].entries()) {
      await page.click(`.page-tabs button:text-is("${name}")`);
      await drawn(page);
      expect((await shape(page)).cards).toEqual(await summaryOf(page, 'tools-and-skills', tab));
    }
    await page.context().close();

    // 800 px: one column, values whole, and the side panel over the page rather than beside it.
    const narrow = await openPage(h, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null }), {
      backend, forward: FORWARD, storage: { 'qmi:time_range': 'all' }, viewport: { width: 800, height: 600 },
    });
    await kpi(narrow, 'kpi_total_cost');
    await drawn(narrow);
    const small = await shape(narrow);
    expect(small.short).toEqual([]);
    expect(small.cut).toEqual([]);
    const oneColumn = await narrow.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>('.dashboard .grid-row')].every((r) => [...r.children].every((c) => Math.abs(c.getBoundingClientRect().width - r.getBoundingClientRect().width) < 2)));
    expect(oneColumn).toBe(true);
    const mainWidth = () => narrow.evaluate(() => document.querySelector('.dashboard')!.getBoundingClientRect().width);
    const before = await mainWidth();
    await narrow.click('.open-chat');
    await narrow.waitForSelector('.sidebar');
    expect(await narrow.evaluate(() => getComputedStyle(document.querySelector('.sidebar')!).position)).toBe('fixed');
    expect(await mainWidth()).toBe(before);
    await narrow.context().close();
  });

  it('counts each request once in every cost breakdown, on Overview, Costs and Optimizations', async () => {
    const page = await open();
    const headline = money(await kpi(page, 'kpi_total_cost'));
    expect(headline).toBeGreaterThan(0);
    const near = (v: number) => expect(Math.abs(v - headline)).toBeLessThan(0.011);
    near(sum(await rowsOf(page, 'overview-dashboard:model_usage_pie'), 'value'));
    near(sum(await rowsOf(page, 'overview-dashboard:cost_by_agent'), 'value'));
    await goTo(page, 'Costs');
    expect(money(await kpi(page, 'kpi_total_cost'))).toBe(headline);
    near(sum(await rowsOf(page, 'cost-analytics:cost_by_model_bar'), 'cost_usd'));
    near(sum(await rowsOf(page, 'cost-analytics:token_usage_line'), 'cost_usd'));
    near(sum(await rowsOf(page, 'cost-analytics:token_strip'), 'cost_usd'));
    await goTo(page, 'Optimizations');
    near(sum(await rowsOf(page, 'optimization-dashboard:model_comparison_bar'), 'actual_usd'));
    near(sum(await rowsOf(page, 'optimization-dashboard:cost_by_complexity'), 'value'));
    const savings = money(await kpi(page, 'kpi_routing_savings'));
    expect(savings).toBeGreaterThanOrEqual(0);
    expect(savings).toBeLessThanOrEqual(headline);
    await page.context().close();
  });

  it('shows a project picked from Project Activity on every page and clears it back to the headline', async () => {
    const page = await open();
    const headline = await kpi(page, 'kpi_total_cost');
    const canvas = page.locator('[data-component="user_activity_bar"] canvas');
    await canvas.waitFor();
    await rowsOf(page, 'overview-dashboard:user_activity_bar');
    await page.waitForTimeout(1200);
    const box = (await canvas.boundingBox())!;
    // Horizontal bars: walk down the plot until one of them takes the click.
    for (let f = 0.1; f < 0.95; f += 0.05) {
      await page.mouse.click(box.x + box.width * 0.4, box.y + box.height * f);
      if (await store(page, 's.ui.filters.project_name')) break;
    }
    const project = (await store(page, 's.ui.filters.project_name')) as string;
    expect(project).toBeTruthy();
    await goTo(page, 'Costs');
    const chip = page.locator('.active-filters .filter-chip[data-filter="project_name"]');
    await expect.poll(() => chip.textContent()).toBe(`Project: ${project}×`);
    await kpi(page, 'kpi_total_cost');
    await chip.locator('button').click();
    await expect.poll(() => page.locator('.active-filters').count()).toBe(0);
    await expect.poll(() => page.textContent('[data-component="kpi_total_cost"] .kpi-value')).toBe(headline);
    await page.context().close();
  });

  it('says when the range is empty, names the newest day, and keeps the chosen range across starts', async () => {
    const page = await open({});
    expect(await store(page, 's.ui.filters.time_range')).toBe('24h');
    const note = page.locator('.empty-range');
    await expect.poll(() => note.textContent(), { timeout: 20_000 }).toMatch(/^No data in the last 24 hours\. The newest data is from \d{4}-\d{2}-\d{2}\./);
    const newest = (await backend.call('query', { sql: "SELECT strftime(max(ts), '%Y-%m-%d') AS d FROM claude_conversations" })) as { rows: string[][] };
    expect(await note.textContent()).toContain(`The newest data is from ${newest.rows[0][0]}.`);
    await page.selectOption('.topbar .filter-time_range', '1y');
    const stored = await page.evaluate(() => localStorage.getItem('qmi:time_range'));
    await page.context().close();
    const again = await open({ 'qmi:time_range': stored! });
    expect(await store(again, 's.ui.filters.time_range')).toBe('1y');
    await again.context().close();
  });
  it('opens Search from the top bar, names the costliest prompts by their text, and drills into one by keyboard', async () => {
    const page = await open();
    await page.click('.topbar .open-search');
    await page.waitForSelector('[data-component="search_bar"] input.search');
    expect(await store(page, 's.ui.active_view')).toBe('search-view');
    // The placeholder fits its box.
    const fits = await page.$eval('[data-component="search_bar"] input.search', (el) => {
      const input = el as HTMLInputElement;
      const css = getComputedStyle(input);
      const ctx = document.createElement('canvas').getContext('2d')!;
      ctx.font = css.font;
      const room = input.clientWidth - parseFloat(css.paddingLeft) - parseFloat(css.paddingRight);
      return { text: input.placeholder, width: ctx.measureText(input.placeholder).width, room };
    });
    expect(fits.text).toBe('Search messages and tool calls…');
    expect(fits.width).toBeLessThanOrEqual(fits.room);
    await goTo(page, 'Costs');
    const rows = await rowsOf(page, 'cost-analytics:expensive_prompts');
    expect(rows.length).toBeGreaterThan(0);
    rows.forEach((r, i) => expect(r.name.startsWith(`${i + 1}. `)).toBe(true));
    expect(rows.some((r) => r.name === `${rows.indexOf(r) + 1}. Please run the tests and fix what's broken`)).toBe(true);
    expect(rows.every((r) => !String(r.name).includes(String(r.prompt_key)))).toBe(true);

    const chart = page.locator('[data-component="expensive_prompts"] .chart-keys');
    await chart.waitFor();
    expect(await chart.getAttribute('tabindex')).toBe('0');
    await chart.focus();
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => chart.locator('.chart-pick').textContent()).toBe(`1/${rows.length}: ${rows[0].name}`);
    await page.keyboard.press('Enter');
    const drilled = await rowsOf(page, `cost-analytics:expensive_prompts:drill:1:${rows[0].prompt_key}`);
    expect(drilled.length).toBeGreaterThan(0);
    expect(drilled.every((r) => r.request_id)).toBe(true);
    expect(await page.textContent('[data-component="expensive_prompts"] .breadcrumb')).toContain(rows[0].name);
    await page.context().close();
  });
});
