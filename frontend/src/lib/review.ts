export interface Review {
  summary: string;
  findings?: { severity?: string; title?: string; metric?: string; detail?: string }[];
  actions?: { title?: string; effort?: string; expected_impact?: string; rationale?: string; priority?: number }[];
}

function candidate(text: string): string | null {
  const t = text.trim();
  const fenced = /```json\s*([\s\S]*?)```/i.exec(t);
  if (fenced) return fenced[1].trim();
  const a = t.indexOf('{');
  const b = t.lastIndexOf('}');
  return a >= 0 && b > a ? t.slice(a, b + 1) : null;
}

/** A reply's joined text blocks as a structured review, or null. */
export function parseReview(text: string): Review | null {
  const c = candidate(text);
  if (!c) return null;
  let v: any;
  try {
    v = JSON.parse(c);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v) || typeof v.summary !== 'string') return null;
  if (!Array.isArray(v.findings) && !Array.isArray(v.actions)) return null;
  return v as Review;
}

/** The streamed text so far looks like the start of a review. */
export const looksLikeReview = (text: string) => /^(```|\{)/.test(text.trim());
