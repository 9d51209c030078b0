import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { backendAvailable, baseTable, calls, chartStill, emit, openPage, q, setReply, sharedHarness, startBackend, twoFrames, viewDoc } from './harness';

const h = sharedHarness();

// A chart is clickable once its rows are in and drawn, and it holds still.
async function chartDrawn(page: import('playwright-core').Page, name: string) {
  await page.waitForFunction((n) => Object.keys((window as any).__qmStore.getState().cache).some((k) => k.endsWith(`:${n}`)), name);
  await chartStill(page, name);
}

const chart = (query: string, extra: Record<string, any> = {}) => ({ type: 'EChart', props: { title: 'Cost chart' }, data: { source: 'pgwire', query, ...extra } });

describe('SQL explorer', () => {
  it('marks the error line and shows 100 of 150 rows', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart("SELECT name, n\nFROM t\nWHERE ts > now() - INTERVAL '{time_range}'") });
    const rows = Array.from({ length: 150 }, (_, i) => [`r${i}`, i]);
    const page = await openPage(h, baseTable(doc, { query: q(['name', 'n'], rows) }));
    await page.waitForSelector('[data-component="c"]');
    await page.click('[data-component="c"]');
    await page.click('.open-sql');
    await expect.poll(() => page.textContent('.sql-footer')).toBe('150 rows (showing 100)');
    expect(await page.locator('.sql-results tbody tr').count()).toBe(100);
    expect(await page.textContent('.sql-editor .cm-content')).toContain("INTERVAL '24 hours'");
    await page.check('.sql-toolbar input[type=checkbox]');
    await expect.poll(() => page.textContent('.sql-editor .cm-content')).toContain('{time_range}');
    await setReply(page, 'query', { __error: 'Parser Error: syntax error at or near "FORM"\n\nLINE 3: FORM t' });
    await page.click('.sql-toolbar .run');
    await expect.poll(() => page.textContent('.error-line')).toBe('Line 3');
    await page.waitForSelector('.cm-lintRange-error');
    await page.context().close();
  });

  it('keeps the edit and shows the error when saving fails', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const page = await openPage(h, baseTable(doc, { save_view: { __error: 'Failed to write view: disk full' } }));
    await page.click('[data-component="c"]');
    await page.click('.open-sql');
    await page.check('.sql-toolbar input[type=checkbox]');
    await page.click('.sql-editor .cm-content');
    await page.keyboard.press('End');
    await page.keyboard.type(' + 1');
    await page.click('.sql-toolbar .save');
    expect(await page.inputValue('.save-where .save-target')).toBe('overview-dashboard:c');
    await page.click('.save-where .save-confirm');
    await expect.poll(() => page.textContent('.sql-toolbar .save-error')).toBe('Save failed: Failed to write view: disk full');
    expect(await page.textContent('.sql-editor .cm-content')).toContain('SELECT 1 AS n + 1');
    expect((await calls(page, 'save_view'))[0].args.config.components.c.data.query).toBe('SELECT 1 AS n + 1');
    await page.context().close();
  });

  it('runs typed SQL with nothing selected by Ctrl+Enter, keeps it across Escape and page switches, and asks where to save', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const other = viewDoc('other', { o: chart('SELECT 2 AS n') }, { title: 'Other' });
    const page = await openPage(h, baseTable(doc, {
      list_views: [{ id: doc.id, title: doc.title }, { id: 'other', title: 'Other' }],
      get_view: { __rules: [{ contains: 'other', reply: other }], __default: doc },
      query: { __rules: [{ contains: 'SELECT 42', reply: q(['answer'], [[42]]) }], __default: q(['n'], [[1]]) },
      save_view: 'other',
    }));
    await page.waitForSelector('[data-component="c"]');
    await page.click('.open-sql');
    await page.click('.sql-editor .cm-content');
    await page.keyboard.type('SELECT 42');
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => page.textContent('.sql-results tbody')).toBe('42');
    expect(await page.textContent('.sql-editor .cm-content')).toBe('SELECT 42');
    await page.keyboard.press('Escape');
    await page.evaluate(() => (window as any).__qmStore.getState().setActiveView('other'));
    await page.waitForSelector('[data-component="o"]');
    expect(await page.textContent('.sql-editor .cm-content')).toBe('SELECT 42');
    await page.click('.open-sql');
    await page.click('.open-sql');
    expect(await page.textContent('.sql-editor .cm-content')).toBe('SELECT 42');
    await page.click('.sql-toolbar .save');
    expect(await calls(page, 'save_view')).toEqual([]);
    expect(await page.$$eval('.save-where .save-target option', (os) => os.map((o) => o.textContent))).toEqual(['Cost chart']);
    await page.click('.save-where .save-confirm');
    await expect.poll(async () => (await calls(page, 'save_view')).map((c) => [c.args.id, c.args.config.components.o.data.query])).toEqual([['other', 'SELECT 42']]);
    await page.context().close();
  });

  it('reads its colours on the dark page, tells text that is no statement by the engine\'s parse error, and counts one row', async () => {
    if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
    const backend = await startBackend({ claude: null, codex: null });
    try {
      const doc = viewDoc('overview-dashboard', { k: { type: 'KpiCard', props: { title: 'K' }, data: { source: 'pgwire', query: 'SELECT 7 AS value' } } });
      const page = await openPage(h, baseTable(doc, { query: q(['n'], [[1]]) }), { backend, forward: ['validate_query'] });
      await page.waitForSelector('[data-component="k"] .kpi-value');
      expect(await page.getAttribute('html', 'data-theme')).toBe('dark');
      await page.click('.open-sql');
      await page.click('.sql-editor .cm-content');
      await page.keyboard.type("SELECT 'text', 42 FROM t");
      // Each token's colour against the editor's background, as a WCAG contrast ratio.
      const contrast = await page.evaluate(() => {
        const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
        const lum = (c: string) => {
          const [r, g, b] = rgb(c).map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        let bgEl: Element | null = document.querySelector('.sql-editor .cm-content');
        while (bgEl && getComputedStyle(bgEl).backgroundColor.match(/rgba\(.*, 0\)|transparent/)) bgEl = bgEl.parentElement;
        const bg = lum(getComputedStyle(bgEl ?? document.body).backgroundColor);
        const out: Record<string, number> = {};
        for (const s of document.querySelectorAll('.sql-editor .cm-line span')) {
          const l = lum(getComputedStyle(s).color);
          out[s.textContent ?? ''] = (Math.max(l, bg) + 0.05) / (Math.min(l, bg) + 0.05);
        }
        return out;
      });
      for (const token of ['SELECT', "'text'", '42', 'FROM']) expect(contrast[token], token).toBeGreaterThanOrEqual(4.5);
      await page.keyboard.press('Control+a');
      await page.keyboard.type('SELEC 1');
      await page.keyboard.press('Control+Enter');
      await expect.poll(() => page.textContent('.sql-error')).toContain('Parser Error: syntax error at or near "SELEC"');
      await page.keyboard.press('Control+a');
      await page.keyboard.type('SELECT 1 AS n');
      await page.keyboard.press('Control+Enter');
      await expect.poll(() => page.textContent('.sql-footer')).toBe('1 row');
      await page.context().close();
    } finally {
      await backend.close();
    }
  });

  it('shows a running query\'s time and cancels it in the backend by its run id, while the page\'s widgets load', async () => {
    const doc = viewDoc('overview-dashboard', { k: { type: 'KpiCard', props: { title: 'K' }, data: { source: 'pgwire', query: 'SELECT 7 AS value' } } });
    const page = await openPage(h, baseTable(doc, { query: q(['value'], [[7]]) }));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    // The bridge never answers the slow query.
    await page.evaluate(() => {
      const inner = (window as any).__QM__.invoke;
      const slow: any[] = ((window as any).__slow = []);
      (window as any).__QM__.invoke = (cmd: string, args: any) => {
        if (!args?.sql?.includes('slow')) return inner(cmd, args);
        slow.push(args);
        return new Promise(() => {});
      };
    });
    await page.click('.open-sql');
    await page.click('.sql-editor .cm-content');
    await page.keyboard.type('SELECT 8 AS n');
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => page.textContent('.sql-results tbody')).toBe('7');
    await page.keyboard.press('Control+a');
    // The completion list marks its entries in letters every font has, and goes when the query runs.
    await page.keyboard.type('SELECT * FROM slow, claude_conv');
    const list = page.locator('.cm-tooltip-autocomplete');
    await list.waitFor();
    const marks = await list.locator('.cm-completionIcon').evaluateAll((is) => is.map((i) => getComputedStyle(i, '::after').content));
    expect(marks.length).toBeGreaterThan(0);
    expect(marks.filter((m) => !/^"[A-Za-z]+"$/.test(m))).toEqual([]);
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => page.textContent('.sql-elapsed')).toMatch(/^Running… \d+\.\d s$/);
    expect(await list.count()).toBe(0);
    // The time goes on while the run lasts.
    await expect.poll(() => page.textContent('.sql-elapsed')).toMatch(/^Running… (0\.[1-9]|[1-9]\d*\.\d) s$/);
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    await expect.poll(() => page.textContent('[data-component="k"] .kpi-value')).toBe('7');
    await page.click('.sql-toolbar .cancel');
    await expect.poll(() => page.textContent('.sql-error')).toContain('Query cancelled');
    expect(await page.isEnabled('.sql-toolbar .run')).toBe(true);
    // The earlier run's rows do not stand under the cancelled one.
    expect(await page.locator('.sql-results table').count()).toBe(0);
    // Only the explorer's run names itself, and Cancel names that run.
    const slow = await page.evaluate(() => (window as any).__slow);
    expect(slow).toHaveLength(1);
    expect(slow[0].runId).toMatch(/\S/);
    expect((await calls(page, 'query')).filter((c) => c.args.runId !== undefined && c.args.sql !== 'SELECT 8 AS n')).toEqual([]);
    await expect.poll(async () => (await calls(page, 'cancel_query')).map((c) => c.args)).toEqual([{ runId: slow[0].runId }]);
    await page.context().close();
  });
});

