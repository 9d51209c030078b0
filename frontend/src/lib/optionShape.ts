// What a chart option is made of, apart from its data: the keys of every object, the length of
// every list and every name and id (charts match their parts by them). Two options of the same
// shape differ only in values that a merge overwrites and data lists that it replaces, so
// merging the second into the first draws what setting it anew would, except where colours go
// to data items by name: a merge keeps each name's colour, a new option hands them out in order.
// Such options get the shape null: they are always set anew.
const DATA_KEYS = new Set(['data', 'source']);
const SERIES_COLOURED_BY_SERIES = new Set(['line', 'bar', 'scatter']);

function coloursByItem(option: Record<string, any>): boolean {
  const series = Array.isArray(option.series) ? option.series : option.series ? [option.series] : [];
  return !!option.visualMap || series.some((s: any) => !SERIES_COLOURED_BY_SERIES.has(s?.type) || s?.colorBy === 'data');
}

export function optionShape(option: Record<string, any>): string | null {
  if (coloursByItem(option)) return null;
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
