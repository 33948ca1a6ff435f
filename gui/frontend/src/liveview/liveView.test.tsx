import { fixedSizeObserver } from '../../test/resizeObserver';
import { pageRecord, tickerRecord } from '../../test/records';
import type { Candle, PerformancePage } from '@/api/records';
import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { svgChart } from '@/charts/useEChart';
import { parseLiveStep } from '@/live/payloads';
import { setAnimationsEnabled } from '@/store/settingsSlice';
import type { LiveStep } from '@/store/simulationSlices';
import { makeStore } from '@/store/store';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { eventTo, renderOnRoute, storeOnEngine } from '../../test/pages';
import { FadeIn } from './FadeIn';
import { LiveSimulationPageRoute, LiveSimulationToolbarRoute } from './LiveSimulationPage';
import { historyPoints, livePerformanceQuery, useLiveNetWorth } from './netWorth';
import { centreOnTime } from './stream';

globalThis.ResizeObserver ??= fixedSizeObserver();

const MIN = 60_000;
const T0 = Date.parse('2025-03-04T10:00:00Z');
const both = (algorithm: string, rows: [number, number, number][]): PerformancePage => pageRecord({ algorithm_id: algorithm, resolution: '1m', type: 'both', points: rows });

describe('the live net-worth history', () => {
  it('combines two accounts at each time both have, +10 % on 1,100 and -10 % on 900 making 2,000 at 0 %', () => {
    const a = both('a1', [
      [T0, 10, 1100],
      [T0 + MIN, 20, 1200],
      [T0 + 2 * MIN, 5, 1050],
    ]);
    // The second account lacks the middle time and has one the first has not.
    const b = both('a2', [
      [T0, -10, 900],
      [T0 + 2 * MIN, 0, 1000],
      [T0 + 3 * MIN, 0, 1000],
    ]);
    const points = historyPoints([a, b], false, false);
    expect(points.map((p) => p.at)).toEqual([T0, T0 + 2 * MIN]);
    expect(points[0]).toMatchObject({ total: 2000, free: 2000, frozen: 0 });
    expect(points[0].percent).toBeCloseTo(0, 10);
    expect(points[1].total).toBe(2050);
    expect(points[1].percent).toBeCloseTo(2.5, 10);
    // One account (a single-account broker): the first instance's points as they are.
    expect(historyPoints([a, b], true, false).map((p) => [p.at, p.total, p.percent])).toEqual([
      [T0, 1100, 10],
      [T0 + MIN, 1200, 20],
      [T0 + 2 * MIN, 1050, 5],
    ]);
  });

  it('reads what the account owes and its level with margin, and skips times without a value', () => {
    const page: PerformancePage = {
      next_cursor: null,
      prev_cursor: null,
      algorithm_id: 'a1',
      resolution: '1m',
      type: 'percent,asset,liabilities,margin_level',
      points: [
        [T0, 1, 1010, 0, null],
        [T0 + MIN, 2, null, 5, 3],
        [T0 + 2 * MIN, null, 990, 40, 2.5],
      ],
    };
    expect(historyPoints([page], true, true)).toEqual([
      { at: T0, free: 1010, frozen: 0, total: 1010, percent: 1, liabilities: 0, margin_level: null },
      { at: T0 + 2 * MIN, free: 990, frozen: 0, total: 990, percent: null, liabilities: 40, margin_level: 2.5 },
    ]);
    expect(livePerformanceQuery('a1', '1m', true)).toEqual({ algorithm: 'a1', resolution: '1m', type: 'percent,asset,liabilities,margin_level', direction: 'backward', limit: 500 });
    expect(livePerformanceQuery('a1', '1m', false).type).toBe('both');
  });

  const stepOf = (timestamp: number, total: number, percent: number): LiveStep =>
    parseLiveStep({ kind: 'step', run_id: 'run', timestamp, candles: {}, algorithms: { a1: { account: { free: total, frozen: 0, total, percent } } } })!;

  it('adds each step to the history read, keeps its account as now, and starts from now after a failed read', async () => {
    const asked: { algorithm: string; resolve: (p: PerformancePage) => void; reject: (e: unknown) => void }[] = [];
    const fetchPage = (algorithm: string) => new Promise<PerformancePage>((resolve, reject) => asked.push({ algorithm, resolve, reject }));
    const { result, rerender } = renderHook(({ run, step }: { run: string; step?: LiveStep }) => useLiveNetWorth(run, ['a1'], '1m', true, false, step, fetchPage), {
      initialProps: { run: 'run', step: undefined as LiveStep | undefined },
    });
    expect(result.current.loading).toBe(true);
    await act(async () => asked[0].resolve(both('a1', [[T0, 0, 1000], [T0 + MIN, 1, 1010]])));
    expect(result.current.points.map((p) => p.total)).toEqual([1000, 1010]);
    expect(result.current.now).toBeNull();

    // A step inside the last minute replaces its point; the next minute's adds one.
    rerender({ run: 'run', step: stepOf(T0 + MIN + 30_000, 1020, 2) });
    expect(result.current.points.map((p) => [p.at, p.total])).toEqual([
      [T0, 1000],
      [T0 + MIN, 1020],
    ]);
    expect(result.current.now).toMatchObject({ at: T0 + MIN, total: 1020 });
    const third = stepOf(T0 + 2 * MIN + 1, 1030, 3);
    rerender({ run: 'run', step: third });
    expect(result.current.points).toHaveLength(3);

    // Another run: a fresh read, whose failure leaves the history to the steps that follow.
    rerender({ run: 'other', step: third });
    expect(result.current.points).toEqual([]);
    expect(result.current.now).toBeNull();
    await act(async () => asked[1].reject({ status: 500, data: { message: 'no' } }));
    expect(result.current.error).not.toBeNull();
    expect(result.current.loading).toBe(false);
    rerender({ run: 'other', step: stepOf(T0 + 3 * MIN, 1040, 4) });
    expect(result.current.points.map((p) => p.total)).toEqual([1040]);
  });
});