describe('dashboard page', () => {
  it('saves an edited built-in page under the returned copy id, and shows a failing save', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n'), t: { type: 'MarkdownRenderer', props: {}, data: {} } }, { title: 'Overview', description: 'd' });
    const page = await openPage(h, baseTable(doc, { save_view: { __error: 'disk full' } }));
    await page.waitForSelector('[data-component="c"]');
    await page.click('.page-actions button:has-text("Edit")');
    await page.fill('.edit-title', 'My overview');
    await page.click('.cell:nth-child(1) .move button[title="Move right"]');
    // Out of the shared row into a row of its own below.
    await page.click('.cell:nth-child(2) .move button[title="Move down"]');
    await page.click('.page-actions button:has-text("Save")');
    await expect.poll(() => page.textContent('.save-error')).toBe('Save failed: disk full');
    expect(await page.inputValue('.edit-title')).toBe('My overview');
    expect(await page.$$eval('.grid-row', (rs) => rs.map((r) => r.querySelectorAll('.cell').length))).toEqual([1, 1]);
    await setReply(page, 'save_view', 'overview-dashboard-copy');
    await page.click('.page-actions button:has-text("Save")');
    await page.waitForSelector('.dashboard[data-view="overview-dashboard-copy"] h1');
    expect(await page.textContent('h1')).toBe('My overview');
    const stored = (await calls(page, 'save_view')).at(-1)!.args;
    expect(stored.id).toBe('overview-dashboard');
    expect(stored.config.layout.rows.map((r: any) => r.cells.map((c: any) => c.component))).toEqual([['t'], ['c']]);
    await page.context().close();
  });

  it('groups details under their sections, folded as the navigation keeps them', async () => {
    const part = (section: string) => ({ ...chart(`SELECT '${section}' AS n`), band: 'details', details_section: section });
    const doc = viewDoc('overview-dashboard', {
      top: { ...chart('SELECT 1 AS n'), band: 'summary' }, free: chart('SELECT 2 AS n'),
      tools: part('Tool usage'), cost: part('Cost & models'), tools2: part('Tool usage'),
    });
    const nav = { tabs: [], tab_position: 'top', allow_user_reorder: true, allow_agent_tabs: true, collapsed_sections: { 'overview-dashboard': ['Cost & models'] } };
    const page = await openPage(h, baseTable(doc, { get_nav: nav, save_nav: null }));
    await page.waitForSelector('.details-section');
    expect(await page.$$eval('.details-section', (ss) => ss.map((s) => [s.getAttribute('data-section'), s.querySelectorAll('[data-component]').length]))).toEqual([['Tool usage', 2], ['Cost & models', 0]]);
    expect(await page.$$eval('.dashboard > .grid > .grid-row [data-component]', (cs) => cs.map((c) => c.getAttribute('data-component')))).toEqual(['free']);
    // A folded section runs none of its queries.
    expect((await calls(page, 'query')).map((c) => c.args.sql)).not.toContain("SELECT 'Cost & models' AS n");
    const before = (await calls(page, 'save_nav')).length;
    await page.click('.details-section[data-section="Tool usage"] .details-toggle');
    await page.click('.details-section[data-section="Cost & models"] .details-toggle');
    await page.waitForSelector('.details-section[data-section="Cost & models"] [data-component="cost"]');
    // Both folds go out in one save.
    await expect
      .poll(async () => (await calls(page, 'save_nav')).slice(before).map((c) => c.args.config.collapsed_sections))
      .toEqual([{ 'overview-dashboard': ['Tool usage'] }]);
    await page.context().close();
  });

  it('enables Summarize once every query answered and queues the page prompt', async () => {
    const doc = viewDoc('overview-dashboard', {
      total: { type: 'KpiCard', provenance: 'measured', props: { title: 'Total' }, data: { source: 'pgwire', query: 'SELECT 42 AS total' } },
      slow: { type: 'KpiCard', props: { title: 'Slow' }, data: { source: 'pgwire', query: 'SELECT 7 AS value FROM slow' } },
    }, { title: 'Overview' });
    const page = await openPage(h, baseTable(doc, {
      query: { __rules: [{ contains: 'FROM slow', reply: { __error: 'later' } }], __default: q(['total'], [[42]]) },
      create_session: { id: 's1', title: null, messages: [] },
      ask_question: null,
    }));
    await page.waitForSelector('[data-component="total"] .kpi-value');
    // A failed widget counts as answered: it does not hold Summarize back.
    await expect.poll(() => page.getAttribute('.summarize', 'title')).toBe('Ask the assistant to summarize this page');
    expect(await page.isDisabled('.summarize')).toBe(false);
    await page.evaluate(() => (window as any).__qmStore.getState().putCache('overview-dashboard:slow', { query: 'q', rows: [{ value: 7 }], columns: ['value'], updatedAt: Date.now(), queryVersion: 0, sql: 'x', routeFilterSig: '' }));
    await page.click('.summarize');
    await expect.poll(async () => (await calls(page, 'ask_question')).length).toBe(1);
    const ask = (await calls(page, 'ask_question'))[0].args;
    expect(ask.displayContent).toBe('Summarize Overview');
    expect(ask.question).toContain('## Total (total) [measured]\nSQL: SELECT 42 AS total\nResult:\n  42\n');
    expect(ask.question).toContain('Active filters:\n  time_range = 24h\n  granularity = 1h\n');
    await page.context().close();
  });

  it('drills into a clicked value and returns to the top on a time range change', async () => {
    const doc = viewDoc('overview-dashboard', {
      d: { type: 'DrillDownChart', props: { title: 'By model' }, data: { source: 'pgwire', query: 'SELECT model, cost FROM c', drill_down: [{ query: "SELECT day, cost FROM c WHERE model = '{value}'", label: 'Model {value}' }] } },
    });
    const page = await openPage(h, baseTable(doc, { query: q(['model', 'cost'], [['opus', 3]]) }));
    await page.waitForSelector('[data-component="d"] .hint');
    expect(await page.textContent('[data-component="d"] .hint')).toBe('Click to drill down');
    await expect.poll(async () => (await calls(page, 'query')).length).toBeGreaterThan(0);
    await chartDrawn(page, 'd');
    const box = (await page.locator('[data-component="d"] canvas').boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(async () => (await calls(page, 'query')).map((c) => c.args)).toContainEqual({ sql: 'SELECT day, cost FROM c WHERE model = $1', params: ['opus'] });
    expect(await page.textContent('[data-component="d"] .breadcrumb')).toContain('Model opus');
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    await page.waitForSelector('[data-component="d"] .hint');
    await page.context().close();
  });

  it('runs click actions of charts and shows a strip line per labelled row', async () => {
    const doc = viewDoc('overview-dashboard', {
      streaks: { type: 'GanttChart', props: { title: 'Streaks', label_field: 'goal', on_click: { type: 'set_filter', key: 'selected_streak', value_field: 'streak_id' } }, data: { source: 'pgwire', query: 'SELECT * FROM streaks' } },
      projects: { type: 'EChart', props: { title: 'Projects', chart: 'bar', on_click: { type: 'set_filter', set_filters: { project_name: '{name}' } } }, data: { source: 'pgwire', query: 'SELECT name, value FROM projects' } },
      tokens: { type: 'StatStrip', props: { row_label_key: 'agent', stats: [{ key: 'n', label: 'Input', format: 'number' }] }, data: { source: 'pgwire', query: 'SELECT agent, n FROM tokens' } },
      peeked: { type: 'KpiCard', props: { title: 'Peeked' }, data: { source: 'pgwire', query: 'SELECT 5 AS value FROM peek' } },
    }, { peek_sections: [{ id: 'streak_peek', title: 'Goal streak', selected_filter: 'selected_streak', components: ['peeked'] }] });
    const page = await openPage(h, baseTable(doc, {
      query: {
        __rules: [
          { contains: 'FROM streaks', reply: q(['ts', 'session_id', 'duration_secs', 'streak_id', 'goal'], [['2026-12-01 10:00:00Z', 's1', 600, 'st-9', 'Fix login']]) },
          { contains: 'FROM projects', reply: q(['name', 'value'], [['alpha', 4]]) },
          { contains: 'FROM tokens', reply: q(['agent', 'n'], [['claude_code', 1200], ['codex', 30]]) },
        ],
        __default: q(['value'], [[5]]),
      },
    }));
    await expect.poll(() => page.$$eval('[data-component="tokens"] .stat-strip', (ss) => ss.map((s) => s.textContent))).toEqual(['claude_codeInput1,200', 'codexInput30']);
    for (const name of ['streaks', 'projects']) await chartDrawn(page, name);
    const filters = () => page.evaluate(() => (window as any).__qmStore.getState().ui.filters);
    // A project change clears the streak, so the streak comes second.
    for (const [name, key, want] of [['projects', 'project_name', 'alpha'], ['streaks', 'selected_streak', 'st-9']]) {
      const box = (await page.locator(`[data-component="${name}"] canvas`).boundingBox())!;
      // The one bar fills the middle of the plot.
      await page.mouse.click(box.x + box.width * 0.45, box.y + box.height * 0.55);
      await expect.poll(async () => (await filters())[key]).toBe(want);
    }
    await page.waitForSelector('.peek[data-peek="streak_peek"] [data-component="peeked"]');
    await page.context().close();
  });

  it('lays out unknown layout types as a stack and reports a missing layout type', async () => {
    const stack = { ...viewDoc('overview-dashboard', { a: { type: 'MarkdownRenderer', props: {}, data: { source: 'pgwire', query: 'SELECT 1' } } }), layout: { type: 'carousel' } };
    const page = await openPage(h, baseTable(stack, { query: q(['detail_md'], [['**bold** <img src=x onerror=alert(1)>']]) }));
    await page.waitForSelector('.stack [data-component="a"] strong');
    expect(await page.locator('[data-component="a"] img').count()).toBe(0);
    await emit(page, 'view-updated', { view_id: 'overview-dashboard', config: { ...stack, layout: { columns: 2 } } });
    await page.waitForSelector('text=Invalid layout config');
    await page.context().close();
  });
});

