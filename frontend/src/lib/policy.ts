// The read-only policy's keyword scan, the same words and messages as the desktop's.
import { isBlank, isWordChar, isWordStart, spanAt } from './sqlScan';

const FORBIDDEN = new Set([
  'set', 'call', 'copy', 'drop', 'load', 'alter', 'merge', 'attach', 'create', 'delete',
  'detach', 'export', 'import', 'insert', 'pragma', 'update', 'vacuum', 'install', 'truncate',
]);

/** null when admitted, else the refusal text. */
export function scanReadOnlySql(s: string): string | null {
  const words: string[] = [];
  let ended = false;
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (isBlank(c)) {
      i++;
      continue;
    }
    const span = spanAt(s, i);
    if (span) {
      if (span.end < 0) {
        if (span.kind === 'quoted') return 'Unterminated string literal.';
        if (span.kind === 'dollar') return 'Unterminated dollar-quoted string.';
        return 'Unterminated block comment.';
      }
      i = span.end;
      continue;
    }
    if (c === ';') {
      ended = true;
      i++;
      continue;
    }
    if (ended) return 'Only one SQL statement is allowed.';
    if (isWordStart(c)) {
      let j = i;
      while (j < s.length && isWordChar(s[j])) j++;
      words.push(s.slice(i, j).toLowerCase());
      i = j;
      continue;
    }
    i++;
  }
  if (!words.length) return 'Query is empty.';
  if (words[0] !== 'select' && words[0] !== 'with') return 'Only read-only SELECT/WITH queries are allowed.';
  for (const w of words) if (FORBIDDEN.has(w)) return `Forbidden SQL statement: ${w.toUpperCase()}.`;
  return null;
}
