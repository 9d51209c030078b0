// Drawing a chart of a large result takes tens of milliseconds; a page of them drawn in one task
// keeps the screen blank until the last is done. Chart work runs here in order, in slices that
// hand the thread back to the browser, so each chart shows as soon as its turn is over.
//
// New charts are drawn from the next task on. A redraw of a chart already shown waits for the
// frame that holds the change to be painted first (a playback step's numbers), so that the step
// shows at once. Later slices follow as tasks of their own: timers nested this deep would each
// wait 4 ms first.

type Work = () => void;

const BUDGET_MS = 12;
// A page that is not shown paints no frames; its charts are drawn anyway.
const PAINT_WAIT_MS = 100;
const queue: { run: Work; live: boolean }[] = [];
let scheduled = false;

const channel = typeof MessageChannel === 'undefined' ? null : new MessageChannel();
const pending: Work[] = [];
if (channel) channel.port1.onmessage = () => pending.shift()?.();

function nextTask(run: Work) {
  if (!channel) {
    setTimeout(run, 0);
    return;
  }
  pending.push(run);
  channel.port2.postMessage(0);
}

function afterPaint(run: Work) {
  if (typeof requestAnimationFrame === 'undefined') {
    setTimeout(run, 0);
    return;
  }
  let started = false;
  const start = () => {
    if (started) return;
    started = true;
    clearTimeout(timer);
    nextTask(run);
  };
  const timer = setTimeout(start, PAINT_WAIT_MS);
  requestAnimationFrame(start);
}

function drain() {
  const start = performance.now();
  while (queue.length) {
    const w = queue.shift()!;
    try {
      if (w.live) w.run();
    } catch (e) {
      // One chart's failure is its own: the others are still drawn.
      console.error(e);
    }
    if (performance.now() - start >= BUDGET_MS) break;
  }
  if (queue.length) nextTask(drain);
  else scheduled = false;
}

/**
 * Runs `run` after the work queued before it; the returned function drops it if not yet run.
 * `redraw`: work on a chart already shown, which may wait for the next frame to be painted.
 */
export function queueChartWork(run: Work, redraw = false): () => void {
  const w = { run, live: true };
  queue.push(w);
  if (!scheduled) {
    scheduled = true;
    if (redraw) afterPaint(drain);
    else nextTask(drain);
  }
  return () => {
    w.live = false;
  };
}
