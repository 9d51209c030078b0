import { describe, expect, it } from 'vitest';
import { credentialError, needsEnrolment, needsMfa } from '../../src/lib/account';
import { composeQuestion, stripSelectionPrefix } from '../../src/lib/composeQuestion';
import { frameRange, frameSql, groupFrames, nearestFrame, stepOf } from '../../src/lib/playback';
import { cutText, redactText } from '../../src/lib/redact';
import { resultText } from '../../src/lib/resultText';
import { parseReview } from '../../src/lib/review';
import { BREAKDOWN_LOADING, buildStreakRequest, SELECT_FIRST, STREAK_LOADING } from '../../src/lib/streak';
import { composeSummaryPrompt, filterLines } from '../../src/lib/summarize';
import { DEFAULT_FILTERS } from '../../src/store/store';

describe('result texts', () => {
  it.each([
    [[], '(no rows)'],
    [[{ total: 42 }], '  42'],
    [[{ a: 1, b: null }, { b: 'x', c: true }], '| a | b | c |\n| --- | --- | --- |\n| 1 | — | — |\n| — | x | true |'],
    [[{}, {}], '(empty rows)'],
    [[{ a: { n: 1 } }], '  {"n":1}'],
    [[{ a: [1] }, { a: 2 }], '```json\n  [\n    {\n      "a": [\n        1\n      ]\n    },\n    {\n      "a": 2\n    }\n  ]\n```'],
  ])('%j', (rows, want) => expect(resultText(rows as any)).toBe(want));

  it('lists active filters or none', () => {
    expect(filterLines({ a: null, b: '' })).toEqual(['  (none)']);
    expect(filterLines(DEFAULT_FILTERS)).toEqual(['  time_range = 24h', '  granularity = 1h']);
    expect(filterLines({ o: { x: 1 } })).toEqual(['  o = {"x":1}']);
  });

  it('composes the page summary with provenance, missing data and the deepest drill level', () => {
    const p = composeSummaryPrompt({ id: 'v', title: 'Costs', description: 'All costs' }, { time_range: '7d' }, [
      { id: 'k', title: 'Total', provenance: 'estimated', query: 'SELECT 1', rows: [{ total: 42 }] },
      { id: 'm', provenance: null, rows: null, drill: { level: 1, values: ['opus'], rows: [], query: 'SELECT 2' } },
    ]);
    expect(p).toContain('\n\nFocus for this page: Give a concise review of this dashboard.');
    expect(p).toContain('\n\nPage: Costs\nAll costs\n\nActive filters:\n  time_range = 7d\n\n## Total (k) [estimated]\nSQL: SELECT 1\nResult:\n  42\n\n## m (m)\nResult:\n(data not loaded yet — query had not resolved when Summarize was clicked)\n\nCurrent drill-down (opus):\nSQL: SELECT 2\nResult:\n(no rows)\n');
  });
});

describe('review recognition', () => {
  it.each([
    ['```json\n{"summary":"ok","findings":[]}\n```', true],
    ['{"summary":"ok","actions":[{"title":"a"}]}', true],
    ['{"summary":"ok"}', false],
    ['{"summary": 3, "findings": []}', false],
    ['{"summary":"ok","findings":[', false],
    ['Plain **markdown** text', false],
  ])('%s', (text, review) => expect(parseReview(text) !== null).toBe(review));
});

describe('redaction', () => {
  it.each([
    ['sent bearer abcdefghijklmnop123 then', 'sent bearer[REDACTED] then'],
    ['Authorization: Bearer abcdefghijklmnop123', 'Authorization: [REDACTED]'],
    ['Cookie: session=abcdef123456', 'Cookie[REDACTED]'],
    ['curl -H "x-api-key:sk_live_12345678"', 'curl -H "x-api-key[REDACTED]'],
    ['key AKIAABCDEFGHIJKLMNOP here', 'key [REDACTED] here'],
    ['token ghp_abcdefghijklmnopqrstuvwx', 'token [REDACTED]'],
    ['export K=sk-ant-abcdefghijklmnopqrst', 'export K=[REDACTED]'],
    ['xoxb-1234567890-abcdef', '[REDACTED]'],
    ['jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N', 'jwt [REDACTED]'],
    ['-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY----- after', '[REDACTED] after'],
    ['-----BEGIN PRIVATE KEY-----\nMIIE unterminated', '[REDACTED]'],
    ['postgres://admin:hunter22@db.local/x', '[REDACTED]db.local/x'],
    ['password = "hunter2xyz" ok', 'password = [REDACTED] ok'],
    ['api_key: abcdef123&next=1', 'api_key: [REDACTED]&next=1'],
    ['auth_token=short', 'auth_token=short'],
    ['a plain sentence about tokens', 'a plain sentence about tokens'],
  ])('%j', (input, want) => expect(redactText(input)).toBe(want));

  it('cuts at 400 code points and never splits a surrogate pair', () => {
    expect(cutText('a'.repeat(1000))).toBe(`${'a'.repeat(400)}… [truncated: true, original_chars: 1000]`);
    const turtles = '🐢'.repeat(401);
    expect(cutText(turtles)).toBe(`${'🐢'.repeat(400)}… [truncated: true, original_chars: 401]`);
    expect(cutText('x'.repeat(400))).toBe('x'.repeat(400));
  });
});

