// What a click on a widget item does, from the widget's `on_click`.
import { useApp } from '../store/store';
import type { Row } from './chartTime';

/** Runs the action, or each action of a list in order (a filter set, then a page opened). */
export function runClickAction(action: unknown, row: Row | null | undefined, name: string): boolean {
  if (Array.isArray(action)) return action.map((a) => runClickAction(a, row, name)).some(Boolean);
  if (!action || typeof action !== 'object') return false;
  const a = action as Record<string, any>;
  const app = useApp.getState();
  if (a.type === 'set_filter' && a.set_filters && typeof a.set_filters === 'object') {
    for (const [key, tpl] of Object.entries(a.set_filters)) {
      if (typeof tpl === 'string') app.setFilter(key, tpl.replaceAll('{name}', name));
    }
    return true;
  }
  if (a.type === 'set_filter' && typeof a.key === 'string' && typeof a.value_field === 'string') {
    const v = row && typeof row === 'object' ? row[a.value_field] : undefined;
    app.setFilter(a.key, v === undefined ? null : v);
    return true;
  }
  if (a.type === 'switch_view' && typeof a.view_id === 'string') {
    app.setActiveView(a.view_id);
    return true;
  }
  return false;
}
