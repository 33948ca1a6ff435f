import { describe, expect, it } from 'vitest';
import type { Candle, Order, Runner } from '@/api/records';
import { anchoredWindow, chartableTickers, jumpAnchor, mergeWindows, nextDataWindow, pageSizeForWidth, placeAccountMarkers, placeMarkers, sampleMarkers, type ChartableTicker } from './candles';
import { CandlePager, pageQuery, type Dataset, type PageRequest } from './candlePager';
import { balanceTotal, rankRun, summariseActivity, summariseFees, summariseMargin, summariseRun, summariseTrades } from './summary';
import type { AlgorithmResult, RunResults } from '@/api/records';

const HOUR = 3_600_000;
const MINUTE = 60_000;
const at = (text: string) => Date.parse(text);
const JAN: ChartableTicker = { tickerId: 'btc', algorithmId: 'x', from: at('2024-01-01T00:00:00Z'), to: at('2024-01-31T00:00:00Z') };

describe('page size from the chart width', () => {
  it.each([
    [1200, 600],
    [200, 120],
    [4000, 1500],
    [700, 350],
    [0, null],
    [null, null],
  ])('%s px gives %s', (width, size) => {
    expect(pageSizeForWidth(width)).toBe(size);
  });
});

describe('candle windows', () => {
  it('pages January at 1h × 120 from its start to its end, never backward without an anchor', () => {
    const first = nextDataWindow(JAN, '1h', null, 'forward', 120)!;
    expect(first).toEqual({ from: at('2024-01-01T00:00:00Z'), to: at('2024-01-06T00:00:00Z') });
    expect(nextDataWindow(JAN, '1h', first, 'backward', 120)).toBeNull();
    let loaded = first;
    const ends: number[] = [];
    for (let next = nextDataWindow(JAN, '1h', loaded, 'forward', 120); next; next = nextDataWindow(JAN, '1h', loaded, 'forward', 120)) {
      expect(next.from).toBe(loaded.to);
      loaded = mergeWindows(loaded, next);
      ends.push(next.to);
    }
    expect(ends.map((e) => new Date(e).toISOString().slice(0, 10))).toEqual(['2024-01-11', '2024-01-16', '2024-01-21', '2024-01-26', '2024-01-31']);
    expect(loaded).toEqual({ from: JAN.from, to: JAN.to });
  });

  it('starts at an anchor and fills the earlier part backward', () => {
    const anchor = JAN.to - 10 * MINUTE;
    const start = anchoredWindow(JAN, anchor);
    expect(start).toEqual({ from: anchor, to: anchor });
    const forward = nextDataWindow(JAN, '1h', start, 'forward', 120)!;
    expect(forward).toEqual({ from: anchor, to: JAN.to });
    expect(nextDataWindow(JAN, '1h', forward, 'forward', 120)).toBeNull();
    expect(nextDataWindow(JAN, '1h', forward, 'backward', 120)).toEqual({ from: anchor - 120 * HOUR, to: anchor });
    // Anchors outside the market are pulled in.
    expect(anchoredWindow(JAN, JAN.to + HOUR)).toEqual({ from: JAN.to - 1, to: JAN.to - 1 });
    expect(anchoredWindow(JAN, 0)).toEqual({ from: JAN.from, to: JAN.from });
  });

  it.each([
    ['in the first half-page', JAN.from + 10 * HOUR, 120, JAN],
    ['in the middle, on the grid', at('2024-01-15T12:34:00Z'), 120, at('2024-01-13T00:00:00Z')],
    ['near the end, one page before it', JAN.to - HOUR, 120, JAN.to - 120 * HOUR],
    ['a market shorter than a page', JAN.from + HOUR, 1500, JAN],
  ] as const)('jumpAnchor %s', (_name, time, pageSize, expected) => {
    const want = typeof expected === 'number' ? expected : expected.from;
    expect(jumpAnchor(time, '1h', pageSize, JAN)).toBe(want);
  });

  it('lists the markets read from historical sources, widening ranges in first-seen order', () => {
    const r: Pick<Runner, 'data' | 'algorithms'> = {
      data: {
        a: { type: 'historical', ticker: 'btc', interval: '1h', start: '2024-02-01T00:00:00Z', end: '2024-03-01T00:00:00Z' },
        b: { type: 'historical', ticker: 'eth', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' },
        c: { type: 'historical', ticker: 'btc', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-15T00:00:00Z' },
        d: { type: 'live', ticker: 'sol', interval: '1m', venue: 'binance' },
        e: { type: 'historical', ticker: 'ada', interval: '1h', start: '2024-03-01T00:00:00Z', end: '2024-01-01T00:00:00Z' },
      },
      algorithms: { x: { id: 'def', data_sources: ['a', 'd', 'e'] }, y: { id: 'def', data_sources: ['b', 'c'] } },
    };
    expect(chartableTickers(r, ['x', 'y', 'gone'])).toEqual([
      { tickerId: 'btc', algorithmId: 'x', from: at('2024-01-01T00:00:00Z'), to: at('2024-03-01T00:00:00Z') },
      { tickerId: 'eth', algorithmId: 'y', from: at('2024-01-01T00:00:00Z'), to: at('2024-02-01T00:00:00Z') },
    ]);
  });
});

describe('markers', () => {
  const times = [0, 1, 2, 3].map((i) => JAN.from + i * HOUR);
  const order = (id: string, minutes: number, extra: Partial<Order> = {}): Order => ({
    order_id: id,
    submitted_at: new Date(JAN.from + minutes * MINUTE).toISOString(),
    side: 'buy',
    filled_quantity: 0,
    leverage: 1,
    ...extra,
  });

  it('groups orders by candle, side, fill and leverage, and skips those outside the candles', () => {
    const markers = placeMarkers(
      [
        order('u1', 5, { limit_price: 100 }),
        order('u2', 50, { limit_price: 102 }),
        order('f1', 30, { filled_quantity: 1, average_fill_price: 101, limit_price: 99 }),
        order('s1', 70, { side: 'sell', leverage: 3, filled_quantity: 1, trigger_price: 105 }),
        order('s2', 80, { side: 'sell', leverage: 2, filled_quantity: 1 }),
        order('before', -1),
        order('after', 4 * 60),
        order('last', 4 * 60 - 1),
        { ...order('bad', 0), submitted_at: 'never' },
      ],
      times,
      HOUR,
    );
    expect(markers).toEqual([
      { at: times[0], side: 'buy', traded: false, levered: false, leverage: null, price: 101, orderIds: ['u1', 'u2'] },
      { at: times[0], side: 'buy', traded: true, levered: false, leverage: null, price: 101, orderIds: ['f1'] },
      { at: times[1], side: 'sell', traded: true, levered: true, leverage: 3, price: 105, orderIds: ['s1', 's2'] },
      { at: times[3], side: 'buy', traded: false, levered: false, leverage: null, price: null, orderIds: ['last'] },
    ]);
    expect(placeMarkers([order('a', 1)], [], HOUR)).toEqual([]);
  });

  it('counts margin calls, liquidations and bankruptcies per candle', () => {
    const event = (kind: string, minutes: number) => ({ kind, timestamp: new Date(JAN.from + minutes * MINUTE).toISOString() });
    expect(
      placeAccountMarkers(
        [event('liquidation', 70), event('margin_call', 5), event('margin_call', 10), event('borrowed', 5), event('bankruptcy', 400)],
        times,
        HOUR,
      ),
    ).toEqual([
      { at: times[0], kind: 'margin_call', count: 2 },
      { at: times[1], kind: 'liquidation', count: 1 },
    ]);
  });
});

describe('the candle pager', () => {
  const dataset = (over: Partial<Dataset> = {}): Dataset => ({
    key: 'run:1h:btc:x:',
    ticker: JAN,
    algorithmId: 'x',
    resolution: '1h',
    pageSize: 120,
    anchor: null,
    ...over,
  });
  const candles = (from: number, count: number): Candle[] =>
    Array.from({ length: count }, (_, i) => [from + i * HOUR, 1, 2, 0.5, 1.5, 10]);
  const answer = (request: PageRequest, rows: Candle[]) => ({ interval: request.interval, ticker_id: request.ticker, candles: rows });

  it('asks one page at a time, merges pages without duplicates and stops at the ends', () => {
    const pager = new CandlePager();
    const first = pager.start(dataset())!;
    expect(pageQuery(first)).toEqual({
      algorithm: 'x',
      ticker: 'btc',
      interval: '1h',
      from: '2024-01-01T00:00:00.000Z',
      to: '2024-01-06T00:00:00.000Z',
      direction: 'forward',
      limit: 120,
    });
    expect(pager.loading()).toBe(true);
    expect(pager.loadMore('forward')).toBeNull(); // nothing loaded yet, the first page is in flight
    expect(pager.accept(first, answer(first, candles(JAN.from, 120)))).toBe(true);
    expect(pager.loading()).toBe(false);
    expect(pager.hasMore('backward')).toBe(false);
    expect(pager.loadMore('backward')).toBeNull();

    const second = pager.loadMore('forward')!;
    expect(second.window.from).toBe(at('2024-01-06T00:00:00Z'));
    expect(pager.snapshot().paging).toBe(true);
    expect(pager.loadMore('forward')).toBeNull(); // one in flight per dataset
    // The page overlaps the last loaded candle: it is kept once.
    expect(pager.accept(second, answer(second, candles(second.window.from - HOUR, 121)))).toBe(true);
    const times = pager.snapshot().candles.map((c) => c[0]);
    expect(times.length).toBe(240);
    expect(new Set(times).size).toBe(240);
    expect([...times].sort((a, b) => a - b)).toEqual(times);

    let pages = 2;
    for (let next = pager.loadMore('forward'); next; next = pager.loadMore('forward')) {
      pager.accept(next, answer(next, candles(next.window.from, 120)));
      pages += 1;
    }
    expect(pages).toBe(6);
    expect(pager.hasMore('forward')).toBe(false);
    expect(pager.snapshot().loaded).toEqual({ from: JAN.from, to: JAN.to });
  });

  it('drops answers of an older dataset, of another market or interval, and keeps candles on failure', () => {
    const pager = new CandlePager();
    const stale = pager.start(dataset())!;
    const fresh = pager.start(dataset({ key: 'run:1h:eth:y:', ticker: { ...JAN, tickerId: 'eth' }, algorithmId: 'y' }))!;
    expect(pager.accept(stale, answer(stale, candles(JAN.from, 5)))).toBe(false);
    expect(pager.fail(stale, 'late')).toBe(false);
    expect(pager.snapshot().candles).toEqual([]);
    expect(pager.accept(fresh, { interval: '4h', ticker_id: 'eth', candles: candles(JAN.from, 5) })).toBe(false);
    expect(pager.snapshot().candles).toEqual([]);

    const again = pager.start(dataset({ key: 'run:1h:eth:y:a', ticker: { ...JAN, tickerId: 'eth' }, algorithmId: 'y', anchor: JAN.from + 48 * HOUR }))!;
    expect(again.window).toEqual({ from: JAN.from + 48 * HOUR, to: JAN.from + 168 * HOUR });
    expect(pager.accept(again, answer(again, candles(again.window.from, 120)))).toBe(true);
    const back = pager.loadMore('backward')!;
    expect(back.window).toEqual({ from: JAN.from, to: JAN.from + 48 * HOUR });
    expect(pager.fail(back, { status: 500 })).toBe(true);
    expect(pager.snapshot().error).toEqual({ status: 500 });
    expect(pager.snapshot().candles.length).toBe(120);
    // A later page clears the error; backward pages go in front.
    const retry = pager.loadMore('backward')!;
    pager.accept(retry, answer(retry, candles(JAN.from, 48)));
    expect(pager.snapshot().error).toBeNull();
    expect(pager.snapshot().candles[0][0]).toBe(JAN.from);
    expect(pager.snapshot().candles.length).toBe(168);
  });
});

describe('run summaries', () => {
  const worth = (start: number, end: number, percent: number | null, drawdown?: number) => ({
    starting: { free_collateral: start, frozen_collateral: 0 },
    ending: { free_collateral: end - 10, frozen_collateral: 10 },
    return_absolute: end - start,
    return_percent: percent,
    peak: Math.max(start, end),
    max_drawdown_percent: drawdown,
  });
  const results = (algorithms: Record<string, AlgorithmResult>): RunResults => ({ algorithms });

  it('sums net worth, activity and fees over the instances', () => {
    const r = results({
      a: { net_worth: worth(1000, 1100, 10, 4), activity: { orders_submitted: 5, orders_filled: 3 }, fees_paid: { usd: 1.5, btc: 0 } },
      b: { net_worth: worth(1000, 900, -10, 12), activity: { orders_submitted: Number.NaN, orders_filled: 2 }, fees_paid: { usd: 0.5, eth: 2 } },
      c: { net_worth: null, fees_paid: { usd: -2 } },
    });
    expect(summariseRun(r)).toEqual({
      starting: 2000,
      ending: 2000,
      returnAbsolute: 0,
      returnPercent: 0,
      maxDrawdownPercent: 12,
      valued: 2,
      algorithms: 3,
    });
    expect(summariseActivity(r)).toEqual({ submitted: 5, filled: 5 });
    expect(summariseFees(r)).toEqual([{ asset: 'eth', amount: 2 }]);
    expect(balanceTotal({ free_collateral: 1, frozen_collateral: null })).toBeNaN();
    expect(summariseRun(results({ a: { net_worth: worth(0, 5, null) } }))?.returnPercent).toBeNull();
    for (const none of [null, undefined, results({ a: { net_worth: null } })]) expect(summariseRun(none)).toBeNull();
    expect(summariseActivity(null)).toBeNull();
    expect(summariseFees(null)).toBeNull();
  });

  it('sums trades and margin, and is null when no instance reports them', () => {
    const trades = (roundTrips: number, scored: number, wins: number, best: number | null, worst: number | null, holding: number | null) => ({
      round_trips: roundTrips, scored, wins, win_rate: null, realized_pnl: roundTrips * 10, best, worst, average_holding_steps: holding,
    });
    const margin = (peak: number, level: number | null, calls: number, liquidations: number, bankrupt: boolean) => ({
      peak_leverage: peak, lowest_margin_level: level, interest_paid: { usd: 1 }, margin_calls: calls, liquidations,
      bankruptcy: bankrupt ? { shortfall: 5, at: '2024-01-02T00:00:00Z' } : null,
    });
    const r = results({
      a: { net_worth: null, trades: trades(4, 4, 3, 50, -5, 10), margin: margin(2.5, 1.4, 1, 0, false) },
      b: { net_worth: null, trades: trades(2, 0, 0, null, -20, 4), margin: margin(0.5, null, 2, 1, true) },
      c: { net_worth: null },
    });
    expect(summariseTrades(r)).toEqual({
      roundTrips: 6, scored: 4, wins: 3, realizedPnl: 60, winRate: 0.75, best: 50, worst: -20, averageHoldingSteps: 8, reported: 2, algorithms: 3,
    });
    expect(summariseMargin(r)).toEqual({
      accounts: 2, algorithms: 3, peakLeverage: 2.5, lowestMarginLevel: 1.4, marginCalls: 3, liquidations: 1, bankruptcies: 1,
      interestPaid: [{ asset: 'usd', amount: 2 }],
    });
    expect(summariseTrades(results({ a: { net_worth: null, trades: trades(0, 0, 0, null, null, null) } }))).toMatchObject({
      winRate: null, best: null, worst: null, averageHoldingSteps: null,
    });
    expect(summariseTrades(results({ c: { net_worth: null } }))).toBeNull();
    expect(summariseMargin(results({ c: { net_worth: null } }))).toBeNull();
  });

  it('ranks instances by return, stable on ties, unranked ones last in the given order', () => {
    const r = results({
      a: { net_worth: worth(100, 105, 5, 3) },
      b: { net_worth: worth(100, 120, 20, 9) },
      c: { net_worth: worth(100, 100, null, 30) },
      d: { net_worth: worth(100, 105, 5, 9) },
      e: { net_worth: null },
    });
    const ranking = rankRun(r, ['e', 'a', 'b', 'c', 'd', 'missing']);
    expect(ranking.rows.map((row) => [row.id, row.rank])).toEqual([
      ['b', 1], ['a', 2], ['d', 3], ['e', null], ['c', null], ['missing', null],
    ]);
    expect(ranking.best?.id).toBe('b');
    expect(ranking.worst?.id).toBe('d');
    expect(ranking.worstDrawdown?.id).toBe('c');
    // Ties on drawdown go to the first given.
    expect(rankRun(r, ['d', 'b']).worstDrawdown?.id).toBe('d');
    expect(rankRun(null, ['a'])).toEqual({
      rows: [{ id: 'a', result: null, activity: null, trades: null, rank: null }], best: null, worst: null, worstDrawdown: null,
    });
  });
});

describe('markers of a busy run', () => {
  const markers = Array.from({ length: 10 }, (_, i) => ({
    at: JAN.from + i * HOUR, side: 'buy', traded: true, levered: false, leverage: null, price: 1, orderIds: [`o${i}`],
  }));
  it.each([
    ['few enough are all drawn', 10, null, ['o0', 'o1', 'o2', 'o3', 'o4', 'o5', 'o6', 'o7', 'o8', 'o9']],
    ['more are spread evenly', 4, null, ['o0', 'o3', 'o5', 'o8']],
    ['the selected order is always kept', 4, 'o9', ['o0', 'o3', 'o5', 'o8', 'o9']],
    ['the first one too', 5, 'o0', ['o0', 'o2', 'o4', 'o6', 'o8']],
  ])('%s', (_name, limit, selected, want) => {
    expect(sampleMarkers(markers, limit, selected).map((m) => m.orderIds[0])).toEqual(want);
  });
});
