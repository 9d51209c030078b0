// The built-in pages over a realistic home folder of agent logs (16 Claude Code sessions, 6 Codex
// rollouts, the newest line 309 days old), answered by the program's own commands.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeTranscripts } from '../fixtures/transcripts.mjs';
import { backendAvailable, baseTable, calls, openPage, sharedHarness, startBackend, type Backend } from './harness';

const h = sharedHarness();
let backend: Backend;
let home: string;

beforeAll(async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  home = mkdtempSync(join(tmpdir(), 'qm-transcripts-'));
  writeTranscripts(home);
  backend = await startBackend({ claude: join(home, '.claude'), codex: join(home, '.codex') });
}, 120_000);
afterAll(async () => {
  await backend?.close();
  rmSync(home, { recursive: true, force: true });
});

const FORWARD = ['query', 'list_views', 'get_view', 'get_nav', 'get_status'];
const open = (opts: { width?: number; more?: Record<string, unknown> } = {}) =>
  openPage(h, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null, ...opts.more }), {
    backend, forward: FORWARD, storage: { 'qmi:time_range': 'all' }, viewport: { width: opts.width ?? 1400, height: 900 },
  });
const store = (page: Page, fn: string) => page.evaluate(`(() => { const s = window.__qmStore.getState(); return ${fn}; })()`);
const engine = async (sql: string) => ((await backend.call('query', { sql })) as { rows: unknown[][] }).rows;
const rowsOf = async (page: Page, key: string): Promise<Record<string, any>[]> => {
  await page.waitForFunction((k) => !!(window as any).__qmStore.getState().cache[k], key, { timeout: 20_000 });
  return (await store(page, `s.cache[${JSON.stringify(key)}].rows`)) as Record<string, any>[];
};
const show = async (page: Page, view: string) => {
  await page.waitForFunction(() => (window as any).__qmStore.getState().config.nav.tabs.length > 0);
  await page.evaluate((v) => (window as any).__qmStore.getState().setActiveView(v), view);
  await page.waitForSelector(`.dashboard[data-view="${view}"]`);
};
// Every query widget on screen answered.
const answered = (page: Page) =>
  page.waitForFunction(() => {
    const s = (window as any).__qmStore.getState();
    const keys = Object.keys(s.shown).filter((k) => k.startsWith(`${s.ui.active_view}:`));
    return keys.length > 0 && keys.every((k) => s.cache[k] || s.failed[k]) && !document.querySelector('.widget-state.loading');
  }, null, { timeout: 20_000 });

describe('opening a session', () => {
  it('opens one from Recent Sessions by mouse and by Enter, and from the Session Timeline by Enter: its requests, tools and cost', async () => {
    const page = await open();
    await show(page, 'session-explorer');
    const sessions = await rowsOf(page, 'session-explorer:sessions_table');
    expect(sessions.length).toBe(22);
    const rows = page.locator('[data-component="sessions_table"] tbody tr');
    await rows.first().click();
    const first = String(sessions[0].session_id);
    await expect.poll(() => store(page, 's.ui.filters.selected_session')).toBe(first);
    const panel = page.locator('.peek[data-peek="session_peek"]');
    await panel.waitFor();

    // The panel's figures are the engine's for that session, each request counted once.
    const [[requests, cost]] = await engine(`SELECT count(*)::INTEGER, round(sum(estimated_cost_usd), 4) FROM v_api_requests WHERE session_id = '${first}'`);
    const [[tools]] = await engine(`SELECT count(*)::INTEGER FROM claude_tool_calls WHERE session_id = '${first}'`);
    const summary = (await rowsOf(page, 'session-explorer:session_summary'))[0];
    expect(summary).toMatchObject({ session_id: first, requests, cost_usd: cost, tool_call_count: tools });
    expect((await rowsOf(page, 'session-explorer:session_requests')).length).toBe(requests);
    const byTool = await rowsOf(page, 'session-explorer:session_tools');
    expect(byTool.reduce((a, r) => a + Number(r.calls), 0)).toBe(tools);
    await expect.poll(() => panel.locator('[data-component="session_summary"]').textContent()).toContain(`$${Number(cost).toFixed(2)}`);
    expect(await panel.locator('[data-component="session_requests"] thead').textContent()).not.toMatch(/_/);

    await panel.locator('.peek-close').click();
    await expect.poll(() => page.locator('.peek[data-peek="session_peek"]').count()).toBe(0);

    // A session id is bound as a value, whatever it holds: this one matches no session.
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('selected_session', "x' OR '1'='1"));
    await expect.poll(async () => (await store(page, "s.cache['session-explorer:session_requests']?.rows.length")) as number).toBe(0);
    expect(await panel.locator('.widget-error').count()).toBe(0);
    await panel.locator('.peek-close').click();

    // Rows are reached with Tab, as links are, and open with Enter.
    expect(await rows.nth(1).getAttribute('tabindex')).toBe('0');
    await rows.nth(1).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => store(page, 's.ui.filters.selected_session')).toBe(String(sessions[1].session_id));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await expect.poll(() => store(page, 's.ui.filters.selected_session')).toBe(String(sessions[2].session_id));

    const bars = await rowsOf(page, 'session-explorer:session_timeline');
    const timeline = page.locator('[data-component="session_timeline"] .chart-keys');
    await timeline.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expect.poll(() => store(page, 's.ui.filters.selected_session')).toBe(String(bars[0].session_id));
    await panel.waitFor();
    await page.context().close();
  });

  it('opens the session of a costly request from the Costs drill-down, whose columns read as words', async () => {
    const page = await open();
    await show(page, 'cost-analytics');
    const prompts = await rowsOf(page, 'cost-analytics:expensive_prompts');
    const chart = page.locator('[data-component="expensive_prompts"] .chart-keys');
    await chart.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const drilled = await rowsOf(page, `cost-analytics:expensive_prompts:drill:1:${prompts[0].prompt_key}`);
    const table = page.locator('[data-component="expensive_prompts"] .data-table');
    await table.waitFor();
    expect(await table.locator('thead th').allTextContents()).toEqual(['Time', 'Model', 'Output tokens', 'Cache reads', 'Cost ($)', 'Session']);
    await table.locator('tbody tr').first().click();
    await expect.poll(() => store(page, 's.ui.active_view')).toBe('session-explorer');
    expect(await store(page, 's.ui.filters.selected_session')).toBe(drilled[0].session_id);
    await page.locator('.peek[data-peek="session_peek"] [data-component="session_requests"] tbody tr').first().waitFor();
    await page.context().close();
  });
});

