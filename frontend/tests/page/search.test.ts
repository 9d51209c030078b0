// The search page over a few messages of one session: it finds the text typed, "%", "_" and "\"
// as themselves.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { expandTemplate } from '../../src/lib/expandTemplate';
import { routeQuery } from '../../src/lib/routeQuery';
import { loadSqlParser } from '../../src/lib/sqlParser';
import { builtinQueries } from '../fixtures/builtinQueries';
import { backendAvailable, startBackend, type Backend } from './harness';

const TEXTS = ['Raise the limit to 100% now', 'Rename user_id to owner', 'userXid stays', 'A path C:\\work\\tmp', 'plain words', '50 percent'];
const root = mkdtempSync(join(tmpdir(), 'qm-search-'));
let backend: Backend;

beforeAll(async () => {
  if (!backendAvailable()) throw new Error('qm-harness missing: build the project first');
  await loadSqlParser();
  const folder = join(root, 'claude/projects/-home-dev-app');
  mkdirSync(folder, { recursive: true });
  const start = Date.now() - 3_600_000;
  const lines = TEXTS.map((text, i) => JSON.stringify({
    type: 'user', timestamp: new Date(start + i * 1000).toISOString(), uuid: `u${i}`, parentUuid: i ? `u${i - 1}` : null,
    isSidechain: false, userType: 'external', cwd: '/home/dev/app', sessionId: 'search-session', version: '2.0.31',
    message: { role: 'user', content: text },
  }));
  writeFileSync(join(folder, 'search-session.jsonl'), `${lines.join('\n')}\n`);
  backend = await startBackend({ claude: join(root, 'claude'), codex: null });
}, 120_000);
afterAll(async () => {
  await backend?.close();
  rmSync(root, { recursive: true, force: true });
});

describe('search', () => {
  const count = builtinQueries().find((q) => q.name === 'search-view/kpi_result_count')!;
  it.each([
    ['%', 1], ['_', 1], ['100%', 1], ['r_i', 1], ['\\', 1], ['user', 2], ['USER', 2], ['', TEXTS.length],
  ])('%j is found in %i messages', async (text, messages) => {
    const f = { time_range: '24h', fts_query: text || null };
    const r = await routeQuery(expandTemplate(count.template, count.bindings, f), f, {
      run: (sql, params) => backend.call('query', params ? { sql, params } : { sql }) as any,
    });
    expect(Number((r.rows as any[])[0].value)).toBe(messages);
  });
});