describe('centring on a picked order', () => {
  const candles: Candle[] = Array.from({ length: 300 }, (_, i) => [T0 + i * MIN, 1, 1, 1, 1, 1]);
  const last = T0 + 299 * MIN;
  it.each([
    ['120 candles around the order without a window', T0 + 100 * MIN, null, { start: T0 + 40 * MIN, end: T0 + 160 * MIN }],
    ['the window keeps its width', T0 + 100 * MIN, { start: T0, end: T0 + 10 * MIN }, { start: T0 + 95 * MIN, end: T0 + 105 * MIN }],
    ['clamped at the start', T0 + 10 * MIN, null, { start: T0, end: T0 + 120 * MIN }],
    ['clamped at the end', last - MIN, null, { start: last - 120 * MIN, end: last }],
    ['no wider than what is loaded', T0 + 100 * MIN, { start: T0 - 1000 * MIN, end: last + 1000 * MIN }, { start: T0, end: last }],
    ['an order before the loaded candles moves nothing', T0 - MIN, null, null],
    ['an order after them moves nothing', last + 1, null, null],
    ['an unreadable time moves nothing', NaN, null, null],
  ] as const)('%s', (_name, time, window, want) => {
    expect(centreOnTime(time, candles, window, '1m')).toEqual(want);
  });
});

describe('a changed figure', () => {
  it('fades in when its text changes, not when it appears, and not with animations off', () => {
    const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
    const view = render(
      <Provider store={store}>
        <FadeIn value="1.00" />
      </Provider>,
    );
    const figure = () => screen.getByText(/^\d/);
    expect(figure()).toHaveAttribute('data-fading', 'false');
    view.rerender(
      <Provider store={store}>
        <FadeIn value="2.00" />
      </Provider>,
    );
    expect(figure()).toHaveAttribute('data-fading', 'true');
    expect(figure()).toHaveClass('animate-fade-in');
    // A second change restarts the fade on a new element; its end ends the fade.
    view.rerender(
      <Provider store={store}>
        <FadeIn value="3.00" />
      </Provider>,
    );
    expect(figure()).toHaveAttribute('data-changes', '2');
    fireEvent.animationEnd(figure());
    expect(figure()).toHaveAttribute('data-fading', 'false');
    view.rerender(
      <Provider store={store}>
        <FadeIn value="3.00" />
      </Provider>,
    );
    expect(figure()).toHaveAttribute('data-fading', 'false');

    act(() => {
      store.dispatch(setAnimationsEnabled(false));
    });
    view.rerender(
      <Provider store={store}>
        <FadeIn value="4.00" />
      </Provider>,
    );
    expect(figure()).toHaveAttribute('data-fading', 'false');
  });
});

