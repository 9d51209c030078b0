import { spanAt } from './sqlScan';

// Filter values travel as opaque tokens inside quoted strings until routing turns each quoted
// string into a positional parameter; no value ever becomes SQL text.

const PREFIX = '__QMIPv1:';
const TOKEN_RE = /__QMIPv1:([A-Za-z0-9_-]*)__/g;

function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function fromBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function encodeToken(value: string): string {
  const b64 = toBase64(new TextEncoder().encode(value));
  return PREFIX + b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '') + '__';
}

export function decodeTokenBody(body: string): string {
  let b64 = body.replace(/-/g, '+').replace(/_/g, '/');
  while (b64.length % 4) b64 += '=';
  return new TextDecoder().decode(fromBase64(b64));
}

export const hasToken = (s: string) => s.includes(PREFIX);

export const decodeTokens = (s: string) => s.replace(TOKEN_RE, (_, body: string) => decodeTokenBody(body));

// Applies `fn` to the content of every single-quoted string without inner quotes that holds a
// token; quoted text is found with the policy's scanner so comments and other quotes are skipped.
function mapTokenStrings(sql: string, fn: (content: string) => string): string {
  let out = '';
  let i = 0;
  let copied = 0;
  while (i < sql.length) {
    const span = spanAt(sql, i);
    if (!span) {
      i++;
      continue;
    }
    const end = span.end < 0 ? sql.length : span.end;
    if (span.kind === 'quoted' && sql[i] === "'" && span.end > 0) {
      const content = sql.slice(i + 1, end - 1);
      if (!content.includes("'") && hasToken(content)) {
        out += sql.slice(copied, i) + fn(content);
        copied = end;
      }
    }
    i = end;
  }
  return out + sql.slice(copied);
}

/** Tokens decoded into quoted literals: the text as the notebook agent and playback read it. */
export const decodeTokensAsLiterals = (sql: string) =>
  mapTokenStrings(sql, (content) => `'${decodeTokens(content).replace(/'/g, "''")}'`);

/** Every single-quoted string (without inner quotes) holding a token becomes $1, $2, …. */
export function tokensToParams(sql: string): { sql: string; params: string[] } {
  if (!hasToken(sql)) return { sql, params: [] };
  const params: string[] = [];
  const out = mapTokenStrings(sql, (content) => {
    params.push(decodeTokens(content));
    return `$${params.length}`;
  });
  return { sql: out, params };
}