describe('component cache', () => {
  it('reuses rows younger than 30 seconds when a page is shown again', async () => {
    const a = viewDoc('overview-dashboard', { k: { type: 'KpiCard', props: {}, data: { source: 'pgwire', query: 'SELECT 1 AS value' } } });
    const b = viewDoc('other', { m: { type: 'KpiCard', props: {}, data: { source: 'pgwire', query: 'SELECT 2 AS value' } } }, { title: 'Other' });
    const page = await openPage(h, baseTable(a, { list_views: [{ id: a.id, title: a.title }, { id: 'other', title: 'Other' }], get_view: { __rules: [{ contains: 'other', reply: b }], __default: a } }));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    await page.evaluate(() => (window as any).__qmStore.getState().setActiveView('other'));
    await page.waitForSelector('[data-component="m"] .kpi-value');
    await page.evaluate(() => (window as any).__qmStore.getState().setActiveView('overview-dashboard'));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    // A new run would be asked for by the page's effects, which have run two frames on.
    await twoFrames(page);
    const components = (await calls(page, 'query')).map((c) => c.args.sql).filter((s) => !s.includes('epoch_ms(max(ts))'));
    expect(components).toEqual(['SELECT 1 AS value', 'SELECT 2 AS value']);
    await page.context().close();
  });
});

