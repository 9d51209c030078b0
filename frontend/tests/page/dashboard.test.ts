import { describe, expect, it } from 'vitest';
import { baseTable, calls, emit, openPage, q, setReply, sharedHarness, viewDoc } from './harness';

const h = sharedHarness();

const kpi = (query: string, extra: Record<string, any> = {}) => ({ type: 'KpiCard', props: { title: 'K' }, data: { source: 'pgwire', query, ...extra } });

describe('queries the page sends', () => {
  it('sends exactly the routed text and parameters', async () => {
    const doc = viewDoc('overview-dashboard', {
      sessions: kpi("SELECT count(*) FROM {catalog}.main.claude_sessions WHERE ts > now() - INTERVAL '{time_range}'"),
      byUser: kpi("SELECT count(*) AS value FROM t WHERE u = '{user}'", { bindings: { user: 'user' } }),
    });
    const page = await openPage(h, baseTable(doc), { storage: {} });
    await page.waitForSelector('[data-component="sessions"]');
    await page.evaluate(() => {
      const s = (window as any).__qmStore.getState();
      s.setFilter('time_range', '7d');
      s.setFilter('user', "O'Brien");
    });
    await expect.poll(async () => (await calls(page, 'query')).map((c) => c.args)).toEqual(
      expect.arrayContaining([
        { sql: "SELECT count(*) FROM claude_sessions WHERE ts > now() - INTERVAL '7 days'" },
        { sql: 'SELECT count(*) AS value FROM t WHERE u = $1', params: ["O'Brien"] },
      ]),
    );
    await page.context().close();
  });

  it("sends the charts' queries before the tables' and the figures', whatever their place", async () => {
    const doc = viewDoc('overview-dashboard', {
      figure: kpi('SELECT 11 AS value'),
      table: { type: 'DataTable', props: { title: 'T' }, data: { source: 'pgwire', query: 'SELECT 12 AS value' } },
      line: { type: 'EChart', props: { title: 'L' }, data: { source: 'pgwire', query: 'SELECT 13 AS value' } },
      pie: { type: 'DrillDownChart', props: { title: 'P', chart: 'pie' }, data: { source: 'pgwire', query: 'SELECT 14 AS value', drill_down: [] } },
    });
    const page = await openPage(h, baseTable(doc));
    const widgetQueries = async () => (await calls(page, 'query')).map((c) => c.args.sql).filter((s) => /^SELECT 1[1-4] AS value$/.test(s));
    await expect.poll(async () => (await widgetQueries()).length).toBe(4);
    const sent = await widgetQueries();
    expect(sent.slice(0, 2).sort()).toEqual(['SELECT 13 AS value', 'SELECT 14 AS value']);
    expect(sent.slice(2).sort()).toEqual(['SELECT 11 AS value', 'SELECT 12 AS value']);
    await page.context().close();
  });

  it('narrows by agent and team, and marks a query it cannot narrow', async () => {
    const doc = viewDoc('overview-dashboard', {
      joined: kpi('SELECT count(*) AS value FROM claude_sessions s JOIN claude_conversations c ON c.session_id = s.session_id'),
      prompts: kpi('SELECT count(*) AS value FROM {catalog}.main.claude_prompts'),
      sampled: kpi('SELECT count(*) AS value FROM claude_sessions USING SAMPLE 10%'),
    });
    const page = await openPage(h, baseTable(doc));
    await page.waitForSelector('[data-component="joined"]');
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('agent_source', 'codex'));
    await expect.poll(async () => (await calls(page, 'query')).map((c) => c.args.sql)).toContain(
      'SELECT count(*) AS value FROM claude_sessions s JOIN claude_conversations c ON c.session_id = s.session_id WHERE s.agent_source = $1',
    );
    await page.evaluate(() => {
      const s = (window as any).__qmStore.getState();
      s.setFilter('agent_source', null);
      s.setFilter('team_name', 'core');
    });
    await expect.poll(async () => (await calls(page, 'query')).map((c) => c.args)).toContainEqual({
      sql: 'SELECT count(*) AS value FROM claude_prompts WHERE claude_prompts.user_id IN (SELECT user_email FROM user_directory WHERE team_name = $1)',
      params: ['core'],
    });
    await expect.poll(() => page.textContent('[data-component="sampled"]')).toContain('filter not applied');
    expect(await page.textContent('[data-component="prompts"]')).not.toContain('filter not applied');
    await page.context().close();
  });

  it('binds virtual_now and shows the engine error', async () => {
    const evil = "x' OR 1=1 --";
    const doc = viewDoc('overview-dashboard', { vn: kpi('SELECT count(*) AS value FROM t WHERE ts <= {range_end}') });
    const page = await openPage(h, baseTable(doc, {
      query: { __rules: [{ contains: 'OR 1=1', reply: { __error: 'Conversion Error: invalid timestamp field format' } }], __default: q(['value'], [[1]]) },
    }));
    await page.waitForSelector('[data-component="vn"]');
    await page.evaluate((v) => (window as any).__qmStore.getState().setFilter('virtual_now', v), evil);
    await expect.poll(() => page.textContent('[data-component="vn"]')).toContain('vn: Conversion Error: invalid timestamp field format');
    const sent = (await calls(page, 'query')).filter((c) => c.args.params);
    expect(sent).toEqual([{ cmd: 'query', args: { sql: 'SELECT count(*) AS value FROM t WHERE ts <= $1::TIMESTAMPTZ', params: [evil] } }]);
    await page.context().close();
  });
});

