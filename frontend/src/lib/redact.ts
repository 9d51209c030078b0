// Secrets removed from every text before a goal streak leaves the dashboard, then long texts cut.

export interface RedactionRule {
  name: string;
  re: RegExp;
  replace: string | ((...m: string[]) => string);
}

const R = '[REDACTED]';
export const REDACTION_RULES: RedactionRule[] = [
  { name: 'bearer', re: /\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{12,}/gi, replace: (_m, w) => `${w}${R}` },
  { name: 'auth-header', re: /\b(authorization|x-api-key|cookie)\s*:\s*(?!(?:bearer|basic)\[)[^\s,;]{8,}/gi, replace: (_m, h) => `${h}${R}` },
  { name: 'aws-access-key', re: /\b(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA|ANVA|AIPA)[A-Z0-9]{16}\b/g, replace: R },
  { name: 'gh-token', re: /\bgh[pousr]_[A-Za-z0-9]{20,}|\bgithub_pat_[A-Za-z0-9_]{20,}/g, replace: R },
  { name: 'anthropic-key', re: /\bsk-[A-Za-z0-9_-]{16,}/g, replace: R },
  { name: 'slack-token', re: /\bxox[abposr]-[A-Za-z0-9-]{10,}/g, replace: R },
  { name: 'jwt', re: /\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}/g, replace: R },
  { name: 'private-key', re: /-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$)/g, replace: R },
  { name: 'conn-string', re: /\b[a-z][a-z0-9+.-]*:\/\/[^\s:/@]+:[^\s@/]+@/gi, replace: R },
  {
    name: 'kv-secret',
    re: /\b((?:api_key|api-key|apikey|secret|token|passwd|password|auth)[A-Za-z0-9_]*)(\s*[=:]\s*)(?:"[^\s"&;|]{6,}"?|'[^\s'&;|]{6,}'?|[^\s"'&;|]{6,})/gi,
    replace: (_m, k, sep) => `${k}${sep}${R}`,
  },
];

export const MAX_TEXT = 400;

export function redactText(s: string): string {
  let out = s;
  for (const r of REDACTION_RULES) out = out.replace(r.re, r.replace as any);
  return out;
}

/** Cuts on a code-point boundary so no surrogate half is left at the end. */
export function cutText(s: string): string {
  const points = Array.from(s);
  if (points.length <= MAX_TEXT) return s;
  return `${points.slice(0, MAX_TEXT).join('')}… [truncated: true, original_chars: ${points.length}]`;
}

export function redactValue(v: unknown): unknown {
  if (typeof v === 'string') return cutText(redactText(v));
  if (Array.isArray(v)) return v.map(redactValue);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, redactValue(x)]));
  return v;
}