describe('history playback', () => {
  it('prepares frames, steps back with virtual_now set, and returns to live', async () => {
    const doc = viewDoc('overview-dashboard', { k: { type: 'KpiCard', props: { title: 'K' }, data: { source: 'pgwire', query: 'SELECT count(*) AS value FROM claude_sessions WHERE ts > now() - INTERVAL 1 DAY' } } });
    const now = Date.now();
    const frameText = (ms: number) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + '+00';
    const page = await openPage(h, baseTable(doc, {
      query: {
        __rules: [
          { contains: 'min(ts)', reply: q(['min_ts'], [[frameText(now - 3 * 86_400_000)]]) },
          { contains: 'generate_series', reply: q(['__frame', 'value'], [[frameText(now - 8 * 3_600_000), 5], [frameText(now - 4 * 3_600_000), 9]]) },
        ],
        __default: q(['value'], [[100]]),
      },
    }));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    expect(await page.getAttribute('.pb-back', 'title')).toBe('Back 4 hours');
    expect(await page.isDisabled('.pb-forward')).toBe(true);
    await page.click('.pb-back');
    await expect.poll(() => page.textContent('[data-component="k"] .kpi-value')).toBe('9');
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.filters.virtual_now)).toBeTruthy();
    await page.click('.pb-back');
    await expect.poll(() => page.textContent('[data-component="k"] .kpi-value')).toBe('5');
    await page.click('.pb-forward');
    await page.click('.pb-forward');
    await expect.poll(() => page.evaluate(() => (window as any).__qmStore.getState().ui.filters.virtual_now)).toBe(null);
    expect(await page.getAttribute('.pb-live', 'title')).toBe('Live');
    const frameQueries = (await calls(page, 'query')).filter((c) => c.args.sql.includes('generate_series'));
    expect(frameQueries).toHaveLength(1);
    expect(frameQueries[0].args.sql).toContain('LEFT JOIN LATERAL (SELECT count(*) AS value FROM claude_sessions WHERE ts > frame_ts - INTERVAL 1 DAY) AS __lat ON true');
    await page.context().close();
  });
});

