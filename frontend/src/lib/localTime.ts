const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function localTimeText(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

const UTC_TEXT = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:\.\d+)?Z$/;
const ZONED_TEXT = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}(?::?\d{2})?)$/;

/** The bridge writes UTC times as "YYYY-MM-DD HH:MM:SSZ"; those are shown in local time. */
export function utcTextToLocal(v: unknown): unknown {
  if (typeof v !== 'string' || !UTC_TEXT.test(v)) return v;
  return localTimeText(new Date(v.replace(' ', 'T')));
}

/** Any time text with a zone in local time; other texts unchanged. */
export function zonedTextToLocal(v: string): string {
  if (!ZONED_TEXT.test(v)) return v;
  let iso = v.replace(' ', 'T');
  iso = iso.replace(/([+-]\d{2})$/, '$1:00').replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? v : localTimeText(d);
}

/** A time text without a zone counts as UTC. */
export function parseTimeUtc(v: string): number {
  let iso = v.trim().replace(' ', 'T');
  if (!/(Z|[+-]\d{2}(:?\d{2})?)$/.test(iso) && iso.includes('T')) iso += 'Z';
  else if (!iso.includes('T')) iso += 'T00:00:00Z';
  iso = iso.replace(/([+-]\d{2})$/, '$1:00');
  return new Date(iso).getTime();
}