// ---- the live view against a stand-in engine -------------------------------------------------

const BTC = 'b7c3a1f0-0000-4000-8000-000000000001';
const runner = {
  id: 'p1',
  type: 'paper',
  name: 'Paper pair',
  status: 'running',
  created_at: '2025-03-01T00:00:00Z',
  last_run_at: null,
  is_favorite: false,
  paused_run: null,
  sweep: false,
  config: { type: 'multi_simulated', initial_holdings: { usdt: 1000 }, primary_quote_asset: 'usdt', maker_fee: 0.001, taker_fee: 0.001 },
  data: { m: { type: 'live', ticker: BTC, interval: '1m', venue: 'binance' } },
  algorithms: { a1: { id: 'sma', label: 'Fast', parameters: {}, data_sources: ['m'] }, a2: { id: 'sma', label: 'Slow', parameters: {}, data_sources: ['m'] } },
};
const record = { run_id: 'lr1', runner_id: 'p1', started_at: '2025-03-04T10:00:00Z', data: runner.data, algorithms: runner.algorithms, warm_up: {} };
const HISTORY: Record<string, [number, number, number][]> = {
  a1: [
    [T0 + 298 * MIN, 10, 1100],
    [T0 + 299 * MIN, 10, 1100],
  ],
  a2: [
    [T0 + 298 * MIN, -10, 900],
    [T0 + 299 * MIN, -10, 900],
  ],
};
const ORDER = { order_id: 'o1', ticker: BTC, side: 'buy', order_type: 'market', status: 'filled', submitted_at: new Date(T0 + 100 * MIN).toISOString(), resolved_at: new Date(T0 + 100 * MIN).toISOString(), filled_quantity: 0.5, average_fill_price: 101 };

let engine: EngineStandIn;
beforeAll(async () => {
  const byQuery =
    (answer: (q: URLSearchParams) => unknown): Route =>
    (req, res) =>
      json(200, answer(new URL(req.url, 'http://x').searchParams))(req, res);
  engine = await startEngineStandIn({
    'GET /v1/runner/p1': json(200, runner),
    'GET /v1/live/p1': json(200, record),
    'GET /v1/live/p1/performance': byQuery((q) => ({ algorithm_id: q.get('algorithm'), resolution: q.get('resolution'), type: q.get('type'), points: HISTORY[q.get('algorithm') ?? ''] ?? [], next_cursor: null, prev_cursor: null })),
    'GET /v1/live/p1/data': byQuery((q) => ({ ticker_id: q.get('ticker'), candles: Array.from({ length: 300 }, (_, i) => [T0 + i * MIN, 100, 101, 99, 100, 1]) })),
    'GET /v1/live/p1/actions': byQuery((q) => ({ actions: q.get('algorithm') === 'a1' ? [ORDER] : [] })),
    'GET /v1/algorithms': json(200, [{ id: 'sma', name: 'SMA crossover', available: true }]),
    'GET /v1/ticker': json(200, [tickerRecord({ id: BTC, symbol: 'BTCUSDT' })]),
    'GET /v1/asset': json(200, [{ id: 'usdt', symbol: 'USDT', name: 'Tether', type: 'crypto' }]),
    'GET /v1/venue/live': json(200, [{ id: 'binance', name: 'Binance', market: 'binance' }]),
  });
});
afterAll(async () => {
  await engine.close();
});
beforeEach(() => {
  engine.received.length = 0;
});