describe('playback and charts out of view', () => {
  it('redraws a chart out of view with the step shown once it comes into view', async () => {
    const now = Date.now();
    const frameText = (ms: number) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + '+00';
    const bars = { type: 'EChart', props: { chart: 'bar', height: 240 }, data: { source: 'pgwire', query: 'SELECT name, n FROM t WHERE ts <= now()' } };
    const doc = viewDoc('overview-dashboard', { above: bars, gap: { type: 'MarkdownRenderer', props: { content: 'gap' } }, below: bars }, {
      layout: { type: 'grid', columns: 12, rows: [{ cells: [{ component: 'above', col_span: 12 }] }, { height: '1500px', cells: [{ component: 'gap', col_span: 12 }] }, { cells: [{ component: 'below', col_span: 12 }] }] },
    });
    const frame = (hoursAgo: number, n: number) => [[frameText(now - hoursAgo * 3_600_000), 'a', n], [frameText(now - hoursAgo * 3_600_000), 'b', 2]];
    const page = await openPage(h, baseTable(doc, {
      query: {
        __rules: [
          { contains: 'min(ts)', reply: q(['min_ts'], [[frameText(now - 3 * 86_400_000)]]) },
          { contains: 'generate_series', reply: q(['__frame', 'name', 'n'], [...frame(8, 9), ...frame(4, 5)]) },
        ],
        __default: q(['name', 'n'], [['a', 1], ['b', 2]]),
      },
    }), { viewport: { width: 1000, height: 700 } });
    const pixels = async (name: string) =>
      createHash('sha1').update(await page.$eval(`[data-component="${name}"] canvas`, (c) => (c as HTMLCanvasElement).toDataURL())).digest('hex');
    await chartStill(page, 'above');
    await chartStill(page, 'below');
    const live = await pixels('below');
    expect(await pixels('above')).toBe(live);
    await page.click('.pb-back');
    await expect.poll(() => pixels('above')).not.toBe(live);
    // The step's redraws are done once the chart in view holds still.
    await chartStill(page, 'above');
    expect(await pixels('below')).toBe(live);
    await page.$eval('[data-component="below"]', (e) => e.scrollIntoView());
    await expect.poll(() => pixels('below')).toBe(await pixels('above'));
    await page.context().close();
  });
});

