import type { ViewDoc } from '../store/store';

export interface Selected {
  key: string;
  id: string;
  def: Record<string, any>;
  query: string | null;
}

export function selectedTitle(s: Selected): string {
  return String(s.def?.props?.title ?? s.def?.title ?? s.id);
}

/** The text sent for a question: with a selected component, its selection line and SQL first. */
export function composeQuestion(text: string, sel: Selected | null): string {
  if (!sel) return text;
  const line = `[Selected: "${selectedTitle(sel)}" (${String(sel.def?.type ?? 'component')})]`;
  return sel.query ? `${line}\nSQL: ${sel.query}\n\n${text}` : `${line}\n\n${text}`;
}

/** A prefilled text's selection and SQL lines are not shown in the conversation. */
export function stripSelectionPrefix(text: string): { shown: string; prefixed: boolean } {
  if (!text.startsWith('[Selected:')) return { shown: text, prefixed: false };
  const lines = text.split('\n');
  lines.shift();
  if (lines[0]?.startsWith('SQL:')) lines.shift();
  while (lines[0] === '') lines.shift();
  return { shown: lines.join('\n'), prefixed: true };
}

export function activeViewWithSelection(doc: ViewDoc | undefined, sel: Selected | null): unknown {
  if (!doc) return null;
  return sel ? { ...doc, _selectedComponent: { id: sel.id, ...sel.def } } : doc;
}

/** Template of a component, else (absent or "SELECT 1") its registered run-time query. */
export function componentQuery(def: Record<string, any> | undefined, registered: string | undefined): string | null {
  const q = def?.data?.query;
  if (typeof q === 'string' && q.trim() && q.trim() !== 'SELECT 1') return q;
  return registered ?? null;
}
