import { useEffect, useRef } from 'react';
import * as echarts from 'echarts';

export type ChartClick = (p: { name: string; value: unknown; data: unknown }) => void;

/** Thin wrapper: tooltips render as rich text in the canvas, so no label from data becomes HTML. */
export function EChartView({ option, onClick, height = 260 }: { option: Record<string, any>; onClick?: ChartClick; height?: number | string }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const click = useRef(onClick);
  click.current = onClick;

  useEffect(() => {
    if (!el.current) return;
    const c = echarts.init(el.current, document.documentElement.dataset.theme === 'light' ? undefined : 'dark', { renderer: 'canvas' });
    chart.current = c;
    c.on('click', (p: any) => click.current?.({ name: String(p.name ?? ''), value: p.value, data: p.data }));
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(() => c.resize()) : null;
    ro?.observe(el.current);
    return () => {
      ro?.disconnect();
      c.dispose();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    const tooltip = { trigger: 'item', ...(option.tooltip ?? {}), renderMode: 'richText' };
    chart.current?.setOption({ backgroundColor: 'transparent', ...option, tooltip }, true);
  }, [option]);

  return <div ref={el} className="echart" style={{ width: '100%', height }} />;
}