describe('playback and filters', () => {
  const frameText = (ms: number) => new Date(ms).toISOString().replace('T', ' ').slice(0, 19) + '+00';
  const kpiDoc = () => viewDoc('overview-dashboard', {
    k: { type: 'KpiCard', props: { title: 'Messages' }, data: { source: 'pgwire', query: "SELECT count(*) AS value FROM claude_conversations WHERE ts > now() - INTERVAL '{time_range}'" } },
    t: { type: 'DataTable', props: { title: 'T' }, data: { source: 'pgwire', query: 'SELECT count(*) AS n FROM claude_sessions WHERE ts <= now()' } },
  });
  const frames = (now: number, col: string) => q(['__frame', col], Array.from({ length: 6 }, (_, i) => [frameText(now - (6 - i) * 86_400_000), (i + 1) * 10]));
  // The page on 7 days, its queries answered with six daily frames.
  const playablePage = async () => {
    const now = Date.now();
    const page = await openPage(h, baseTable(kpiDoc(), { query: q(['value'], [[100]]) }));
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('time_range', '7d'));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    await setReply(page, 'query', {
      __rules: [
        { contains: 'min(ts)', reply: q(['min_ts'], [[frameText(now - 30 * 86_400_000)]]) },
        { contains: 'FROM claude_conversations', reply: frames(now, 'value') },
        { contains: 'FROM claude_sessions', reply: frames(now, 'n') },
      ],
      __default: q(['value'], [[100]]),
    });
    return page;
  };

  it('moves every widget with each frame of ▶, setting the moment, and comes back to Live at the end', async () => {
    const page = await playablePage();
    await page.evaluate(() => {
      const w = window as any;
      w.__seen = [];
      new MutationObserver(() => {
        const s = w.__qmStore.getState();
        w.__seen.push([document.querySelector('[data-component="k"] .kpi-value')?.textContent, document.querySelector('[data-component="t"] td')?.textContent, s.ui.filters.virtual_now]);
      }).observe(document.body, { subtree: true, characterData: true, childList: true });
    });
    await page.click('.pb-play');
    await expect.poll(() => page.evaluate(() => (window as any).__qmStore.getState().playing), { timeout: 10_000 }).toBe(false);
    await expect.poll(() => page.textContent('.pb-time')).toBe('Live');
    const seen: [string, string, string | null][] = await page.evaluate(() => (window as any).__seen);
    const during = seen.filter((x) => x[2]);
    // Each frame's value shows in both widgets, with the moment set to the frame.
    expect(new Set(during.map((x) => x[0])).size).toBeGreaterThanOrEqual(3);
    expect(during.some((x) => x[0] === '30' && x[1] === '30')).toBe(true);
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.filters.virtual_now)).toBe(null);
    await page.context().close();
  });

  it('keeps ▶ and ● in their places while it plays', async () => {
    const page = await playablePage();
    const places = () => page.evaluate(() => ['.pb-play', '.pb-live', '.pb-forward'].map((c) => {
      const r = document.querySelector(c)!.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.width)];
    }));
    const live = await places();
    await page.click('.pb-play');
    await expect.poll(() => page.textContent('.pb-play')).toBe('❚❚');
    expect(await page.textContent('.pb-time')).not.toBe('Live');
    expect(await places()).toEqual(live);
    await page.context().close();
  });

  it('leaves the past when the range changes: Live means no virtual_now', async () => {
    const now = Date.now();
    const page = await openPage(h, baseTable(kpiDoc(), {
      query: {
        __rules: [
          { contains: 'min(ts)', reply: q(['min_ts'], [[frameText(now - 30 * 86_400_000)]]) },
          { contains: 'generate_series', reply: q(['__frame', 'value'], [[frameText(now - 8 * 3_600_000), 5], [frameText(now - 4 * 3_600_000), 9]]) },
        ],
        __default: q(['value'], [[100]]),
      },
    }));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    await page.click('.pb-back');
    await expect.poll(() => page.textContent('[data-component="k"] .kpi-value')).toBe('9');
    expect(await page.textContent('.active-filters [data-filter="virtual_now"]')).toMatch(/^At: \d{4}-\d{2}-\d{2} \d{2}:\d{2}×$/);
    await page.selectOption('.topbar .filter-time_range', '7d');
    await expect.poll(() => page.textContent('.pb-time')).toBe('Live');
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.filters.virtual_now)).toBe(null);
    const week = "SELECT count(*) AS value FROM claude_conversations WHERE ts > now() - INTERVAL '7 days'";
    await expect.poll(async () => (await calls(page, 'query')).map((c) => c.args)).toContainEqual({ sql: week });
    expect((await calls(page, 'query')).filter((c) => c.args.sql.includes('7 days') && c.args.params)).toEqual([]);
    // A moment cleared from its chip goes back to Live too.
    await page.click('.pb-back');
    await page.waitForSelector('.active-filters [data-filter="virtual_now"]');
    await page.click('.active-filters [data-filter="virtual_now"] button');
    await expect.poll(() => page.textContent('.pb-time')).toBe('Live');
    expect(await page.locator('.active-filters').count()).toBe(0);
    await page.context().close();
  });

  it('shows every filter in force beside the range, each clearable, and clears all at once', async () => {
    const page = await openPage(h, baseTable(kpiDoc()));
    await page.waitForSelector('[data-component="k"] .kpi-value');
    expect(await page.locator('.active-filters').count()).toBe(0);
    const long = `/home/u/${'x'.repeat(60)}`;
    await page.evaluate((p) => {
      const s = (window as any).__qmStore.getState();
      s.setFilter('project_name', 'alpha');
      s.setFilter('agent_source', 'codex');
      s.setFilter('user_email', p);
    }, long);
    const chips = () => page.$$eval('.active-filters .filter-chip', (cs) => cs.map((c) => [c.getAttribute('data-filter'), c.textContent, c.getAttribute('title')]));
    await expect.poll(chips).toEqual([
      ['agent_source', 'Agent: codex×', 'Agent: codex'],
      ['project_name', 'Project: alpha×', 'Project: alpha'],
      ['user_email', `User: ${long.slice(0, 31)}…×`, `User: ${long}`],
    ]);
    // Beside the range control, in the same bar.
    expect(await page.$eval('.active-filters', (el) => el.nextElementSibling?.querySelector('select')?.className)).toBe('filter-time_range');
    await page.click('.active-filters [data-filter="agent_source"] button');
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.filters.agent_source)).toBe(null);
    await page.click('.chip-clear-all');
    expect(await page.locator('.active-filters').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__qmStore.getState().ui.filters.project_name)).toBe(null);
    // One chip, a session's long id: its × stands inside the chip, where a click reaches it, and
    // Clear all is there too.
    await page.evaluate(() => (window as any).__qmStore.getState().setFilter('selected_session', '5e550000-7c1d-4a6e-9b2f-000000001000'));
    const chip = page.locator('.filter-chip[data-filter="selected_session"]');
    await chip.waitFor();
    const reachable = await chip.evaluate((c) => {
      const b = c.querySelector('.chip-clear')!.getBoundingClientRect();
      const r = c.getBoundingClientRect();
      return b.width > 0 && b.right <= r.right && document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === c.querySelector('.chip-clear');
    });
    expect(reachable).toBe(true);
    expect(await page.locator('.chip-clear-all').count()).toBe(1);
    await chip.locator('.chip-clear').click();
    expect(await page.locator('.active-filters').count()).toBe(0);
    await page.context().close();
  });
});

describe('goal-streak request', () => {
  it('asks for consent once, then queues the redacted request for the notebook', async () => {
    const table = {
      type: 'DataTable', props: { title: 'Goal Streaks', actions: [{ type: 'analyze_streak', id_field: 'streak_id' }], on_click: { type: 'set_filter', key: 'selected_streak', value_field: 'streak_id' } },
      data: { source: 'pgwire', query: 'SELECT * FROM v_goal_streaks' },
    };
    const split = { type: 'EChart', props: {}, data: { source: 'pgwire', query: "SELECT goal FROM v_goal_streaks WHERE streak_id = NULLIF('{selected_streak}', '')", bindings: { selected_streak: 'ui/filters.selected_streak' } } };
    const doc = viewDoc('session-explorer', { goal_streaks_table: table }, {
      components: { goal_streaks_table: table, streak_time_split: split, streak_tools_bar: { ...split, type: 'DrillDownChart' } },
      peek_sections: [{ id: 'streak_peek', title: 'Goal streak', selected_filter: 'selected_streak', components: ['streak_time_split', 'streak_tools_bar'] }],
    });
    const page = await openPage(h, baseTable(doc, {
      query: {
        __rules: [{ contains: 'SELECT * FROM v_goal_streaks', reply: q(['streak_id', 'goal', 'wall'], [['s-1', 'Ship it; token=abcdef123456', 30]]) }],
        __default: q(['goal', 'secs'], [['Ship it', 3]]),
      },
      create_session: { id: 's9', messages: [] },
      ask_question: null,
    }));
    await page.waitForSelector('.data-table td');
    await page.click('.data-table button:has-text("Analyze")');
    await page.waitForSelector('text=Select the streak first, then run Analyze.');
    await page.click('.data-table td');
    await page.waitForSelector('[data-peek="streak_peek"] [data-component="streak_tools_bar"]');
    await expect.poll(async () => (await calls(page, 'query')).filter((c) => c.args.params?.[0] === 's-1').length).toBe(2);
    await page.click('.data-table button:has-text("Analyze")');
    await page.click('.consent button:has-text("Send")');
    await expect.poll(async () => (await calls(page, 'ask_question')).length).toBe(1);
    const ask = (await calls(page, 'ask_question'))[0].args;
    expect(ask.displayContent).toBe('✨ Analyze goal streak: Ship it; token=abcdef123456');
    expect(ask.question).toContain('"goal": "Ship it; token=[REDACTED]"');
    expect(await page.evaluate(() => localStorage.getItem('qmi:streak_analysis_consent_v1'))).toBe('granted');
    await page.click('.data-table button:has-text("Analyze")');
    await expect.poll(async () => (await calls(page, 'ask_question')).length).toBe(2);
    expect(await page.locator('.consent').count()).toBe(0);
    await page.context().close();
  });
});