describe('goal-streak request', () => {
  const streaks = [{ streak_id: 7, goal: 'Deploy with Bearer abcdefghijklmnop1234', agent: 'claude', wall: 60, errors: 0 }];
  const split = [{ goal: 'x', command: 'c'.repeat(1000) }];
  const tools = [{ tool: 'Bash', secs: 3 }];
  it.each([
    [{ streaks: undefined, timeSplit: split, tools, selectedStreak: '7' }, STREAK_LOADING],
    [{ streaks, timeSplit: split, tools, selectedStreak: '8' }, SELECT_FIRST],
    [{ streaks, timeSplit: [], tools, selectedStreak: 7 }, BREAKDOWN_LOADING],
  ])('refuses %#', (inp, err) => expect(buildStreakRequest('7', inp as any)).toEqual({ ok: false, error: err }));

  it('redacts and cuts the snapshot', () => {
    const r = buildStreakRequest('7', { streaks, timeSplit: split, tools, selectedStreak: '7' });
    if (!r.ok) throw new Error(r.error);
    expect(r.prompt).toContain('Bearer[REDACTED]');
    expect(r.prompt).not.toContain('abcdefghijklmnop1234');
    expect(r.prompt).toContain('… [truncated: true, original_chars: 1000]');
    expect(r.display).toBe(`✨ Analyze goal streak: ${'Deploy with Bearer abcdefghijklmnop1234'.slice(0, 60)}`);
    const snap = JSON.parse(r.prompt.split('```json\n')[1].split('\n```')[0]);
    expect(Object.keys(snap)).toEqual(['provenance', 'goal', 'agent', 'started', 'wall_clock', 'local_execution_pct', 'output_tokens',
      'cache_read_tokens', 'estimated_cost_usd', 'tool_errors', 'ended_by', 'time_split', 'tools_by_time'].filter((k) => k in snap));
  });
});

describe('playback frames', () => {
  const H = 3_600_000, D = 24 * H;
  const now = Date.UTC(2026, 11, 19, 12);
  it('24h with data from ten days ago: every 4 hours from nine days ago to now minus 4 hours', () => {
    const r = frameRange('24h', now - 10 * D, now);
    expect(r).toMatchObject({ stepSql: '4 hours', start: now - 9 * D, end: now - 4 * H });
    expect(r.count).toBe(Math.floor((9 * D - 4 * H) / (4 * H)) + 1);
  });
  it('1h with data from a year ago: at most two days in 10-minute steps', () => {
    const r = frameRange('1h', now - 365 * D, now);
    expect(r).toMatchObject({ stepSql: '10 minutes', start: now - 2 * D, end: now - 600_000 });
  });
  it('ends once the newest data has left the range, not at now', () => {
    // 7 days over three weeks of data that ended 309 days ago: 22 frames, not 300 more empty ones.
    const r = frameRange('7d', now - 330 * D, now, now - 309 * D);
    expect(r).toMatchObject({ start: now - 323 * D, end: now - 302 * D, count: 22 });
    // "all" shows every frame after the newest data alike: one of them is enough. Its 50 days of
    // data play in 5-day steps.
    expect(frameRange('all', now - 800 * D, now, now - 750 * D)).toMatchObject({ stepSql: '5 days', start: now - 800 * D, end: now - 745 * D, count: 12 });
    // Data up to now changes nothing; an unknown newest time neither.
    expect(frameRange('24h', now - 10 * D, now, now)).toEqual(frameRange('24h', now - 10 * D, now));
    expect(frameRange('24h', now - 10 * D, now, NaN)).toEqual(frameRange('24h', now - 10 * D, now));
  });
  it('all starts at the first data; unknown ranges step by a day; a day of data plays in 4-hour steps', () => {
    expect(frameRange('all', now - 400 * D, now).start).toBe(now - 400 * D);
    expect(frameRange('bogus', now - 400 * D, now)).toMatchObject({ stepSql: '1 day', start: now - 365 * D });
    expect(frameRange('7d', now - D, now)).toMatchObject({ stepSql: '4 hours', start: now - D, count: 6 });
  });
  // Three weeks of data that ended 309 days ago, as in the transcript fixture.
  it.each(['1h', '6h', '12h', '24h', '7d', '30d', '90d', '1y', 'all'])('%s plays several frames, each over the data', (range) => {
    const first = now - 330 * D, last = now - 309 * D;
    const r = frameRange(range, first, now, last);
    const span = stepOf(range).span ?? Infinity;
    expect(r.count).toBeGreaterThanOrEqual(6);
    for (let i = 0; i < r.count; i++) {
      const t = r.start + i * r.stepMs;
      expect(t).toBeGreaterThanOrEqual(first);
      expect(t - span).toBeLessThanOrEqual(last);
    }
    expect(r.end).toBeLessThanOrEqual(now - r.stepMs);
  });
  it('builds one lateral query and groups its rows by frame', () => {
    const sql = frameSql('SELECT count(*) AS n FROM tallyglass__stream.main.t WHERE ts > NOW() - INTERVAL 1 DAY;', { stepSql: '1 day', stepMs: D, start: 0, end: D, count: 2 });
    expect(sql).toBe("SELECT frame_ts::VARCHAR AS __frame, __lat.* FROM generate_series(TIMESTAMPTZ '1970-01-01T00:00:00.000Z', TIMESTAMPTZ '1970-01-02T00:00:00.000Z', INTERVAL '1 day') AS __frames(frame_ts) LEFT JOIN LATERAL (SELECT count(*) AS n FROM t WHERE ts > frame_ts - INTERVAL 1 DAY) AS __lat ON true ORDER BY frame_ts");
    const f = groupFrames(['__frame', 'n'], [['1970-01-02 00:00:00+00', 3], ['1970-01-01 00:00:00+00', null]], '7d');
    expect(f).toEqual({ times: [0, D], rows: [[], [{ n: 3 }]] });
    expect([nearestFrame(f.times, -5), nearestFrame(f.times, D / 2 - 1), nearestFrame(f.times, D / 2 + 1), nearestFrame([], 1)]).toEqual([0, 0, 1, -1]);
  });
});

