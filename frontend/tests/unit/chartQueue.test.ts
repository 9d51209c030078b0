import { afterEach, describe, expect, it, vi } from 'vitest';
import { queueChartWork } from '../../src/lib/chartQueue';

describe('chart queue', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('runs work in order, yields once a slice is used up, and skips dropped work', () => {
    vi.useFakeTimers();
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    const done: number[] = [];
    const piece = (n: number) => () => {
      done.push(n);
      clock += 5;
    };
    queueChartWork(piece(1));
    const drop = queueChartWork(piece(2));
    for (const n of [3, 4, 5]) queueChartWork(piece(n));
    drop();
    expect(done).toEqual([]);
    vi.advanceTimersToNextTimer();
    // 5 ms each: three fit a slice, the rest waits for the next task.
    expect(done).toEqual([1, 3, 4]);
    vi.advanceTimersToNextTimer();
    expect(done).toEqual([1, 3, 4, 5]);
  });
});