describe('notebook chat', () => {
  it('composes a question about the selected chart and follows the session events', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const page = await openPage(h, baseTable(doc, {
      list_sessions: [{ id: 's1', title: 'Costs', message_count: 2, updated_at: '2026-12-01T10:00:00Z' }],
      get_session: { id: 's1', title: 'Costs', messages: [] },
      ask_question: null,
      cancel_question: null,
    }));
    await page.click('[data-component="c"]');
    await page.click('.open-chat');
    await page.click('.session-entry');
    await page.fill('.chat-input', 'Why so high?');
    await page.press('.chat-input', 'Enter');
    await expect.poll(async () => (await calls(page, 'ask_question')).length).toBe(1);
    const args = (await calls(page, 'ask_question'))[0].args;
    expect(args.question).toBe('[Selected: "Cost chart" (EChart)]\nSQL: SELECT 1 AS n\n\nWhy so high?');
    expect(args.activeView._selectedComponent.id).toBe('c');
    expect(args).toMatchObject({ sessionId: 's1', displayContent: 'Why so high?', componentId: null, engine: null });
    expect(await page.textContent('.msg.user')).toBe('Why so high?');
    await emit(page, 'status-changed', { session_id: 's1', status: 'thinking' });
    await emit(page, 'reply-block', { session_id: 'other', block: { type: 'text', content: 'not mine' } });
    await emit(page, 'reply-block', { session_id: 's1', block: { type: 'text', content: '```json\n{"summary":"Looks fine"' } });
    await page.waitForSelector('text=Analyzing dashboard…');
    expect(await page.textContent('.conversation')).not.toContain('not mine');
    await page.keyboard.press('Escape');
    await expect.poll(async () => (await calls(page, 'cancel_question')).map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
    expect(await page.locator('.typing').count()).toBe(0);
    await emit(page, 'status-changed', {
      session_id: 's1', status: 'done',
      message: { id: 'm2', role: 'assistant', ts: 1, content: '', blocks: [{ type: 'text', content: '```json\n{"summary":"Fine","findings":[{"severity":"low","title":"Idle"}]}\n```' }, { type: 'text', content: '<b>x</b>' }] },
    });
    await page.waitForSelector('.review-summary');
    expect(await page.textContent('.review')).toContain('No actions recommended.');
    await emit(page, 'chat-error', { session_id: 's1' });
    await expect.poll(() => page.textContent('.chat-error')).toContain('Chat stopped: The assistant stopped unexpectedly.');
    await page.context().close();
  });
});

describe('notebook chat layout', () => {
  it('stacks each bubble below the widgets of the reply before it, and names a failed widget by its title', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const widget = (title: string, query: string, type = 'EChart') => ({ type: 'widget', config: { type, props: { title }, data: { source: 'pgwire', query } } });
    const messages = [
      { id: 'u1', role: 'user', ts: 1, content: 'Show the costs' },
      { id: 'a1', role: 'assistant', ts: 2, content: '', blocks: [{ type: 'text', content: 'Here:' }, widget('Cost chart', 'SELECT 1 AS n'), widget('Broken', 'SELECT broken', 'KpiCard')] },
      { id: 'u2', role: 'user', ts: 3, content: 'And the tools?' },
      { id: 'a2', role: 'assistant', ts: 4, content: '', blocks: [widget('Tools', 'SELECT 2 AS n', 'DataTable')] },
      { id: 'u3', role: 'user', ts: 5, content: 'Thanks' },
    ];
    const page = await openPage(h, baseTable(doc, {
      list_sessions: [{ id: 's1', title: 'Costs', message_count: 5, updated_at: '2026-12-01T10:00:00Z' }],
      get_session: { id: 's1', title: 'Costs', messages },
      query: { __rules: [{ contains: 'broken', reply: { __error: 'Binder Error: column broken not found' } }], __default: q(['label', 'n'], [['a', 1], ['b', 2]]) },
    }));
    await page.click('.open-chat');
    await page.click('.session-entry');
    await page.waitForSelector('.conversation .msg.agent .echart canvas');
    await expect.poll(() => page.textContent('.conversation')).toContain('column broken not found');
    const boxes = await page.$$eval('.conversation > *', (els) => els.map((e) => {
      const inner = [e, ...e.querySelectorAll('*')].map((x) => x.getBoundingClientRect()).filter((r) => r.height > 0);
      return { cls: e.className, top: Math.min(...inner.map((r) => r.top)), bottom: Math.max(...inner.map((r) => r.bottom)) };
    }));
    for (let i = 1; i < boxes.length; i++) expect(boxes[i].top, `${boxes[i].cls} after ${boxes[i - 1].cls}`).toBeGreaterThanOrEqual(boxes[i - 1].bottom - 0.5);
    const error = await page.textContent('.conversation .widget-error');
    expect(error).toContain('Broken: Binder Error: column broken not found');
    expect(error).not.toContain('chat-');
    await page.context().close();
  });
});

