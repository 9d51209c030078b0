import { beforeAll, describe, expect, it } from 'vitest';
import { expandTemplate } from '../../src/lib/expandTemplate';
import { injectWhereCondition, PARSE_QUERY_FAILED } from '../../src/lib/inject';
import { routeQuery } from '../../src/lib/routeQuery';
import { loadSqlParser } from '../../src/lib/sqlParser';
import type { Params } from '../../src/bridge/commands';

beforeAll(async () => {
  await loadSqlParser();
});

async function sent(template: string, filters: Record<string, unknown>, bindings?: Record<string, string>) {
  const calls: { sql: string; params?: Params }[] = [];
  const r = await routeQuery(expandTemplate(template, bindings, filters), filters, {
    run: async (sql, params) => {
      calls.push(params ? { sql, params } : { sql });
      return { columns: [], rows: [] };
    },
  });
  return { ...calls[0], filterNotApplied: r.filterNotApplied };
}

describe('routing', () => {
  it.each([
    {
      name: 'catalog and time range, no parameters',
      template: "SELECT count(*) FROM {catalog}.main.claude_sessions WHERE ts > now() - INTERVAL '{time_range}'",
      filters: { time_range: '7d' },
      sql: "SELECT count(*) FROM claude_sessions WHERE ts > now() - INTERVAL '7 days'",
      params: undefined,
    },
    {
      name: 'a binding becomes a parameter',
      template: "SELECT * FROM t WHERE u = '{user}'",
      filters: { user: "O'Brien" },
      bindings: { user: 'user' },
      sql: 'SELECT * FROM t WHERE u = $1',
      params: ["O'Brien"],
    },
    {
      name: 'agent_source on the sessions alias of a join',
      template: 'SELECT count(*) FROM claude_sessions s JOIN claude_conversations c ON c.session_id = s.session_id',
      filters: { agent_source: 'codex' },
      sql: 'SELECT count(*) FROM claude_sessions s JOIN claude_conversations c ON c.session_id = s.session_id WHERE s.agent_source = $1',
      params: ['codex'],
    },
    {
      name: 'team over claude_prompts goes through the directory',
      template: 'SELECT count(*) FROM {catalog}.main.claude_prompts WHERE ts > now() - INTERVAL 1 DAY GROUP BY ALL',
      filters: { team_name: 'core' },
      sql: "SELECT count(*) FROM claude_prompts WHERE claude_prompts.user_id IN (SELECT user_email FROM user_directory WHERE team_name = $1) AND (ts > now() - INTERVAL 1 DAY) GROUP BY ALL",
      params: ['core'],
    },
    {
      name: 'user_email on a user_email table',
      template: 'SELECT * FROM claude_sessions ORDER BY ts LIMIT 5',
      filters: { user_email: 'a@b.c' },
      sql: 'SELECT * FROM claude_sessions WHERE claude_sessions.user_email = $1 ORDER BY ts LIMIT 5',
      params: ['a@b.c'],
    },
    {
      name: 'user_email falls back to user_id',
      template: 'SELECT * FROM claude_costs',
      filters: { user_email: 'a@b.c' },
      sql: 'SELECT * FROM claude_costs WHERE claude_costs.user_id = $1',
      params: ['a@b.c'],
    },
    {
      name: 'org with team',
      template: 'SELECT * FROM claude_costs c',
      filters: { org_name: 'acme', team_name: 'core' },
      sql: 'SELECT * FROM claude_costs c WHERE c.user_id IN (SELECT user_email FROM user_directory WHERE org_name = $1 AND team_name = $2)',
      params: ['acme', 'core'],
    },
    {
      name: 'no matching set: unchanged, no mark',
      template: 'SELECT * FROM other_table',
      filters: { team_name: 'core' },
      sql: 'SELECT * FROM other_table',
      params: undefined,
    },
    {
      name: 'project name',
      template: "SELECT 1 FROM claude_tasks WHERE x = 'a'",
      filters: { project_name: 'web' },
      sql: "SELECT 1 FROM claude_tasks WHERE regexp_extract(claude_tasks.project_path, '[^/\\\\]+$') = $1 AND (x = 'a')",
      params: ['web'],
    },
  ])('$name', async ({ template, filters, bindings, sql, params }) => {
    const got = await sent(template, filters, bindings);
    expect(got.sql).toBe(sql);
    expect(got.params).toEqual(params);
    expect(got.filterNotApplied).toBeUndefined();
  });

  it('marks a query the parser cannot read under a team filter, and still runs it', async () => {
    const got = await sent('SELECT * FROM claude_sessions USING SAMPLE 10%', { team_name: 'core' });
    expect(got.sql).toBe('SELECT * FROM claude_sessions USING SAMPLE 10%');
    expect(got.filterNotApplied).toBe(PARSE_QUERY_FAILED);
  });

  it('keeps virtual_now out of the text', async () => {
    const evil = "x' OR 1=1 --";
    const got = await sent("SELECT count(*) FROM t WHERE ts <= {range_end} AND ts > {range_start}", { virtual_now: evil });
    expect(got.sql).toBe("SELECT count(*) FROM t WHERE ts <= $1::TIMESTAMPTZ AND ts > $2::TIMESTAMPTZ - INTERVAL '24 hours'");
    expect(got.params).toEqual([evil, evil]);
  });

  it('fails injection with the parser texts', async () => {
    expect(await injectWhereCondition('SELEC nonsense', 'a = 1')).toEqual({ ok: false, error: PARSE_QUERY_FAILED });
    expect(await injectWhereCondition('SELECT 1', 'a = (')).toEqual({
      ok: false,
      error: 'SQL parser failed to parse filter condition.',
    });
  });
});

describe('several hierarchy conditions', () => {
  it('nests them as if added one after another, the last leftmost', async () => {
    const got = await sent("SELECT count(*) FROM claude_sessions WHERE ts > now() - INTERVAL '1 day'", {
      agent_source: 'codex', project_name: 'web', team_name: 'core',
    });
    expect(got.sql).toBe(
      "SELECT count(*) FROM claude_sessions WHERE claude_sessions.team_name = $1 AND (regexp_extract(claude_sessions.project_path, '[^/\\\\]+$') = $2 AND (agent_source = $3 AND (ts > now() - INTERVAL '1 day')))",
    );
    expect(got.params).toEqual(['core', 'web', 'codex']);
  });
});