describe('Summarize', () => {
  it('becomes usable on Sessions, Tools & Skills and Maturity once what is shown has answered, and reports only that', async () => {
    const page = await open({ more: { create_session: { id: 's1', title: null, messages: [] }, ask_question: null } });
    for (const view of ['session-explorer', 'tools-and-skills', 'maturity-dashboard']) {
      await show(page, view);
      await expect.poll(() => page.isEnabled('.summarize'), { timeout: 20_000 }).toBe(true);
    }
    // Another tab's widgets load when it is shown, and Summarize waits for them.
    await page.click('.page-tabs button:text-is("Methodology")');
    await expect.poll(() => page.isEnabled('.summarize'), { timeout: 20_000 }).toBe(true);
    await page.click('.summarize');
    await expect.poll(async () => (await calls(page, 'ask_question')).length, { timeout: 10_000 }).toBe(1);
    const question = String((await calls(page, 'ask_question'))[0].args.question);
    expect(question).toContain('(kpi_avg_score)');
    expect(question).toContain('(kpi_active_users)');
    expect(question).not.toContain('data not loaded yet');
    await page.context().close();
  });
});

describe('what the pages show over the logs', () => {
  it('keeps card titles whole, rows of cards even, units true to the figures, errors as text', async () => {
    const page = await open({ width: 800 });
    await show(page, 'session-explorer');
    await answered(page);
    // "Avg Messages/Session" may wrap at its slash, never inside a word.
    const broken = await page.$$eval('.summary-band .widget-title', (titles) =>
      titles.flatMap((t) =>
        [...t.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).flatMap((n) =>
          [...(n.textContent ?? '').matchAll(/[^\s/]+/g)].filter((m) => {
            const r = document.createRange();
            r.setStart(n, m.index!);
            r.setEnd(n, m.index! + m[0].length);
            return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size > 1;
          }).map((m) => m[0]))));
    expect(broken).toEqual([]);
    // Eight cards: two rows of four, not seven and one stretched alone.
    const widths = await page.$$eval('.summary-band > *', (cs) => cs.map((c) => Math.round(c.getBoundingClientRect().width)));
    expect(widths).toHaveLength(8);
    expect(Math.max(...widths) - Math.min(...widths)).toBeLessThanOrEqual(1);
    expect(await page.textContent('[data-component="kpi_avg_duration"] .widget-title')).toBe('Avg Duration');

    await show(page, 'overview-dashboard');
    await answered(page);
    const head = await page.locator('[data-component="top_tools_table"] thead').textContent();
    expect(head).toContain('Avg time');
    expect(head).not.toContain('ms');

    await show(page, 'tools-and-skills');
    await answered(page);
    const errors = await page.locator('[data-component="error_tools_table"] tbody td').allTextContents();
    expect(errors.length).toBeGreaterThan(0);
    expect(errors.filter((t) => /\\[nrt"]/.test(t))).toEqual([]);
    expect(errors.join(' ')).toContain('could not compile');
    await page.context().close();
  });

  it('shows whole times in the Data Health tables of a 1024-pixel window', async () => {
    const page = await open({ width: 1024 });
    await show(page, 'data-health');
    await answered(page);
    const cut = await page.$$eval('.dashboard td.time', (cells) =>
      cells.filter((c) => c.getBoundingClientRect().right > c.closest('.table-wrap')!.getBoundingClientRect().right + 1 || c.scrollWidth > c.clientWidth + 1).map((c) => `${c.closest('[data-component]')!.getAttribute('data-component')}: ${c.textContent}`));
    expect(await page.locator('.dashboard td.time').count()).toBeGreaterThan(10);
    expect(cut).toEqual([]);
    await page.context().close();
  });

  it('counts no session of ten months ago as active, and plays a week only as far as the data goes', async () => {
    const page = await open();
    await show(page, 'session-explorer');
    await expect.poll(() => page.textContent('[data-component="kpi_total_sessions"] .kpi-value'), { timeout: 20_000 }).toBe('22');
    await show(page, 'live-dashboard');
    await expect.poll(() => page.textContent('[data-component="kpi_active_sessions"] .kpi-value'), { timeout: 20_000 }).toBe('0');

    await show(page, 'overview-dashboard');
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    await answered(page);
    await page.click('.pb-back');
    // One step back from Live is the last frame, which sets the moment shown.
    await page.waitForFunction(() => (window as any).__qmStore.getState().ui.filters.virtual_now, null, { timeout: 30_000 });
    // A frame a day from a week after the first data to a week after the last (under three weeks
    // apart), not one for each of the 300 empty days since.
    const frames = Number(await page.getAttribute('.pb-slider', 'max'));
    expect(frames).toBeGreaterThan(10);
    expect(frames).toBeLessThanOrEqual(22);
    await page.context().close();
  });
});