function renderLive() {
  const store = storeOnEngine(engine.port);
  const page = (
    <>
      <div data-testid="toolbar">
        <LiveSimulationToolbarRoute />
      </div>
      <LiveSimulationPageRoute />
    </>
  );
  renderOnRoute(store, page, '/live/p1', svgChart);
  const step = (payload: unknown) =>
    eventTo(store, 'lr1', payload);
  return { step };
}

const figure = (label: string) => within(screen.getByText(label, { selector: 'span' }).closest('[data-figure]') as HTMLElement).getByText(/./, { selector: '[data-fading]' });

describe('the live view against the engine', () => {
  it('draws the combined history, grows it with a step whose figures fade in, and centres the charts on a picked order', async () => {
    const { step } = renderLive();
    const frame = await screen.findByTestId('live-net-worth');
    const chart = await within(frame).findByTestId('run-performance-chart');
    await waitFor(() => expect(chart).toHaveAttribute('data-points', '2'));
    expect(within(frame).getByText('Net worth since the run started, in USDT')).toBeInTheDocument();
    // Both accounts asked together, in every value type the page shows, from the end backwards.
    const asked = engine.received.filter((r) => r.url.startsWith('/v1/live/p1/performance')).map((r) => Object.fromEntries(new URL(r.url, 'http://x').searchParams));
    expect(asked.map((q) => q.algorithm).sort()).toEqual(['a1', 'a2']);
    expect(asked[0]).toMatchObject({ resolution: '1m', type: 'both', direction: 'backward', limit: '500' });
    // Before any step the figures are the last history point: 1,100 and 900 at ±10 % make 2,000 at 0 %.
    await waitFor(() => expect(figure('Net worth, USDT')).toHaveTextContent('2,000.00'));
    expect(figure('Since start')).toHaveTextContent('0.00%');
    expect(figure('Free · in orders')).toHaveTextContent('—');

    step({
      kind: 'step',
      run_id: 'lr1',
      timestamp: T0 + 300 * MIN + 5_000,
      candles: { [BTC]: { open: 100, high: 102, low: 99, close: 101.5, volume: 1 } },
      algorithms: {
        a1: { indicators: {}, account: { free: 1200, frozen: 0, total: 1200, percent: 20 } },
        a2: { indicators: {}, account: { free: 850, frozen: 50, total: 900, percent: -10 } },
      },
    });
    await waitFor(() => expect(chart).toHaveAttribute('data-points', '3'));
    expect(figure('Net worth, USDT')).toHaveTextContent('2,100.00');
    expect(figure('Net worth, USDT')).toHaveAttribute('data-fading', 'true');
    expect(figure('Since start')).toHaveTextContent('+5.00%');
    expect(figure('Free · in orders')).toHaveTextContent('2,050 · 50');
    // The toolbar's dot pings once for the step, which came just now.
    const indicator = within(screen.getByTestId('toolbar')).getByTestId('step-indicator');
    expect(indicator).toHaveTextContent(/last step \d+s ago/);
    expect(indicator.querySelector('.animate-ping-once')).not.toBeNull();
    fireEvent.animationEnd(figure('Net worth, USDT'));
    expect(figure('Net worth, USDT')).toHaveAttribute('data-fading', 'false');

    // The view follows the market until an order far back is picked: the charts centre on it.
    expect(screen.getByTestId('follow-state')).toHaveTextContent('following the latest candle');
    const activity = screen.getByRole('generic', { name: 'Activity' });
    const entry = await within(activity).findByRole('button', { name: /Buy 0\.5 at 101/ });
    fireEvent.click(entry);
    const candles = screen.getByTestId('run-candle-chart');
    await waitFor(() => expect(candles).toHaveAttribute('data-selected-order', 'o1'));
    expect(await screen.findByRole('button', { name: 'Return to live' })).toBeInTheDocument();
    await waitFor(() => expect(candles.dataset.shown).toBe(`${T0 + 40 * MIN}:${T0 + 160 * MIN}`));
    fireEvent.click(screen.getByRole('button', { name: 'Return to live' }));
    expect(await screen.findByTestId('follow-state')).toBeInTheDocument();
  });
});
