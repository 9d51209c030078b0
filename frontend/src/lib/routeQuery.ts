import { query as bridgeQuery, type Params, type QueryResult } from '../bridge/commands';
import { formatChartTimestamps, rowsToObjects, type RowResult } from './chartTime';
import type { Filters } from './expandTemplate';
import {
  AGENT_SOURCE_TABLES, holdsAgentData, PROJECT_PATH_TABLES, TEAM_NAME_TABLES, USER_EMAIL_TABLES, USER_ID_TABLES,
} from './hierarchySets';
import {
  injectAll, injectWith, parseFirstStatement, PARSE_QUERY_FAILED, relationsOfStatement, tablesReadBy, type Relation,
} from './inject';
import { scanReadOnlySql } from './policy';
import { loadSqlParser, sqlParserIfLoaded } from './sqlParser';
import { encodeToken, tokensToParams } from './tokens';

export const QUERY_ABORTED = 'Query aborted';
export const PARSER_NOT_LOADED = 'SQL parser not loaded';

export interface RoutedResult extends RowResult {
  /** Set when a hierarchy filter applies to this query but could not be added to it. */
  filterNotApplied?: string;
}

export interface RouteOptions {
  skipHierarchy?: boolean;
  signal?: AbortSignal;
  /** Replaces the bridge, for callers that count or fake calls. */
  run?: (sql: string, params?: Params) => Promise<QueryResult>;
  nowMs?: number;
}

function abortCheck(signal?: AbortSignal) {
  if (signal?.aborted) {
    const e = new Error(QUERY_ABORTED);
    e.name = 'AbortError';
    throw e;
  }
}

function policyCheck(sql: string) {
  const refusal = scanReadOnlySql(sql);
  if (refusal) throw new Error(refusal);
}

const set = (v: unknown): v is string | number => (typeof v === 'string' && v !== '') || typeof v === 'number';
const qual = (r: Relation) => r.alias ?? r.name;
const tok = (v: unknown) => `'${encodeToken(String(v))}'`;

interface Narrowed {
  sql: string;
  notApplied?: string;
}

const FILTER_LABELS: Record<string, string> = {
  agent_source: 'Agent', project_name: 'Project', org_name: 'Organisation', team_name: 'Team', user_email: 'User',
};

/** The hierarchy conditions for `relations`, in the order they are added. */
export function hierarchyConditions(relations: Relation[], f: Filters): string[] {
  return narrowing(relations, f).conds;
}

/** The conditions, and the labels of the filters that are set but found no relation to narrow. */
function narrowing(relations: Relation[], f: Filters): { conds: string[]; missed: string[] } {
  const out: string[] = [];
  const missed: string[] = [];
  const inSet = (s: Set<string>) => relations.filter((r) => s.has(r.name));
  const sessionsOr = (rs: Relation[]) => rs.find((r) => r.name === 'claude_sessions') ?? rs[0];
  if (set(f.agent_source)) {
    const m = inSet(AGENT_SOURCE_TABLES);
    if (m.length) out.push(`${relations.length > 1 ? `${qual(sessionsOr(m))}.` : ''}agent_source = ${tok(f.agent_source)}`);
    else missed.push(FILTER_LABELS.agent_source);
  }
  if (set(f.project_name)) {
    const m = inSet(PROJECT_PATH_TABLES);
    if (m.length) out.push(`regexp_extract(${qual(m[0])}.project_path, '[^/\\\\]+$') = ${tok(f.project_name)}`);
    else missed.push(FILTER_LABELS.project_name);
  }
  const org = set(f.org_name);
  const team = set(f.team_name);
  if (!org && !team && !set(f.user_email)) return { conds: out, missed };
  const before = out.length;
  const done = () => {
    if (out.length === before) missed.push(FILTER_LABELS[set(f.user_email) ? 'user_email' : org ? 'org_name' : 'team_name']);
    return { conds: out, missed };
  };
  const byEmail = inSet(USER_EMAIL_TABLES)[0];
  const byId = inSet(USER_ID_TABLES)[0];
  const userRel = byEmail ? { r: byEmail, col: 'user_email' } : byId ? { r: byId, col: 'user_id' } : null;
  if (set(f.user_email)) {
    if (userRel) out.push(`${qual(userRel.r)}.${userRel.col} = ${tok(f.user_email)}`);
    return done();
  }
  const directory = (cond: string) =>
    userRel && out.push(`${qual(userRel.r)}.${userRel.col} IN (SELECT user_email FROM user_directory WHERE ${cond})`);
  if (!org) {
    const m = inSet(TEAM_NAME_TABLES);
    if (m.length) out.push(`${qual(sessionsOr(m))}.team_name = ${tok(f.team_name)}`);
    else directory(`team_name = ${tok(f.team_name)}`);
    return done();
  }
  directory(`org_name = ${tok(f.org_name)}${team ? ` AND team_name = ${tok(f.team_name)}` : ''}`);
  return done();
}

