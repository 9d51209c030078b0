// Drawing a chart of a large result takes tens of milliseconds; a page of them drawn in one task
// keeps the screen blank until the last is done. Chart work runs here in order, in slices that
// hand the thread back to the browser, so each chart shows as soon as its turn is over.

type Work = () => void;

const BUDGET_MS = 12;
const queue: { run: Work; live: boolean }[] = [];
let scheduled = false;

function drain() {
  scheduled = false;
  const start = performance.now();
  while (queue.length) {
    const w = queue.shift()!;
    if (w.live) w.run();
    if (performance.now() - start >= BUDGET_MS) break;
  }
  if (queue.length) schedule();
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  setTimeout(drain, 0);
}

/** Runs `run` after the work queued before it; the returned function drops it if not yet run. */
export function queueChartWork(run: Work): () => void {
  const w = { run, live: true };
  queue.push(w);
  schedule();
  return () => {
    w.live = false;
  };
}
