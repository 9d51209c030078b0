import { describe, expect, it } from 'vitest';
import { optionText } from '../../src/lib/optionText';
import { genericOption } from '../../src/ui/components/chartOptions';

describe('option text', () => {
  const rows = (n: number) => [{ name: 'Read', value: n }, { name: 'Bash', value: 3 }];
  const bars = (n: number) => genericOption('DrillDownChart', { horizontal: true, title: 'Top Tools' }, ['name', 'value'], rows(n));
  const pie = (n: number) => genericOption('EChart', { chart: 'pie' }, ['name', 'value'], rows(n));

  it('is the same for the same rows drawn again, formatters included', () => {
    expect(optionText(bars(4))).toBe(optionText(bars(4)));
    expect(optionText(pie(4))).toBe(optionText(pie(4)));
  });

  it('tells apart options that differ in a value, a data item or a function', () => {
    const f = (v: unknown) => String(v);
    const pairs: [Record<string, any>, Record<string, any>][] = [
      [bars(4), bars(5)],
      [pie(4), pie(5)],
      [{ yAxis: { max: 1 } }, { yAxis: { max: 2 } }],
      [{ series: [{ stack: 'total' }] }, { series: [{ stack: undefined }] }],
      [{ axisLabel: { formatter: f } }, { axisLabel: { formatter: (v: unknown) => String(v) } }],
    ];
    for (const [a, b] of pairs) expect(optionText(a)).not.toBe(optionText(b));
  });
});
