// A first start of a new user, with no agent folders at all, answered by the program's own commands.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { backendAvailable, baseTable, openPage, sharedHarness, startBackend, type Backend } from './harness';

const h = sharedHarness();
let backend: Backend;

beforeAll(async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  backend = await startBackend({ claude: null, codex: null });
}, 120_000);
afterAll(async () => {
  await backend?.close();
});

const FORWARD = ['query', 'list_views', 'get_view', 'get_nav', 'get_status'];

// Every widget of the page shown once its queries are over: its own texts.
const settled = async (page: Page) => {
  await page.waitForFunction(() => {
    const s = (window as any).__qmStore.getState();
    const id = s.ui.active_view;
    const keys = Object.keys(s.shown).filter((k) => k.startsWith(`${id}:`));
    return keys.length > 0 && keys.every((k) => s.cache[k] || s.failed[k]) && !document.querySelector('.widget-state.loading');
  }, null, { timeout: 20_000 });
  return page.$$eval('.dashboard [data-component]', (ws) =>
    ws.map((w) => ({ name: (w as HTMLElement).dataset.component!, text: w.textContent ?? '', failed: !!w.querySelector('.widget-error') })));
};

describe('a first start without agent folders', () => {
  it('shows every page empty, says what to run and where the logs are read, and no widget fails', async () => {
    const page = await openPage(h, baseTable({ id: 'overview-dashboard', title: 'Overview' }, { save_nav: null }), { backend, forward: FORWARD });
    const note = page.locator('.empty-range.no-data');
    await expect.poll(() => note.textContent(), { timeout: 20_000 }).toMatch(/Run Claude Code or Codex/);
    const text = (await note.textContent())!;
    expect(text).toMatch(/reads their logs from \/\S+\/home\/\.claude and \/\S+\/home\/\.codex/);

    const seen: string[] = [];
    const failed: string[] = [];
    const visit = async (label: string) => {
      for (const w of await settled(page)) {
        seen.push(`${label}/${w.name}`);
        // Titles may name errors ("Error Rate %"); an engine's message reads "<kind> Error: …".
        if (w.failed || /Error:/.test(w.text)) failed.push(`${label}/${w.name}: ${w.text}`);
      }
    };
    const views = (await page.evaluate(() => (window as any).__qmStore.getState().config.nav.tabs.map((t: any) => t.view_id))) as string[];
    for (const id of [...views, 'search-view']) {
      await page.evaluate((v) => (window as any).__qmStore.getState().setActiveView(v), id);
      await page.waitForSelector(`.dashboard[data-view="${id}"]`);
      const tabs = await page.$$('.page-tabs button');
      if (!tabs.length) await visit(id);
      for (let i = 0; i < tabs.length; i++) {
        await page.click(`.page-tabs button >> nth=${i}`);
        await visit(`${id}#${i}`);
      }
    }
    expect(failed).toEqual([]);
    expect(seen.length).toBeGreaterThan(100);
    // Charts and tables say there is nothing yet rather than nothing in the range.
    expect(await page.textContent('body')).not.toContain('No data in this range');
    await page.context().close();
  }, 180_000);

  it('answers 0 rows, not a missing table, to the query command', async () => {
    expect(await backend.call('query', { sql: 'SELECT count(*) FROM claude_conversations' })).toEqual({ columns: ['count_star()'], rows: [[0]] });
  });
});
