import type { LiveRunInfo } from '@/api/records';
import type { Candle, Order } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { parseLiveStep } from '@/live/payloads';
import { activityEntries, appendCandle, combineAccounts, foldStepCandle, finestInterval, followLatest, isFollowing, isStale, liveChartableTickers, shortAge, stepAccountPoint, stepCandleFor } from './stream';

const MIN = 60_000;
const at = (hhmmss: string) => Date.parse(`2025-03-04T${hhmmss}Z`);
const candle = (t: number, close = 100): Candle => [t, close, close + 1, close - 1, close, 5];

function step(timestamp: number, candles: Record<string, unknown>, algorithms: Record<string, unknown> = {}) {
  const s = parseLiveStep({ kind: 'step', run_id: 'run-1', timestamp, candles, algorithms });
  if (!s) throw new Error('the step did not read');
  return s;
}

describe('the live candle stream', () => {
  it('updates the open candle in place and rolls over to a new one after the minute', () => {
    let candles: Candle[] = [candle(at('12:02:00')), candle(at('12:03:00'), 100)];
    const inPlace = stepCandleFor(step(at('12:03:27'), { btc: { open: 100, high: 103, low: 99, close: 102, volume: 7 } }), 'btc', MIN);
    expect(inPlace).toEqual([at('12:03:00'), 100, 103, 99, 102, 7]);
    candles = foldStepCandle(candles, inPlace!);
    expect(candles.map((c) => c[0])).toEqual([at('12:02:00'), at('12:03:00')]);
    // The minute keeps its open, widens its range, takes the close and adds the volume.
    expect(candles[1]).toEqual([at('12:03:00'), 100, 103, 99, 102, 12]);
    const next = stepCandleFor(step(at('12:04:01'), { btc: { open: 102, high: 102, low: 101, close: 101, volume: 1 } }), 'btc', MIN);
    candles = foldStepCandle(candles, next!);
    expect(candles.map((c) => c[0])).toEqual([at('12:02:00'), at('12:03:00'), at('12:04:00')]);
  });

  it('folds a step into an earlier bucket too, and puts a candle of a new bucket in order', () => {
    const folded = foldStepCandle([candle(0, 10), candle(MIN, 20)], [0, 9, 15, 8, 12, 1]);
    expect(folded).toEqual([[0, 10, 15, 8, 12, 6], candle(MIN, 20)]);
    expect(foldStepCandle([candle(0), candle(2 * MIN)], candle(MIN), 10).map((c) => c[0])).toEqual([0, MIN, 2 * MIN]);
  });

  it('inserts an earlier candle in order and keeps only the last ones', () => {
    const full = Array.from({ length: 500 }, (_, i) => candle(i * MIN));
    const grown = appendCandle(full, candle(500 * MIN));
    expect(grown).toHaveLength(500);
    expect(grown[0][0]).toBe(MIN);
    expect(grown[499][0]).toBe(500 * MIN);
    expect(appendCandle([candle(0), candle(2 * MIN)], candle(MIN), 10).map((c) => c[0])).toEqual([0, MIN, 2 * MIN]);
  });

  it('reads no candle for a ticker the step lacks, and the step time itself without an interval', () => {
    const s = step(at('12:03:27'), { btc: { open: 1, high: 1, low: 1, close: 1, volume: 1 } });
    expect(stepCandleFor(s, 'eth', MIN)).toBeNull();
    expect(stepCandleFor(s, 'btc', 0)?.[0]).toBe(at('12:03:27'));
  });

  it.each([
    ['everything stays everything', null, 10, 11, null],
    ['a window without a previous last candle', { start: 1, end: 5 }, null, 11, { start: 1, end: 5 }],
    ['a window on the past', { start: 1, end: 5 }, 10, 11, { start: 1, end: 5 }],
    ['a window already at the new last candle', { start: 6, end: 11 }, 10, 11, { start: 6, end: 11 }],
    ['a window ending exactly at the previous last candle', { start: 4, end: 10 }, 10, 13, { start: 7, end: 13 }],
  ] as const)('follows the latest candle: %s', (_name, window, previous, last, want) => {
    expect(followLatest(window, previous, last)).toEqual(want);
  });

  it('follows while the window reaches the last candle', () => {
    expect(isFollowing(null, 10)).toBe(true);
    expect(isFollowing({ start: 1, end: 10 }, 10)).toBe(true);
    expect(isFollowing({ start: 1, end: 9 }, 10)).toBe(false);
  });
});

describe('reading a step', () => {
  it('drops unfinished candles and accounts without a total, and keeps what is finite', () => {
    const s = step(
      5,
      { btc: { open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 }, eth: { open: 1, high: 2, low: 0.5, close: 1.5, volume: 'x' } },
      {
        a: { account: { free: 1, frozen: 2, total: 3, percent: 'x', liabilities: 4, margin_level: null }, indicators: { sma: 1.5, rsi: null, bad: 'x' } },
        b: { account: { free: 1, frozen: 2 } },
        c: { account: { free: 1, frozen: 0, total: 1, percent: 2 } },
      },
    );
    expect(Object.keys(s.candles)).toEqual(['btc']);
    expect(Object.keys(s.algorithms)).toEqual(['a', 'c']);
    expect(s.algorithms.a).toEqual({
      account: { free: 1, frozen: 2, total: 3, percent: null, liabilities: 4, margin_level: null },
      indicators: { sma: 1.5, rsi: null, bad: null },
      decisions: [],
      orders: [],
    });
    expect(s.algorithms.c.account).toEqual({ free: 1, frozen: 0, total: 1, percent: 2 });
    expect(parseLiveStep({ kind: 'step', run_id: 'r', timestamp: Infinity })).toBeNull();
    expect(parseLiveStep({ kind: 'progress', run_id: 'r', timestamp: 1 })).toBeNull();
  });
});

