// What a chart option is made of, apart from its data: the keys of every object, the length of
// every list and every name and id (charts match their parts by them). Two options of the same
// shape differ only in values that a merge overwrites and data lists that it replaces, so
// merging the second into the first draws what setting it anew would. That holds for the series
// kinds below, colours handed out per slice or cell included; a treemap, say, keeps parts of the
// nodes it drew before. Options with other series get the shape null: they are always set anew.
const DATA_KEYS = new Set(['data', 'source']);
const MERGED_AS_SET = new Set(['line', 'bar', 'scatter', 'pie', 'gauge', 'radar', 'heatmap']);

function mergesAsSet(option: Record<string, any>): boolean {
  const series = Array.isArray(option.series) ? option.series : option.series ? [option.series] : [];
  return series.every((s: any) => MERGED_AS_SET.has(s?.type));
}

export function optionShape(option: Record<string, any>): string | null {
  if (!mergesAsSet(option)) return null;
  const out: string[] = [];
  const walk = (v: unknown, key: string) => {
    if (Array.isArray(v)) {
      if (DATA_KEYS.has(key)) {
        out.push('#');
        return;
      }
      out.push(`[${v.length}`);
      for (const x of v) walk(x, '');
      out.push(']');
    } else if (v && typeof v === 'object') {
      out.push('{');
      for (const k of Object.keys(v).sort()) {
        out.push(JSON.stringify(k));
        walk((v as Record<string, unknown>)[k], k);
      }
      out.push('}');
    } else if (key === 'name' || key === 'id') {
      out.push(`=${JSON.stringify(v ?? null)}`);
    } else {
      out.push(typeof v === 'function' ? 'f' : v === undefined ? 'u' : v === null ? 'n' : '.');
    }
  };
  walk(option, '');
  return out.join(',');
}

const fnIds = new WeakMap<object, number>();
let nextFn = 0;

/** The whole of an option, its data and values included; functions by identity. */
export function optionText(option: Record<string, any>): string {
  return JSON.stringify(option, (_, v) => {
    if (typeof v !== 'function') return v === undefined ? null : v;
    let id = fnIds.get(v);
    if (id === undefined) fnIds.set(v, (id = nextFn++));
    return `\u0000f${id}`;
  });
}
