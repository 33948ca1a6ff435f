import { describe, expect, it } from 'vitest';
import { FALLBACK_THEME } from '@/charts/theme';
import { buildPerformanceOption, crowdedLines, gradientStop, hiddenLines, jumpTarget, pagePoints, PerformancePager, RequestLimiter, seriesBaseline, type PerformanceDataset, type Point, type ValueType } from './performance';
import { legendEntry } from './RunPerformancePanel';

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');

describe('performance pages', () => {
  it.each([
    ['a series list', { series: [{ type: 'asset', points: [[1, 5]] }, { type: 'percent', points: [[1, 0.5], [2, null]] }] }, 'percent', [[1, 0.5], [2, null]]],
    ['a series list without the type', { series: [{ type: 'asset', points: [[1, 5]] }] }, 'percent', []],
    ['rows of both', { type: 'both', points: [[1, 0.5, 1000], [2, 1, 1010]] }, 'asset', [[1, 1000], [2, 1010]]],
    ['rows of listed types', { type: 'liabilities,margin_level', points: [[1, 0, null]] }, 'margin_level', [[1, null]]],
    ['rows of another type', { type: 'percent', points: [[1, 0.5]] }, 'asset', []],
    ['rows without a type take the first column', { points: [[1, 7, 8]] }, 'asset', [[1, 7]]],
    ['rubbish rows are skipped', { type: 'percent', points: [['x', 1], null, [3, 'y']] }, 'percent', [[3, null]]],
  ])('reads %s', (_name, page, type, want) => {
    expect(pagePoints(page as never, type as never)).toEqual(want);
  });

  it.each([
    ['percent', [[1, 5]], 0],
    ['asset', [[1, null], [2, 1000], [3, 900]], 1000],
    ['liabilities', [[1, 5]], null],
    ['margin_level', [[1, 5]], null],
  ] as [ValueType, Point[], number | null][])('measures %s against %s', (type, points, want) => {
    expect(seriesBaseline(points, type)).toBe(want);
  });
});

describe('comparison lines', () => {
  const ids = Array.from({ length: 10 }, (_, i) => `i${i + 1}`);
  it('draws the best 3 and the worst 3 of 10 until a row is ticked; an unticked top row is hidden', () => {
    const crowded = crowdedLines(ids);
    expect([...crowded]).toEqual(['i4', 'i5', 'i6', 'i7']);
    expect([...hiddenLines(ids, crowded, new Map())]).toEqual(['i4', 'i5', 'i6', 'i7']);
    const toggles = new Map([
      ['i5', true],
      ['i1', false],
    ]);
    expect([...hiddenLines(ids, crowded, toggles)]).toEqual(['i1', 'i4', 'i6', 'i7']);
  });
  it.each([
    [8, 0],
    [9, 3],
    [20, 14],
  ])('%s ranked lines crowd out %s', (n, crowdedCount) => {
    expect(crowdedLines(Array.from({ length: n }, (_, i) => String(i))).size).toBe(crowdedCount);
  });
});

describe('jumping to a time', () => {
  const points: Point[] = Array.from({ length: 200 }, (_, i) => [T0 + i * HOUR, i]);
  it.each([
    ['inside, keeping the width', T0 + 100 * HOUR, { start: T0, end: T0 + 10 * HOUR }, { start: T0 + 95 * HOUR, end: T0 + 105 * HOUR }],
    ['inside without a window: 120 candles', T0 + 100 * HOUR, null, { start: T0 + 40 * HOUR, end: T0 + 160 * HOUR }],
    ['near the start, clamped', T0 + 2 * HOUR, { start: T0 + 50 * HOUR, end: T0 + 70 * HOUR }, { start: T0, end: T0 + 20 * HOUR }],
    ['near the end, clamped', T0 + 199 * HOUR, null, { start: T0 + 79 * HOUR, end: T0 + 199 * HOUR }],
    ['a window wider than what is loaded', T0 + 50 * HOUR, { start: T0 - 1000 * HOUR, end: T0 + 1000 * HOUR }, { start: T0, end: T0 + 199 * HOUR }],
  ])('%s moves only the window', (_name, t, window, want) => {
    expect(jumpTarget(t, points, window, '1h')).toEqual({ kind: 'window', window: want });
  });
  it('reloads from an anchor outside the loaded points, and ignores a time that is no number', () => {
    expect(jumpTarget(T0 + 500 * HOUR, points, null, '1h')).toEqual({ kind: 'anchor' });
    expect(jumpTarget(T0, [], null, '1h')).toEqual({ kind: 'anchor' });
    expect(jumpTarget(NaN, points, null, '1h')).toEqual({ kind: 'none' });
  });
});