describe('accounts', () => {
  it('combines +10% on 1,100 and -10% on 900 into 2,000 at 0%', () => {
    const c = combineAccounts(
      [
        { free: 1100, frozen: 0, total: 1100, percent: 10 },
        { free: 900, frozen: 0, total: 900, percent: -10 },
      ],
      false,
    );
    expect(c?.total).toBe(2000);
    expect(c?.percent).toBeCloseTo(0, 10);
    expect(c && 'liabilities' in c).toBe(false);
  });

  it('sums liabilities only when every account has them and takes the lowest margin level', () => {
    const c = combineAccounts(
      [
        { free: 1, frozen: 0, total: 1, percent: null, liabilities: 2, margin_level: null },
        { free: 1, frozen: 0, total: 1, percent: 0, liabilities: 3, margin_level: 1.8 },
        { free: 1, frozen: 0, total: 1, percent: 0, liabilities: 1, margin_level: 2.5 },
      ],
      false,
    );
    expect(c).toEqual({ free: 3, frozen: 0, total: 3, percent: null, liabilities: 6, margin_level: 1.8 });
    const owingNothing = combineAccounts(
      [
        { free: 1, frozen: 0, total: 1, percent: 0, margin_level: null },
        { free: 1, frozen: 0, total: 1, percent: 0, margin_level: null },
      ],
      false,
    );
    expect(owingNothing?.margin_level).toBeNull();
    expect(combineAccounts([], false)).toBeNull();
  });

  it('takes the first account alone on a single broker and stamps a step in its bucket', () => {
    const s = step(at('12:03:27'), {}, {
      a: { account: { free: 5, frozen: 1, total: 6, percent: 20 } },
      b: { account: { free: 9, frozen: 0, total: 9, percent: 0 } },
    });
    expect(stepAccountPoint(s, true, '1m')).toEqual({ free: 5, frozen: 1, total: 6, percent: 20, at: at('12:03:00') });
    expect(stepAccountPoint(s, false, '1m')?.total).toBe(15);
  });
});

describe('the live record', () => {
  const record: LiveRunInfo = {
    run_id: 'run',
    runner_id: 'runner',
    started_at: '2025-01-01T00:00:00Z',
    data: {
      s1: { type: 'live', ticker: 'btc', interval: '1m', venue: 'binance' },
      s2: { type: 'live', ticker: 'eth', interval: '5m', venue: 'binance' },
      s3: { type: 'historical', ticker: 'sol', interval: '1s', start: '2025-01-01T00:00:00Z', end: '2025-02-01T00:00:00Z' },
    },
    algorithms: {
      a: { id: 'x', data_sources: ['s2', 'missing'] },
      b: { id: 'y', data_sources: ['s1', 's2', 's3'] },
    },
  };
  it('charts each live ticker once, for the first instance that reads it', () => {
    expect(liveChartableTickers(record)).toEqual([
      { tickerId: 'eth', algorithmId: 'a', interval: '5m' },
      { tickerId: 'btc', algorithmId: 'b', interval: '1m' },
    ]);
  });
  it('paces by the finest interval of its sources', () => {
    expect(finestInterval(record.data)).toBe('1s');
    expect(finestInterval({})).toBeNull();
  });
});

describe('the step indicator and the activity feed', () => {
  it('calls a 1m run stale 2 minutes 20 seconds after its last step', () => {
    const last = at('12:00:00');
    expect(isStale(last + 140_000, last, MIN)).toBe(true);
    expect(isStale(last + 135_000, last, MIN)).toBe(false);
    expect(isStale(last + 140_000, null, MIN)).toBe(false);
    expect(shortAge(140_000)).toBe('2m');
  });

  it.each([
    [59_999, '59s'],
    [3_599_999, '59m'],
    [47 * 3_600_000, '47h'],
    [49 * 3_600_000, '2d'],
  ])('writes an age of %i ms as %s', (ms, text) => {
    expect(shortAge(ms)).toBe(text);
  });

  it('gives one entry for an order submitted and filled at once, newest first', () => {
    const orders: Order[] = [
      { order_id: 'o1', side: 'buy', submitted_at: '2025-03-04T12:00:00Z', resolved_at: '2025-03-04T12:00:00Z' },
      { order_id: 'o2', side: 'sell', submitted_at: '2025-03-04T12:01:00Z', resolved_at: '2025-03-04T12:05:00Z' },
      { order_id: 'o3', side: 'buy', submitted_at: '2025-03-04T12:05:00Z', resolved_at: null },
    ];
    expect(activityEntries(orders).map((e) => `${e.order.order_id}:${e.kind}`)).toEqual([
      'o3:submitted',
      'o2:resolved',
      'o2:submitted',
      'o1:resolved',
    ]);
    expect(activityEntries(orders, 2)).toHaveLength(2);
  });
});