describe('notebook questions and account checks', () => {
  it('prefixes the selection and SQL, and strips a prefilled selection from the shown text', () => {
    const sel = { key: 'v:c', id: 'c', def: { type: 'EChart', props: { title: 'Cost' } }, query: 'SELECT 1 AS x' };
    expect(composeQuestion('Why?', sel)).toBe('[Selected: "Cost" (EChart)]\nSQL: SELECT 1 AS x\n\nWhy?');
    expect(composeQuestion('Why?', { ...sel, def: {}, query: null })).toBe('[Selected: "c" (component)]\n\nWhy?');
    expect(stripSelectionPrefix('[Selected: "Cost" (EChart)]\nSQL: SELECT 1\n\nWhy?')).toEqual({ shown: 'Why?', prefixed: true });
  });
  it.each([
    ['', 'x', false, 'Email and password are required.'],
    ['a b@c.d', 'x', false, "That doesn't look like a valid email address."],
    ['a@nodot', 'x', false, "That doesn't look like a valid email address."],
    ['a@b.c', '1234567', true, 'Password must be at least 8 characters.'],
    ['a@b.c', '1234567', false, null],
  ])('credentials %j %j signup=%j', (e, p, s, want) => expect(credentialError(e, p, s)).toBe(want));
  it.each([
    ['MFA enrollment required', true, false],
    ['mfa_enrolment_required', true, false],
    ['MFA_REQUIRED', false, true],
    ['mfa verification required', false, true],
    ['network down', false, false],
  ])('%s', (text, enrol, mfa) => expect([needsEnrolment(text), needsMfa(text)]).toEqual([enrol, mfa]));
});

import { reconcileNav } from '../../src/lib/nav';
describe('navigation', () => {
  const base = { tab_position: 'top', allow_user_reorder: true, allow_agent_tabs: true };
  it('moves stored tabs into the built-in spaces and unknown views to the pinned list', () => {
    const { nav, changed } = reconcileNav({ ...base, tabs: [{ view_id: 'cost-analytics', label: 'My costs', visible: false }, { view_id: 'mine', label: 'Mine' }] } as any);
    expect(changed).toBe(true);
    expect((nav.spaces as any[]).map((s) => s.id)).toEqual(['my-work', 'live', 'data-health']);
    expect((nav.spaces as any[])[0].tabs[0]).toEqual({ view_id: 'cost-analytics', label: 'My costs', visible: false });
    expect(nav.tabs).toHaveLength(9);
    expect(nav.pinned).toEqual(['mine']);
  });
  it('leaves a complete navigation alone and drops pinned views that stand in a space', () => {
    const once = reconcileNav({ ...base, tabs: [] } as any).nav;
    expect(reconcileNav(once).changed).toBe(false);
    const again = reconcileNav({ ...once, pinned: ['live-dashboard', 'x'] } as any);
    expect(again.nav.pinned).toEqual(['x']);
  });
});
