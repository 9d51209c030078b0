import { afterEach, describe, expect, it, vi } from 'vitest';
import { clampZoom, storedSplit, storedZoom } from '../../src/lib/settings';
import { hasConsent } from '../../src/lib/streak';

function stubStorage(values: Record<string, string> | 'refused') {
  const getItem = (k: string) => {
    if (values === 'refused') throw new Error('SecurityError');
    return Object.hasOwn(values, k) ? values[k] : null;
  };
  vi.stubGlobal('window', { localStorage: { getItem, setItem: getItem } });
}
afterEach(() => vi.unstubAllGlobals());

describe('stored settings', () => {
  it.each([
    ['7', 1], ['x', 1], ['', 1], ['0.4', 1], ['2.5', 2.5], ['0.5', 0.5], ['Infinity', 1],
  ])('zoom %j gives %j', (raw, want) => {
    stubStorage({ 'qmi:webview_zoom': raw });
    expect(storedZoom()).toBe(want);
  });
  it.each([['0.1', 0.2], ['0.9', 0.8], ['0.5', 0.5], ['nope', 0.6]])('split %j gives %j', (raw, want) => {
    stubStorage({ 'sql-explorer-split': raw });
    expect(storedSplit()).toBe(want);
  });
  it('refused storage gives the defaults and no consent', () => {
    stubStorage('refused');
    expect([storedZoom(), storedSplit(), hasConsent()]).toEqual([1, 0.6, false]);
  });
  it('rounds and clamps a set zoom', () => {
    expect([clampZoom(2.95 + 0.1), clampZoom(0.1), clampZoom(1.234)]).toEqual([3, 0.5, 1.23]);
  });
});
