import { resultText } from './resultText';
import type { Row } from './chartTime';
import type { Filters } from './expandTemplate';
import { useApp, type CacheEntry, type ViewDoc } from '../store/store';
import { provenanceOf } from './provenance';
import { queueChatMessage } from './chatQueue';

export const REVIEW_SCHEMA = `{
  "summary": string,
  "findings": [{ "severity": "high" | "medium" | "low", "metric"?: string, "title": string, "detail": string }],
  "actions": [{ "priority": number, "title": string, "rationale": string, "effort": "low" | "medium" | "high", "expected_impact": string }]
}`;

const INSTRUCTIONS = [
  'You are reviewing a dashboard page. Respond with a JSON object matching the schema below — no prose before or after, no code fences. Be concise. Prioritise actions by likely impact ÷ effort. If the page looks healthy, say so in `summary` and return an empty `actions` array.',
  '',
  'Data interpretation rules:',
  '- Values are current from the local database, and each widget carries its provenance: measured values are raw facts; estimated values are the application\'s pricing math, close approximations and not invoices; derived values are the application\'s own scores and heuristics, signals to investigate and never ground truth.',
  '- Zero or empty values are genuine state, not ingestion lag or a sync problem.',
  '- Zero new sessions in a time range means that no agent session was started then.',
  '- When every metric is zero or empty, the summary is that there was no activity in this time range and there are no actions; do not invent findings.',
  '- Only suggest actions grounded in non-zero visible data.',
  '',
  'Schema:',
  REVIEW_SCHEMA,
];

const DEFAULT_FOCUS =
  'Give a concise review of this dashboard. Highlight anything that looks out of line and suggest concrete next steps where they matter.';

export interface SummaryComponent {
  id: string;
  title?: string;
  description?: string;
  query?: string;
  provenance: string | null;
  rows: Row[] | null;
  drill?: { level: number; values: string[]; rows: Row[]; query: string };
}

export function filterLines(filters: Filters): string[] {
  const lines = Object.entries(filters)
    .filter(([, v]) => v !== null && v !== undefined && v !== '')
    .map(([k, v]) => `  ${k} = ${typeof v === 'object' ? JSON.stringify(v) : String(v)}`);
  return lines.length ? lines : ['  (none)'];
}

export function composeSummaryPrompt(doc: ViewDoc, filters: Filters, comps: SummaryComponent[]): string {
  const out = [...INSTRUCTIONS, '', `Focus for this page: ${typeof doc.analysis_prompt === 'string' && doc.analysis_prompt ? doc.analysis_prompt : DEFAULT_FOCUS}`];
  out.push('', `Page: ${String(doc.title ?? doc.id ?? '')}`);
  if (doc.description) out.push(String(doc.description));
  out.push('', 'Active filters:', ...filterLines(filters), '');
  for (const c of comps) {
    out.push(`## ${c.title || c.id} (${c.id})${c.provenance ? ` [${c.provenance}]` : ''}`);
    if (c.description) out.push(`_${c.description}_`);
    if (c.query) out.push(`SQL: ${c.query}`);
    out.push('Result:', c.rows ? resultText(c.rows) : '(data not loaded yet — query had not resolved when Summarize was clicked)');
    if (c.drill) {
      const label = c.drill.values.length ? c.drill.values.join(' → ') : `level ${c.drill.level}`;
      out.push('', `Current drill-down (${label}):`, `SQL: ${c.drill.query}`, 'Result:', resultText(c.drill.rows));
    }
    out.push('');
  }
  return out.join('\n');
}

function deepestDrill(cache: Record<string, CacheEntry>, key: string): SummaryComponent['drill'] {
  let best: SummaryComponent['drill'];
  for (const [k, e] of Object.entries(cache)) {
    const m = k.startsWith(`${key}:drill:`) ? /^:drill:(\d+):(.*)$/.exec(k.slice(key.length)) : null;
    if (!m) continue;
    const level = Number(m[1]);
    if (!best || level > best.level) best = { level, values: m[2] ? m[2].split('>') : [], rows: e.rows, query: e.query };
  }
  return best;
}

export function summarizePage(viewId: string) {
  const s = useApp.getState();
  const doc = s.config.views[viewId];
  if (!doc) return;
  const comps: SummaryComponent[] = [];
  for (const [id, def] of Object.entries<any>(doc.components ?? {})) {
    if (def?.data?.source !== 'pgwire') continue;
    const key = `${viewId}:${id}`;
    const entry = s.cache[key];
    // A hidden tab's or a closed panel's widget that never ran has nothing to tell.
    if (!entry && !s.shown[key] && !s.failed[key]) continue;
    comps.push({
      id,
      title: def.props?.title ?? def.title,
      description: def.description,
      query: s.registered[key] ?? def.data?.query,
      provenance: provenanceOf(def),
      rows: entry ? entry.rows : null,
      drill: deepestDrill(s.cache, key),
    });
  }
  if (!comps.length) return;
  queueChatMessage(composeSummaryPrompt(doc, s.ui.filters, comps), `Summarize ${String(doc.title ?? viewId)}`);
}
