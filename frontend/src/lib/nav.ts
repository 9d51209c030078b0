// Navigation: the built-in spaces, reconciling a stored navigation with them, and saving
// changes 250 ms after the last one.
import { saveNavConfigRemote } from '../bridge/commands';
import type { Nav } from '../store/store';

export interface Tab { view_id: string; label: string; visible?: boolean; default?: boolean }
export interface Space { id: string; label: string; icon?: string; tabs: Tab[]; requires?: string }

const t = (view_id: string, label: string, extra: Partial<Tab> = {}): Tab => ({ view_id, label, visible: true, ...extra });
export const BUILTIN_SPACES: Space[] = [
  {
    id: 'my-work', label: 'My Work', icon: 'user',
    tabs: [
      t('overview-dashboard', 'Overview', { default: true }), t('session-explorer', 'Sessions'), t('cost-analytics', 'Costs'),
      t('optimization-dashboard', 'Optimizations'), t('performance-view', 'Performance'), t('tools-and-skills', 'Tools & Skills'),
      t('maturity-dashboard', 'Maturity'),
    ],
  },
  { id: 'live', label: 'Live', icon: 'activity', tabs: [t('live-dashboard', 'Live')] },
  { id: 'data-health', label: 'Data Health', icon: 'stethoscope', tabs: [t('data-health', 'Data Health')] },
];

const clone = <T,>(v: T): T => structuredClone(v);

/** The stored navigation merged with the built-in spaces, and whether anything changed. */
export function reconcileNav(stored: Nav): { nav: Nav; changed: boolean } {
  const nav: Nav = clone(stored);
  let spaces: Space[] = Array.isArray(nav.spaces) ? (nav.spaces as Space[]) : [];
  let pinned: string[] = Array.isArray(nav.pinned) ? [...(nav.pinned as string[])] : [];
  if (!spaces.length) {
    spaces = BUILTIN_SPACES.map((s) => ({ ...clone(s), tabs: [] }));
    for (const tab of nav.tabs ?? []) {
      const home = BUILTIN_SPACES.findIndex((s) => s.tabs.some((x) => x.view_id === tab.view_id));
      if (home >= 0) spaces[home].tabs.push(tab);
      else if (!pinned.includes(tab.view_id)) pinned.push(tab.view_id);
    }
  }
  for (const b of BUILTIN_SPACES) {
    let s = spaces.find((x) => x.id === b.id);
    if (!s) {
      s = { ...clone(b), tabs: [] };
      spaces.push(s);
    }
    for (const bt of b.tabs) if (!spaces.some((x) => x.tabs.some((y) => y.view_id === bt.view_id))) s.tabs.push(clone(bt));
  }
  const inSpace = new Set(spaces.flatMap((s) => s.tabs.map((x) => x.view_id)));
  pinned = pinned.filter((p) => !inSpace.has(p));
  const next: Nav = { ...nav, spaces, tabs: spaces.flatMap((s) => s.tabs) };
  if (pinned.length || Array.isArray(nav.pinned)) next.pinned = pinned;
  return { nav: next, changed: JSON.stringify(next) !== JSON.stringify(stored) };
}

export const spacesUsed = (nav: Nav) => Array.isArray(nav.spaces) && (nav.spaces as Space[]).length > 0 && nav.classic_tabs !== true;
export const inAnySpace = (nav: Nav, id: string) => ((nav.spaces as Space[] | undefined) ?? []).some((s) => s.tabs.some((x) => x.view_id === id));

let pending: Nav | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
// Saves go one after another: a later navigation never lands before an earlier one.
let saving: Promise<void> = Promise.resolve();

/** Sends a pending save now; resolves once every save sent so far is done. */
export function flushNavSave(): Promise<void> {
  if (timer) clearTimeout(timer);
  timer = null;
  const nav = pending;
  pending = null;
  if (nav) saving = saving.then(() => saveNavConfigRemote(nav).then(() => {}, () => {}));
  return saving;
}

/** Saves 250 ms after the last change, or at once. */
export function saveNav(nav: Nav, now = false) {
  pending = nav;
  if (now) {
    flushNavSave();
    return;
  }
  if (timer) clearTimeout(timer);
  timer = setTimeout(flushNavSave, 250);
}

/** Detail sections the user folded on one page, kept in the navigation under `collapsed_sections`. */
export function collapsedSections(nav: Nav, viewId: string): string[] {
  const all = nav.collapsed_sections;
  const mine = all && typeof all === 'object' && !Array.isArray(all) ? (all as Record<string, unknown>)[viewId] : null;
  return Array.isArray(mine) ? mine.filter((s): s is string => typeof s === 'string') : [];
}

export function toggleSection(nav: Nav, viewId: string, section: string): Nav {
  const all = nav.collapsed_sections && typeof nav.collapsed_sections === 'object' && !Array.isArray(nav.collapsed_sections)
    ? (nav.collapsed_sections as Record<string, unknown>)
    : {};
  const mine = collapsedSections(nav, viewId);
  const now = mine.includes(section) ? mine.filter((s) => s !== section) : [...mine, section];
  const rest = { ...all };
  if (now.length) rest[viewId] = now;
  else delete rest[viewId];
  return { ...nav, collapsed_sections: rest };
}