describe('notebook without an agent CLI', () => {
  it('says up front which CLI is missing and how to get it, and starts a chat on Enter', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const page = await openPage(h, baseTable(doc, {
      available_engines: ['codex'],
      create_session: { id: 'new1', title: 'New chat', messages: [] },
      ask_question: null,
    }));
    await page.click('.open-chat');
    await expect.poll(() => page.textContent('.engine-missing')).toContain('the `claude` command was not found. Install Claude Code');
    expect(await page.textContent('.engine-missing')).not.toContain('codex');
    const disabled = await page.$$eval('.engine-select option', (os) => os.filter((o) => (o as HTMLOptionElement).disabled).map((o) => o.textContent));
    expect(disabled).toEqual(['Claude', 'Both']);
    expect(await page.textContent('.chat')).not.toContain('sidebar');
    expect(await calls(page, 'ask_question')).toEqual([]);
    // No "+ New Chat" first: Enter opens one and sends the question into it.
    await page.fill('.chat-input', 'How much today?');
    await page.press('.chat-input', 'Enter');
    await expect.poll(async () => (await calls(page, 'ask_question')).map((c) => [c.args.sessionId, c.args.displayContent])).toEqual([['new1', 'How much today?']]);
    expect(await calls(page, 'create_session')).toHaveLength(1);
    expect(await page.textContent('.msg.user')).toBe('How much today?');
    await page.context().close();
  });
});

describe('theme', () => {
  it('draws charts again in the new theme when the toggle is pressed', async () => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const page = await openPage(h, baseTable(doc, { query: q(['label', 'n'], [['a', 1], ['b', 2]]) }));
    await chartDrawn(page, 'c');
    const instance = () => page.getAttribute('[data-component="c"] .echart', '_echarts_instance_');
    const before = await instance();
    const themeBefore = await page.getAttribute('html', 'data-theme');
    await page.click('.theme-toggle');
    await expect.poll(() => page.getAttribute('html', 'data-theme')).not.toBe(themeBefore);
    await expect.poll(instance).not.toBe(before);
    await page.waitForSelector('[data-component="c"] canvas');
    const light = await instance();
    await page.click('.theme-toggle');
    await expect.poll(() => page.getAttribute('html', 'data-theme')).toBe(themeBefore);
    await expect.poll(instance).not.toBe(light);
    await page.context().close();
  });
});

describe('account dialog', () => {
  const open = async (more: Record<string, unknown> = {}) => {
    const doc = viewDoc('overview-dashboard', { c: chart('SELECT 1 AS n') });
    const page = await openPage(h, baseTable(doc, { account_get_status: { server_url: 'https://a.example', email: null, logged_in: false, stored_password: false }, ...more }));
    await page.click('.settings-button');
    await page.click('text=Account…');
    await page.waitForSelector('.account-dialog');
    return page;
  };

  it('refuses a short sign-up password before any command', async () => {
    const page = await open();
    await page.click('.mode-tabs button:has-text("Create account")');
    await page.fill('.email', 'a@b.co');
    await page.fill('.password', '1234567');
    await page.click('.submit');
    expect(await page.textContent('.account-notice')).toBe('Password must be at least 8 characters.');
    expect(await page.getAttribute('.account-notice', 'role')).toBe('alert');
    expect((await calls(page)).filter((c) => /account_(set|get_csrf|signup)/.test(c.cmd))).toEqual([]);
    await page.context().close();
  });

  it('opens verification on mfa_required without storing the password, and cools down resend', async () => {
    const page = await open({
      account_set_server_url: 'https://a.example', account_get_csrf: 'tok',
      account_login: { success: true, mfa_required: true },
      account_resend: { success: true },
    });
    await page.fill('.email', 'a@b.co');
    await page.fill('.password', 'secret-pass');
    await page.click('.submit');
    await page.waitForSelector('text=Enter the verification code sent to a@b.co.');
    expect(await calls(page, 'account_save_password')).toEqual([]);
    expect((await calls(page, 'account_login'))[0].args).toEqual({ email: 'a@b.co', password: 'secret-pass', csrfToken: 'tok' });
    await page.click('.resend');
    await expect.poll(() => page.textContent('.resend')).toMatch(/^Resend \(\d+s\)$/);
    expect(await page.isDisabled('.resend')).toBe(true);
    await page.context().close();
  });

  it('asks for a code when configure needs the second factor, then configures and starts', async () => {
    let status = { binary_path: '/usr/bin/sessionferry', running: false, last_exit_code: null, last_stderr_tail: [], config_present: false };
    const page = await open({
      account_get_status: { server_url: 'https://a.example', email: 'a@b.co', logged_in: true, stored_password: true },
      account_mfa_has_secret: false,
      streaming_status: status,
      streaming_install_config: { __error: 'MFA_REQUIRED' },
      account_mfa_silent_verify: false,
      account_mfa_verify: { success: true },
      streaming_start: null,
    });
    await page.click('.configure');
    await page.waitForSelector('text=Two-factor code required to configure.');
    await setReply(page, 'streaming_install_config', '~/.sessionferry/config.toml');
    status = { ...status, config_present: true };
    await setReply(page, 'streaming_status', status);
    await page.fill('.mfa-code', '12a3456');
    expect(await page.inputValue('.mfa-code')).toBe('123456');
    await page.click('.mfa-verify');
    await expect.poll(() => page.textContent('.account-notice')).toBe('Wrote ~/.sessionferry/config.toml. Streaming started.');
    expect((await calls(page, 'account_mfa_verify'))[0].args).toEqual({ code: '123456' });
    expect(await calls(page, 'streaming_start')).toHaveLength(1);
    await page.context().close();
  });
});