describe('start-up and shell', () => {
  it('shows the bootstrap screen until done, with the theme set before the first paint', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 42 AS value') });
    const page = await openPage(h, baseTable(doc, { bootstrap_progress: { done: false, message: 'Loading sessions' }, query: q(['value'], [[42]]) }), {
      storage: { theme: 'light' },
    });
    expect(await page.evaluate(() => (window as any).__themeAtLoad)).toBe('light');
    await expect.poll(() => page.textContent('.bootstrap-status')).toBe('Loading sessions');
    expect(await calls(page, 'query')).toEqual([]);
    await setReply(page, 'bootstrap_progress', { done: true, message: 'Ready' });
    await page.waitForSelector('.kpi-value');
    expect(await page.textContent('.kpi-value')).toBe('42');
    expect((await calls(page, 'set_window_theme')).at(-1)!.args).toEqual({ dark: false });
    await page.click('.theme-toggle');
    expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('dark');
    await page.context().close();
  });

  it('falls back to zoom 1 for a bad stored zoom and clamps zooming in at 3', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const page = await openPage(h, baseTable(doc), { storage: { 'qmi:webview_zoom': '7' } });
    await page.waitForSelector('[data-component="a"]');
    expect(await calls(page, 'plugin:webview|set_zoom')).toEqual([]);
    await page.context().close();
    const again = await openPage(h, baseTable(doc), { storage: { 'qmi:webview_zoom': '2.95' } });
    await again.waitForSelector('[data-component="a"]');
    await again.keyboard.press('Control+Equal');
    await expect.poll(async () => (await calls(again, 'plugin:webview|set_zoom')).map((c) => c.args.value)).toEqual([2.95, 3]);
    expect(await again.evaluate(() => localStorage.getItem('qmi:webview_zoom'))).toBe('3');
    await again.context().close();
  });

  it('applies view, deletion, filter and live events and ignores malformed ones', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const other = viewDoc('other', { b: { type: 'Carousel3D', props: {}, data: {} } }, { title: 'Other' });
    const page = await openPage(h, baseTable(doc));
    await page.waitForSelector('[data-component="a"]');
    await emit(page, 'view-updated', { view_id: 'other', config: other });
    await emit(page, 'view-updated', { view_id: 'broken', config: { layout: { type: 'grid' }, components: [] } });
    await emit(page, 'filters-changed', 'nonsense');
    await emit(page, 'filters-changed', { time_range: '7d' });
    await emit(page, 'live-data', { slice: 'not_a_slice', rows: [{ x: 1 }] });
    const state = await page.evaluate(() => {
      const s = (window as any).__qmStore.getState();
      return { views: Object.keys(s.config.views).sort(), range: s.ui.filters.time_range, data: Object.keys(s.data).length };
    });
    expect(state).toEqual({ views: ['other', 'overview-dashboard'], range: '7d', data: 8 });
    await page.click('nav.tabs button:has-text("Other")');
    expect(await page.textContent('.widget.unknown')).toBe('Unknown component: Carousel3D');
    await emit(page, 'view-deleted', { view_id: 'other' });
    await page.waitForSelector('[data-component="a"]');
    await page.context().close();
  });

  it('merges refresh triggers within five seconds into one new run', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const page = await openPage(h, baseTable(doc), { clock: true });
    await page.clock.runFor(1000);
    await page.waitForSelector('[data-component="a"] .kpi-value');
    const before = (await calls(page, 'query')).length;
    await emit(page, 'sync-progress', { stage: 'sync_complete', records: 0 });
    await emit(page, 'sync-progress', { stage: 'complete', records: 3 });
    await page.clock.runFor(2000);
    await emit(page, 'sync-progress', { stage: 'sync_complete', records: 5 });
    await page.clock.runFor(3100);
    await expect.poll(async () => (await calls(page, 'query')).length).toBe(before + 1);
    expect(await page.evaluate(() => (window as any).__qmStore.getState().queryVersion)).toBe(1);
    await page.context().close();
  });

  it('reconciles the navigation into spaces, switches spaces by key and saves pins once after 250 ms', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const page = await openPage(h, baseTable(doc, { save_nav: null }));
    await page.waitForSelector('[data-component="a"]');
    await expect.poll(async () => (await calls(page, 'save_nav')).length).toBe(1);
    const saved = (await calls(page, 'save_nav'))[0].args.config;
    expect(saved.spaces.map((s: any) => s.id)).toEqual(['my-work', 'live', 'data-health']);
    expect(saved.tabs).toHaveLength(9);
    await page.keyboard.press('Control+2');
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.active_view)).toBe('live-dashboard');
    await page.keyboard.press('Control+1');
    await emit(page, 'view-updated', { view_id: 'agent-page', config: viewDoc('agent-page', {}, { title: 'Agent page' }) });
    // An update under a new title renames its Saved button, in its place.
    await emit(page, 'view-updated', { view_id: 'agent-page', config: viewDoc('agent-page', {}, { title: 'Agent page, renamed' }) });
    await expect.poll(() => page.locator('nav.tabs button:text-is("Agent page, renamed")').count()).toBe(1);
    expect(await page.locator('nav.tabs button:text-is("Agent page")').count()).toBe(0);
    await emit(page, 'view-updated', { view_id: 'agent-page', config: viewDoc('agent-page', {}, { title: 'Agent page' }) });
    await page.click('nav.tabs button:text-is("Agent page")');
    // The new page is pinned, and that is saved.
    const pins = async () => (await calls(page, 'save_nav')).map((c) => c.args.config.pinned);
    await expect.poll(async () => (await pins()).at(-1)).toEqual(['agent-page']);
    const before = (await pins()).length;
    await page.click('.pin');
    await page.click('.pin');
    // Unpinned and pinned again: one save of the last state, where a save each or a timer
    // each would first store the page unpinned.
    await expect.poll(async () => (await pins()).length).toBeGreaterThan(before);
    const saves = await pins();
    expect(saves.length).toBe(before + 1);
    expect(saves.at(-1)).toEqual(['agent-page']);
    await page.context().close();
  });

  it('starts on the default page under its own space, whatever space was open at the last quit', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const page = await openPage(h, baseTable(doc, { save_nav: null }));
    await page.waitForSelector('[data-component="a"]');
    await page.click('nav.tabs button.space:text-is("Data Health")');
    await expect.poll(async () => (await calls(page, 'save_nav')).at(-1)?.args.config.active_space).toBe('data-health');
    const stored = (await calls(page, 'save_nav')).at(-1)!.args.config;
    await page.context().close();

    const again = await openPage(h, baseTable(doc, { get_nav: stored, save_nav: null }));
    await again.waitForSelector('[data-component="a"]');
    expect(await again.textContent('nav.tabs button.space.active')).toBe('My Work');
    expect(await again.textContent('nav.tabs button.active:not(.space)')).toBe('Overview');
    expect(await again.locator('nav.tabs button:text-is("Costs")').count()).toBe(1);
    // A page of no space is the one highlighted, no space beside it; the space chosen last keeps
    // its tabs listed, to go back to.
    await emit(again, 'view-updated', { view_id: 'agent-page', config: viewDoc('agent-page', {}, { title: 'Agent page' }) });
    await again.click('nav.tabs button.space:text-is("My Work")');
    await again.click('nav.tabs button:text-is("Agent page")');
    expect(await again.locator('nav.tabs button.space.active').count()).toBe(0);
    expect(await again.textContent('nav.tabs button.active')).toBe('Agent page');
    expect(await again.locator('nav.tabs button:text-is("Costs")').count()).toBe(1);
    await again.click('nav.tabs button:text-is("Costs")');
    expect(await again.textContent('nav.tabs button.space.active')).toBe('My Work');
    await again.context().close();
  });

  it('offers an update after five seconds and installs it, and resets the database from the menu', async () => {
    const doc = viewDoc('overview-dashboard', { a: kpi('SELECT 1 AS value') });
    const page = await openPage(h, baseTable(doc, {
      'plugin:updater|check': { version: '1.1.0', notes: 'Fixes' },
      'plugin:updater|download_and_install': null,
      'plugin:process|restart': null,
      request_database_reset: { __error: 'Refusing to operate: data_dir resolves to a protected location' },
      get_data_dir: '/home/u/.local/share/quillmarsh',
      open_data_folder: { __error: 'Failed to open the data folder: xdg-open: no method available' },
    }), { clock: true });
    await page.clock.runFor(1000);
    await page.waitForSelector('[data-component="a"]');
    await page.click('.settings-button');
    await page.click('text=About');
    await page.waitForSelector('text=Data directory: /home/u/.local/share/quillmarsh');
    await page.click('text=Show data folder');
    await expect.poll(() => page.textContent('.menu-status')).toBe('Show data folder failed: Failed to open the data folder: xdg-open: no method available');
    await page.clock.runFor(5000);
    await page.click('text=Update to v1.1.0');
    await expect.poll(async () => (await calls(page, 'plugin:process|restart')).length).toBe(1);
    expect(await calls(page, 'plugin:updater|download_and_install')).toHaveLength(1);
    await page.click('text=Delete local database…');
    await page.click('text=Delete and restart');
    await page.waitForSelector('.reset-dialog .error');
    expect(await page.textContent('.reset-dialog .error')).toBe('Refusing to operate: data_dir resolves to a protected location');
    expect(await page.isDisabled('text=Delete and restart')).toBe(false);
    expect(await calls(page, 'plugin:process|restart')).toHaveLength(1);
    await page.context().close();
  });
});