/**
 * The mark of a query whose agents' data some set filter cannot narrow: its outer FROM holds no
 * relation with the filter's column, so the figures it shows are not the filter's.
 */
function unnarrowed(missed: string[], read: string[]): string | undefined {
  const data = read.filter(holdsAgentData);
  if (!missed.length || !data.length) return undefined;
  const who = missed.length === 1 ? `${missed[0]} filter does` : `${missed.join(' and ')} filters do`;
  const what = data.length <= 2 ? data.join(' and ') : `${data.slice(0, 2).join(', ')} and ${data.length - 2} more`;
  return `${who} not narrow ${what}`;
}

// Components run the same texts under the same filters on every refresh.
const narrowed = new Map<string, Narrowed>();
const NARROWED_KEPT = 500;

async function narrow(sql: string, f: Filters): Promise<Narrowed> {
  const key = `${HIERARCHY_KEYS.map((k) => String(f[k] ?? '')).join('\u0000')}\u0000${sql}`;
  const hit = narrowed.get(key);
  if (hit) return hit;
  const out = await narrowUncached(sql, f);
  // Results without the parser are not kept: the next run may have it.
  if (out.notApplied !== PARSER_NOT_LOADED) {
    if (narrowed.size >= NARROWED_KEPT) narrowed.delete(narrowed.keys().next().value!);
    narrowed.set(key, out);
  }
  return out;
}

const HIERARCHY_KEYS = ['org_name', 'team_name', 'user_email', 'project_name', 'agent_source'];

async function narrowUncached(sql: string, f: Filters): Promise<Narrowed> {
  const keys = ['org_name', 'team_name', 'user_email', 'project_name', 'agent_source'];
  if (!keys.some((k) => set(f[k]))) return { sql };
  // agent_source alone never waits for the parser; the others do.
  let parser = sqlParserIfLoaded();
  const onlyAgent = !keys.slice(0, 4).some((k) => set(f[k]));
  if (!parser && !onlyAgent) parser = await loadSqlParser().catch(() => null);
  if (!parser) return { sql, notApplied: PARSER_NOT_LOADED };
  const stmt = parseFirstStatement(parser, sql);
  if (!stmt) return { sql, notApplied: PARSE_QUERY_FAILED };
  const { conds, missed } = narrowing(relationsOfStatement(stmt), f);
  const mark = unnarrowed(missed, tablesReadBy(stmt));
  if (!conds.length) return mark ? { sql, notApplied: mark } : { sql };
  // All conditions in one splice; one by one only when that fails, so a failing condition
  // leaves the others in place.
  const all = injectAll(parser, sql, stmt, conds);
  if (all.ok) return mark ? { sql: all.sql, notApplied: mark } : { sql: all.sql };
  let out = sql;
  let notApplied: string | undefined;
  for (const c of conds) {
    const r = injectWith(parser, out, c);
    if (r.ok) out = r.sql;
    else notApplied ??= r.error;
  }
  return { sql: out, notApplied: notApplied ?? mark };
}

export const stripCatalog = (sql: string) =>
  sql.replaceAll('{catalog}.main.', '').replace(/\b[A-Za-z_][A-Za-z0-9_]*\.main\./g, '');

export async function routeQuery(sql: string, filters: Filters, opts: RouteOptions = {}): Promise<RoutedResult> {
  const { signal } = opts;
  abortCheck(signal);
  policyCheck(sql);
  const narrowed = opts.skipHierarchy ? { sql } : await narrow(sql, filters);
  abortCheck(signal);
  policyCheck(narrowed.sql);
  const { sql: text, params } = tokensToParams(stripCatalog(narrowed.sql));
  abortCheck(signal);
  const run = opts.run ?? bridgeQuery;
  const raw = await (params.length ? run(text, params) : run(text));
  abortCheck(signal);
  const result = formatChartTimestamps(
    { columns: raw.columns ?? [], rows: rowsToObjects(raw.columns ?? [], raw.rows ?? []) },
    filters,
    opts.nowMs,
  );
  return narrowed.notApplied ? { ...result, filterNotApplied: narrowed.notApplied } : result;
}
