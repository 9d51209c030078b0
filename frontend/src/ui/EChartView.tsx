import { useEffect, useRef } from 'react';
import * as echarts from 'echarts';
import { queueChartWork } from '../lib/chartQueue';

export type ChartClick = (p: { name: string; value: unknown; data: unknown; dataIndex: number }) => void;

function apply(c: echarts.ECharts, option: Record<string, any>) {
  // Tooltips render as rich text in the canvas, so no label from data becomes HTML.
  const tooltip = { trigger: 'item', ...(option.tooltip ?? {}), renderMode: 'richText' };
  c.setOption({ backgroundColor: 'transparent', ...option, tooltip }, true);
}

/** One chart; creating and redrawing it wait their turn in the chart queue. */
export function EChartView({ option, onClick, height = 260 }: { option: Record<string, any>; onClick?: ChartClick; height?: number | string }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const latest = useRef(option);
  latest.current = option;
  const click = useRef(onClick);
  click.current = onClick;

  useEffect(() => {
    const node = el.current;
    if (!node) return;
    let ro: ResizeObserver | null = null;
    const cancel = queueChartWork(() => {
      const c = echarts.init(node, document.documentElement.dataset.theme === 'light' ? undefined : 'dark', { renderer: 'canvas' });
      chart.current = c;
      c.on('click', (p: any) => click.current?.({ name: String(p.name ?? ''), value: p.value, data: p.data, dataIndex: Number(p.dataIndex) }));
      apply(c, latest.current);
      if (typeof ResizeObserver === 'undefined') return;
      // The observer reports the size it starts with; only a real change is worth a redraw.
      let size = `${node.clientWidth}x${node.clientHeight}`;
      ro = new ResizeObserver(() => {
        const now = `${node.clientWidth}x${node.clientHeight}`;
        if (now === size) return;
        size = now;
        c.resize();
      });
      ro.observe(node);
    });
    return () => {
      cancel();
      ro?.disconnect();
      chart.current?.dispose();
      chart.current = null;
    };
  }, []);

  useEffect(() => {
    const c = chart.current;
    if (!c) return; // not created yet: creation applies the latest option
    return queueChartWork(() => {
      if (!c.isDisposed()) apply(c, option);
    });
  }, [option]);

  return <div ref={el} className="echart" style={{ width: '100%', height }} />;
}
