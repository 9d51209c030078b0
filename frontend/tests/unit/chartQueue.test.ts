import { afterEach, describe, expect, it, vi } from 'vitest';
import { queueChartWork } from '../../src/lib/chartQueue';

const until = async (ok: () => boolean) => {
  for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 1));
};

describe('chart queue', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
  });

  it('runs work in order after the current task, yields once a slice is used up, and skips dropped work', async () => {
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    const done: number[] = [];
    let afterFirstSlice: number[] = [];
    const piece = (n: number) => () => {
      done.push(n);
      clock += 5;
      // Microtasks run once the slice's task is over, before any other task.
      if (n === 4) queueMicrotask(() => (afterFirstSlice = [...done]));
    };
    queueChartWork(piece(1));
    const drop = queueChartWork(piece(2));
    for (const n of [3, 4, 5]) queueChartWork(piece(n));
    drop();
    expect(done).toEqual([]);
    await until(() => done.length === 4);
    // 5 ms each: three fit a slice, the rest waits for the next task.
    expect(afterFirstSlice).toEqual([1, 3, 4]);
    expect(done).toEqual([1, 3, 4, 5]);
  });

  it('starts a redraw once the frame is painted, and without frames after a short wait', async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (f: FrameRequestCallback) => frames.push(f));
    const done: string[] = [];
    queueChartWork(() => done.push('painted'), true);
    await new Promise((r) => setTimeout(r, 20));
    expect(done).toEqual([]);
    frames.shift()!(0);
    await until(() => done.length === 1);
    expect(done).toEqual(['painted']);
    // A hidden page paints nothing: the redraw still runs.
    queueChartWork(() => done.push('hidden'), true);
    await until(() => done.length === 2);
    expect(done).toEqual(['painted', 'hidden']);
    // A new chart waits for no frame.
    queueChartWork(() => done.push('new'));
    await until(() => done.length === 3);
    expect(done).toEqual(['painted', 'hidden', 'new']);
    expect(frames).toHaveLength(1);
  });

  it('reports work that throws and goes on', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const done: number[] = [];
    queueChartWork(() => {
      throw new Error('bad option');
    });
    queueChartWork(() => done.push(1));
    await until(() => done.length === 1);
    expect(done).toEqual([1]);
    expect(errors).toHaveBeenCalledOnce();
  });
});