describe('the performance pager', () => {
  const dataset = (over: Partial<PerformanceDataset> = {}): PerformanceDataset => ({
    key: 'run:1h:x:percent:',
    algorithm: 'x',
    resolution: '1h',
    valueType: 'percent',
    anchor: null,
    pageSize: 3,
    ...over,
  });
  const page = (rows: number[], next: string | null, prev: string | null = null, over = {}) => ({
    algorithm_id: 'x',
    resolution: '1h',
    type: 'percent',
    points: rows.map((i) => [T0 + i * HOUR, i]),
    next_cursor: next,
    prev_cursor: prev,
    ...over,
  });

  it('asks from the anchor, pages one at a time by cursor and merges by time', () => {
    const pager = new PerformancePager();
    const first = pager.start(dataset({ key: 'k:a', anchor: T0 + 5 * HOUR }));
    expect(first.query).toEqual({ algorithm: 'x', resolution: '1h', type: 'percent', direction: 'forward', limit: 3, from: '2024-01-01T05:00:00.000Z' });
    expect(pager.loadMore('forward')).toBeNull(); // the first page is in flight
    expect(pager.accept(first, page([5, 6, 7], 'c8', 'c4'))).toBe(true);
    const forward = pager.loadMore('forward')!;
    expect(forward.query).toMatchObject({ from: 'c8', direction: 'forward' });
    expect(pager.loadMore('backward')).toBeNull(); // one page at a time
    pager.accept(forward, page([7, 8, 9], null, 'c6'));
    expect(pager.hasMore('forward')).toBe(false);
    const backward = pager.loadMore('backward')!;
    expect(backward.query).toMatchObject({ from: 'c4', direction: 'backward' });
    pager.accept(backward, page([3, 4, 5], 'zz', null));
    const state = pager.snapshot();
    expect(state.points.map((p) => p[1])).toEqual([3, 4, 5, 6, 7, 8, 9]);
    expect([state.prev, state.next]).toEqual([null, null]); // only that direction's cursor was replaced
  });

  it('drops answers for another resolution or instance, and of an older dataset', () => {
    const pager = new PerformancePager();
    const old = pager.start(dataset());
    const current = pager.start(dataset({ key: 'run:4h:x:percent:', resolution: '4h' }));
    expect(pager.accept(old, page([1], null))).toBe(false);
    expect(pager.fail(old, new Error('late'))).toBe(false);
    expect(pager.accept(current, page([1], null))).toBe(false); // answered at 1h
    expect(pager.loading()).toBe(true);
    const again = pager.start(dataset({ key: 'run:4h:y:percent:', resolution: '4h', algorithm: 'y' }));
    expect(pager.accept(again, page([1], null, null, { resolution: '4h' }))).toBe(false); // for x
    const last = pager.start(dataset({ key: 'run:4h:y:percent:2', resolution: '4h', algorithm: 'y' }));
    expect(pager.fail(last, 'refused')).toBe(true);
    expect(pager.snapshot()).toMatchObject({ error: 'refused', points: [] });
    expect(pager.loading()).toBe(false);
  });
});

describe('the request limiter', () => {
  it('runs at most the limit at once, the rest in order, and never a dropped one', async () => {
    const limiter = new RequestLimiter(4);
    const started: number[] = [];
    const finish: (() => void)[] = [];
    const handles = Array.from({ length: 10 }, (_, i) =>
      limiter.run(
        () =>
          new Promise<number>((resolve) => {
            started.push(i);
            finish[i] = () => resolve(i);
          }),
      ),
    );
    expect(started).toEqual([0, 1, 2, 3]);
    handles[4].drop();
    finish[0]();
    await handles[0].promise;
    await Promise.resolve();
    expect(started).toEqual([0, 1, 2, 3, 5]);
    expect(limiter.inFlight()).toBe(4);
    for (const i of [1, 2, 3, 5, 6, 7, 8, 9]) {
      while (!finish[i]) await Promise.resolve();
      finish[i]();
      await handles[i].promise;
    }
    expect(started).toEqual([0, 1, 2, 3, 5, 6, 7, 8, 9]);
    expect(limiter.inFlight()).toBe(0);
  });

  it('takes a task that throws as a failed one and goes on', async () => {
    const limiter = new RequestLimiter(1);
    const bad = limiter.run(() => {
      throw new Error('no');
    });
    const good = limiter.run(async () => 7);
    await expect(bad.promise).rejects.toThrow('no');
    await expect(good.promise).resolves.toBe(7);
  });
});

