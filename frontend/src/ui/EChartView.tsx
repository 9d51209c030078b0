import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import * as echarts from 'echarts';
import { queueChartWork } from '../lib/chartQueue';
import { optionText } from '../lib/optionText';
import { usePlayback } from '../lib/playbackStore';
import { responsiveOption } from './components/chartOptions';

export type ChartClick = (p: { name: string; value: unknown; data: unknown; dataIndex: number }) => void;

// `still`: drawn without transitions, as while playback steps through the past, where each
// frame would start a transition before the last had ended. There a step whose option is the
// one shown leaves the chart as it is. A changed option is always set anew: merged into the
// chart shown, it can keep some of what it showed before (its axis labels' spacing, for one).
// `entry`: the chart's first drawing, which shows at once: an entry animation redraws every chart
// of a page for a second after it opens, and in the window's software canvas each frame of it
// costs tens of milliseconds.
function apply(c: echarts.ECharts, option: Record<string, any>, still: boolean, shown: { current: string | null }, entry = false) {
  // Tooltips render as rich text in the canvas, so no label from data becomes HTML.
  const tooltip = { trigger: 'item', ...(option.tooltip ?? {}), renderMode: 'richText' };
  const full = responsiveOption({ backgroundColor: 'transparent', ...option, ...(still || entry ? { animation: false } : {}), tooltip });
  const text = still ? optionText(full) : null;
  if (text !== null && text === shown.current) return;
  c.setOption(full, { notMerge: true });
  shown.current = text;
}

// How far outside the window a chart still counts as in view, so that one scrolled in is drawn
// before it shows.
const IN_VIEW_MARGIN = '100px 0px';

const themeNow = () => (document.documentElement.dataset.theme === 'light' ? 'light' : 'dark');
function watchTheme(changed: () => void) {
  const mo = new MutationObserver(changed);
  mo.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  return () => mo.disconnect();
}

/** One chart; creating and redrawing it wait their turn in the chart queue. */
export function EChartView({ option, onClick, height = 260, focusIndex = -1 }: { option: Record<string, any>; onClick?: ChartClick; height?: number | string; focusIndex?: number }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const latest = useRef(option);
  latest.current = option;
  const click = useRef(onClick);
  click.current = onClick;
  const still = useRef(false);
  const shown = useRef<string | null>(null);
  still.current = usePlayback((s) => s.frameTime !== null);
  // A theme switch draws the chart again in the new theme's colours.
  const theme = useSyncExternalStore(watchTheme, themeNow);

  useEffect(() => {
    const node = el.current;
    if (!node) return;
    let ro: ResizeObserver | null = null;
    const cancel = queueChartWork(() => {
      const c = echarts.init(node, theme === 'light' ? undefined : 'dark', { renderer: 'canvas' });
      chart.current = c;
      c.on('click', (p: any) => click.current?.({ name: String(p.name ?? ''), value: p.value, data: p.data, dataIndex: Number(p.dataIndex) }));
      shown.current = null;
      apply(c, latest.current, still.current, shown, true);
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
  }, [theme]);

  // While playback steps through the past, a chart out of view is not redrawn for each step: it
  // is drawn with the latest step once it comes into view.
  const inView = useRef(true);
  const [waiting, setWaiting] = useState(false);
  useEffect(() => {
    const node = el.current;
    if (!node || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver((entries) => {
      inView.current = entries[entries.length - 1].isIntersecting;
      if (inView.current) setWaiting(false);
    }, { rootMargin: IN_VIEW_MARGIN });
    io.observe(node);
    return () => io.disconnect();
  }, []);

  useEffect(() => {
    const c = chart.current;
    if (!c) return; // not created yet: creation applies the latest option
    if (still.current && !inView.current) {
      setWaiting(true);
      return;
    }
    return queueChartWork(() => {
      if (!c.isDisposed()) apply(c, option, still.current, shown);
    }, true);
  }, [option, waiting]);

  // The item picked from the keyboard is drawn highlighted, with its tooltip.
  useEffect(() => {
    const c = chart.current;
    if (!c || c.isDisposed()) return;
    c.dispatchAction({ type: 'downplay' });
    if (focusIndex < 0) {
      c.dispatchAction({ type: 'hideTip' });
      return;
    }
    c.dispatchAction({ type: 'highlight', seriesIndex: 0, dataIndex: focusIndex });
    c.dispatchAction({ type: 'showTip', seriesIndex: 0, dataIndex: focusIndex });
  }, [focusIndex]);

  const names = (Array.isArray(option.series) ? option.series : option.series ? [option.series] : []).map((x: any) => x?.name).filter(Boolean);
  const label = names.length ? `Chart${option.legend ? ' with legend' : ''}: ${names.join(', ')}` : 'Chart';
  return <div ref={el} className="echart" role="img" aria-label={label} style={{ width: '100%', height }} />;
}
