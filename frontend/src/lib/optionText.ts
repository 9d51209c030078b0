// A chart option as text, to tell whether a chart already shows it: every value and data item
// counts; functions count by identity, so formatters made once keep an unchanged option's text.
const fnIds = new WeakMap<object, number>();
let nextFn = 0;

export function optionText(option: Record<string, any>): string {
  return JSON.stringify(option, (_, v) => {
    if (typeof v !== 'function') return v === undefined ? null : v;
    let id = fnIds.get(v);
    if (id === undefined) fnIds.set(v, (id = nextFn++));
    return `\u0000f${id}`;
  });
}
