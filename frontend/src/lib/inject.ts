// Adds a condition to the outer WHERE of a SELECT. The parser cannot generate SQL from a changed
// tree, so the condition is spliced into its normalised text at bracket depth 0 and the result
// parsed again.
import { codeWords } from './sqlScan';
import { loadSqlParser, sqlParserIfLoaded } from './sqlParser';

type ParserModule = NonNullable<ReturnType<typeof sqlParserIfLoaded>>;

export const PARSE_QUERY_FAILED = 'SQL parser failed to parse query.';
export const PARSE_CONDITION_FAILED = 'SQL parser failed to parse filter condition.';
export const GENERATE_FAILED = 'SQL parser failed to generate query.';

export interface Relation {
  name: string;
  alias: string | null;
}

export type InjectResult = { ok: true; sql: string } | { ok: false; error: string };

// Words that end a WHERE expression (or, without one, the FROM clause) of the outer SELECT.
const CLAUSE_AFTER_WHERE = new Set([
  'group', 'having', 'window', 'qualify', 'order', 'limit', 'offset', 'fetch', 'union', 'except', 'intersect',
]);

type AnyNode = Record<string, any>;

function outerSelect(stmt: AnyNode | undefined): AnyNode | null {
  return stmt?.Query?.body?.Select ?? null;
}

function tableRelation(rel: AnyNode | undefined): Relation | null {
  const t = rel?.Table;
  if (!t) return null;
  const parts: AnyNode[] = t.name ?? [];
  const last = parts[parts.length - 1];
  const name = last?.Identifier?.value ?? last?.value;
  if (typeof name !== 'string') return null;
  const alias = t.alias?.name?.value;
  return { name: name.toLowerCase(), alias: typeof alias === 'string' ? alias : null };
}

function relationsOf(select: AnyNode): Relation[] {
  const out: Relation[] = [];
  for (const f of select.from ?? []) {
    const r = tableRelation(f.relation);
    if (r) out.push(r);
    for (const j of f.joins ?? []) {
      const jr = tableRelation(j.relation);
      if (jr) out.push(jr);
    }
  }
  return out;
}

export function parseFirstStatement(p: ParserModule, sql: string): AnyNode | null {
  return parseFirst(p, sql);
}

/**
 * Every table the statement reads, at any depth (subqueries, CTE bodies, set operations), less
 * the names its CTEs define; lower-cased, each once.
 */
export function tablesReadBy(stmt: AnyNode): string[] {
  const read = new Set<string>();
  const ctes = new Set<string>();
  const walk = (n: unknown) => {
    if (Array.isArray(n)) return n.forEach(walk);
    if (!n || typeof n !== 'object') return;
    const node = n as AnyNode;
    for (const c of node.cte_tables ?? []) {
      const name = c?.alias?.name?.value;
      if (typeof name === 'string') ctes.add(name.toLowerCase());
    }
    const r = node.Table ? tableRelation(node) : null;
    if (r) read.add(r.name);
    Object.values(node).forEach(walk);
  };
  walk(stmt);
  return [...read].filter((t) => !ctes.has(t));
}

export function relationsOfStatement(stmt: AnyNode): Relation[] {
  const select = outerSelect(stmt);
  return select ? relationsOf(select) : [];
}

function validates(p: ParserModule, sql: string): boolean {
  try {
    p.validate(sql, 'duckdb');
    return true;
  } catch {
    return false;
  }
}

function parseFirst(p: ParserModule, sql: string): AnyNode | null {
  try {
    // The JSON text form crosses from WebAssembly faster than the object form.
    const stmts = JSON.parse(p.Parser.parseToJson(sql, 'duckdb')) as AnyNode[];
    return stmts[0] ?? null;
  } catch {
    return null;
  }
}

export function outerFromRelationsWith(p: ParserModule, sql: string): Relation[] {
  const select = outerSelect(parseFirst(p, sql) ?? undefined);
  return select ? relationsOf(select) : [];
}

/** Relations of the outer FROM and its joins; empty without the parser or on a parse failure. */
export function outerFromRelations(sql: string): Relation[] {
  const p = sqlParserIfLoaded();
  return p ? outerFromRelationsWith(p, sql) : [];
}

// Position of the first depth-0 word in `names` at or after `from`, else the text's end (less a
// trailing ";").
function clauseEnd(sql: string, from: number): number {
  for (const w of codeWords(sql)) if (w.start >= from && w.depth === 0 && CLAUSE_AFTER_WHERE.has(w.text)) return w.start;
  return sql.replace(/[\s;]+$/, '').length;
}

// The condition added last stands leftmost, as if each had been injected in turn.
const nest = (conds: string[], where: string | null) =>
  conds.reduce((inner, c) => (inner === null ? c : `${c} AND (${inner})`), where)!;

function splice(sql: string, hasWhere: boolean, conds: string[]): string | null {
  const words = codeWords(sql).filter((w) => w.depth === 0);
  const select = words.find((w) => w.text === 'select');
  if (!select) return null;
  if (hasWhere) {
    const where = words.find((w) => w.text === 'where' && w.start > select.start);
    if (!where) return null;
    const end = clauseEnd(sql, where.end);
    const expr = sql.slice(where.end, end).trim();
    return `${sql.slice(0, where.end)} ${nest(conds, expr)} ${sql.slice(end)}`.trimEnd();
  }
  const from = words.find((w) => w.text === 'from' && w.start > select.start);
  const end = clauseEnd(sql, from ? from.end : select.end);
  return `${sql.slice(0, end).trimEnd()} WHERE ${nest(conds, null)} ${sql.slice(end)}`.trimEnd();
}

export function injectWith(p: ParserModule, query: string, condition: string): InjectResult {
  const stmt = parseFirst(p, query);
  if (!stmt) return { ok: false, error: PARSE_QUERY_FAILED };
  return injectAll(p, query, stmt, [condition]);
}

/** Injects `conds` in order into the parsed `query`, all or nothing. */
export function injectAll(p: ParserModule, query: string, stmt: AnyNode, conds: string[]): InjectResult {
  for (const c of conds) if (!validates(p, `SELECT 1 WHERE ${c}`)) return { ok: false, error: PARSE_CONDITION_FAILED };
  let normalised: string;
  try {
    normalised = p.format(query, 'duckdb');
  } catch {
    return { ok: false, error: GENERATE_FAILED };
  }
  const select = outerSelect(stmt);
  if (!select) return { ok: true, sql: normalised };
  const hasWhere = select.selection !== null && select.selection !== undefined;
  const spliced = splice(normalised, hasWhere, conds);
  if (spliced === null) return { ok: false, error: GENERATE_FAILED };
  try {
    return { ok: true, sql: p.format(spliced, 'duckdb') };
  } catch {
    return { ok: false, error: GENERATE_FAILED };
  }
}

export async function injectWhereCondition(query: string, condition: string): Promise<InjectResult> {
  return injectWith(await loadSqlParser(), query, condition);
}

/** null when the parser is not loaded yet. */
export function injectWhereConditionSync(query: string, condition: string): InjectResult | null {
  const p = sqlParserIfLoaded();
  return p ? injectWith(p, query, condition) : null;
}
