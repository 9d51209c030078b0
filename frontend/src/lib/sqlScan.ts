// Lexical walk over SQL text that steps over quoted text, dollar-quoted text and comments the
// same way the desktop's read-only policy does, so both sides agree on what counts as code.

export type SpanKind = 'quoted' | 'dollar' | 'line_comment' | 'block_comment';

export interface Span {
  kind: SpanKind;
  /** Exclusive end, or -1 when the span does not end. */
  end: number;
}

export const isWordStart = (c: string) => (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c === '_';
export const isWordChar = (c: string) => isWordStart(c) || (c >= '0' && c <= '9');
export const isBlank = (c: string) => c === '\t' || c === '\n' || c === '\f' || c === '\r' || c === ' ';

export function dollarQuoteTag(s: string, i: number): string | null {
  if (s[i] !== '$') return null;
  if (s[i + 1] === '$') return '$$';
  const close = s.indexOf('$', i + 1);
  if (close < 0) return null;
  const name = s.slice(i + 1, close);
  if (!name || !isWordStart(name[0])) return null;
  for (const c of name) if (!isWordChar(c)) return null;
  return `$${name}$`;
}

function quotedEnd(s: string, i: number): number {
  const q = s[i];
  let j = i + 1;
  while (j < s.length) {
    if (s[j] === q) {
      if (s[j + 1] === q) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    j++;
  }
  return -1;
}

export function spanAt(s: string, i: number): Span | null {
  const c = s[i];
  if (c === "'" || c === '"') return { kind: 'quoted', end: quotedEnd(s, i) };
  if (c === '$') {
    const tag = dollarQuoteTag(s, i);
    if (!tag) return null;
    const close = s.indexOf(tag, i + tag.length);
    return { kind: 'dollar', end: close < 0 ? -1 : close + tag.length };
  }
  if (c === '-' && s[i + 1] === '-') {
    const nl = s.indexOf('\n', i + 2);
    return { kind: 'line_comment', end: nl < 0 ? s.length : nl };
  }
  if (c === '/' && s[i + 1] === '*') {
    const close = s.indexOf('*/', i + 2);
    return { kind: 'block_comment', end: close < 0 ? -1 : close + 2 };
  }
  return null;
}

export interface Word {
  text: string;
  start: number;
  end: number;
  depth: number;
}

/** Words outside quotes and comments with their bracket depth; unterminated spans end the walk. */
export function codeWords(s: string): Word[] {
  const words: Word[] = [];
  let depth = 0;
  let i = 0;
  while (i < s.length) {
    const span = spanAt(s, i);
    if (span) {
      if (span.end < 0) break;
      i = span.end;
      continue;
    }
    const c = s[i];
    if (c === '(' || c === '[' || c === '{') depth++;
    else if (c === ')' || c === ']' || c === '}') depth--;
    if (isWordStart(c)) {
      let j = i;
      while (j < s.length && isWordChar(s[j])) j++;
      words.push({ text: s.slice(i, j).toLowerCase(), start: i, end: j, depth });
      i = j;
      continue;
    }
    i++;
  }
  return words;
}
