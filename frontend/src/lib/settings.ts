// Local-storage settings; refused or broken storage gives the defaults.
export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
export function writeStorage(key: string, value: string) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage refused: the setting lasts for this page only.
  }
}

export const ZOOM_KEY = 'qmi:webview_zoom';
export function clampZoom(z: number) {
  return Math.round(Math.min(3, Math.max(0.5, z)) * 100) / 100;
}
export function storedZoom(): number {
  const raw = readStorage(ZOOM_KEY);
  const z = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(z) && z >= 0.5 && z <= 3 ? z : 1;
}

export const SPLIT_KEY = 'sql-explorer-split';
export function storedSplit(): number {
  const raw = readStorage(SPLIT_KEY);
  const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(v) ? Math.min(0.8, Math.max(0.2, v)) : 0.6;
}