describe('the net-worth option', () => {
  const line = (id: string, values: (number | null)[]) => ({ id, name: id, points: values.map((v, i) => [T0 + i * HOUR, v] as Point) });
  const option = (over: Partial<Parameters<typeof buildPerformanceOption>[0]>) =>
    buildPerformanceOption({ series: [], resolution: '1h', theme: FALLBACK_THEME, valueType: 'percent', zoomGesture: 'wheel', ...over });

  it.each([
    [[5, -5], 0, 0.5],
    [[10, 0], 0, 1],
    [[3, 3], 0, 1],
    [[-3, -3], 0, 0],
    [[1100, 1000, 900], 1000, 0.5],
  ])('switches colour for %j over %s at %s', (values, baseline, stop) => {
    expect(gradientStop(values, baseline)).toBeCloseTo(stop);
  });

  it('draws one line green above its baseline and red below, with its area, zero line and zoom', () => {
    const o = option({ series: [line('a', [1000, 1100, 900])], valueType: 'asset', quoteSymbol: 'USDT' });
    const [a, zero] = o.series as Record<string, any>[];
    expect(a.lineStyle.color.colorStops.map((s: { color: string }) => s.color)).toEqual([
      FALLBACK_THEME.positive, FALLBACK_THEME.positive, FALLBACK_THEME.negative, FALLBACK_THEME.negative,
    ]);
    expect(a.lineStyle.color.colorStops[1].offset).toBeCloseTo(0.499);
    expect(a.areaStyle.origin).toBe(1000);
    expect(zero.id).toBe('__zero__');
    expect(zero.markLine.data).toEqual([{ yAxis: 1000 }]);
    expect(o.dataZoom).toHaveLength(2);
    expect((o.yAxis.axisLabel.formatter as (v: number) => string)(1200)).toMatch(/1,200(\.00)? USDT/);
  });

  it('colours many lines from the palette, dashes the ninth, labels ends only up to four and can leave zoom out', () => {
    const many = option({ series: Array.from({ length: 9 }, (_, i) => line(`l${i}`, [i])), areaFill: false, zoom: false });
    const lines = (many.series as Record<string, any>[]).filter((s) => !s.id.startsWith('__'));
    expect(lines[8].lineStyle).toMatchObject({ type: 'dashed', color: FALLBACK_THEME.palette[0] });
    expect(lines[0].endLabel).toBeUndefined();
    expect(lines[0].areaStyle).toBeUndefined();
    expect(many.dataZoom).toBeUndefined();
    const few = option({ series: [line('a', [1]), line('b', [2])] });
    expect((few.series as Record<string, any>[])[0].endLabel.show).toBe(true);
  });

  it('marks the margin bars and reaches from liquidation to normal in the margin-level view', () => {
    const o = option({
      series: [line('a', [3, 2])],
      valueType: 'margin_level',
      bars: { normal_level: 2, margin_call_level: 1.5, liquidation_level: 1.1 },
    });
    const bars = (o.series as Record<string, any>[]).find((s) => s.id === '__margin_bars__')!;
    expect(bars.markLine.data.map((d: { label: { formatter: string } }) => d.label.formatter)).toEqual(['Normal 2.00', 'Call 1.50', 'Liquidation 1.10']);
    expect((o.series as Record<string, any>[]).some((s) => s.id === '__zero__')).toBe(false);
    expect(o.yAxis.min!({ min: 1.8 })).toBe(1.1);
    expect(o.yAxis.max!({ max: 3 })).toBe(3);
  });
});

describe('the legend', () => {
  const bars = { normal_level: 2, margin_call_level: 1.5, liquidation_level: 1.1 };
  it.each([
    ['an asset view starting at 1,000, above it', [[1, 1000], [2, 1200.5]], 'asset', { text: '1,200.5 USDT', tone: 'positive' }],
    ['an asset view starting at 1,000, below it', [[1, 1000], [2, 999], [3, null]], 'asset', { text: '999 USDT', tone: 'negative' }],
    ['a percent view at 0', [[1, 0]], 'percent', { text: '0.00%', tone: 'positive' }],
    ['what is owed, untoned', [[1, 5]], 'liabilities', { text: '5 USDT', tone: null }],
    ['a margin level that ends owing nothing', [[1, 1.4], [2, null]], 'margin_level', { text: 'nothing owed', tone: null }],
    ['a margin level at the call', [[1, 3], [2, 1.5]], 'margin_level', { text: '1.50', tone: 'warning' }],
    ['a margin level at liquidation', [[1, 1.05]], 'margin_level', { text: '1.05', tone: 'negative' }],
    ['no values at all', [[1, null]], 'percent', { text: '—', tone: null }],
  ] as [string, Point[], ValueType, ReturnType<typeof legendEntry>][])('%s', (_name, points, type, want) => {
    expect(legendEntry(points, type, 'USDT', bars)).toEqual(want);
  });
});
