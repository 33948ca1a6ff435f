import { configRecord } from '../../test/records';
import { describe, expect, it } from 'vitest';
import type { AlgorithmResult, Runner, RunResults } from '@/api/records';
import { ANY_DATE, type SimulationFilterState, type SimulationSortState } from '@/store/simulationSlices';
import {
  duplicateRequest,
  filterSimulations,
  isDeletable,
  isOperationAvailable,
  orderSimulations,
  planMakeSimulation,
  planMoveToLive,
  runFigures,
  runReturnPercent,
  simulationTypeLabel,
} from './rules';

const ids = () => {
  let n = 0;
  return () => `new-${++n}`;
};

function runner(over: Partial<Runner> & { name: string }): Runner {
  return {
    id: over.name,
    type: 'simulation',
    status: 'ready',
    created_at: '2025-06-10T12:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: { type: 'simulated', primary_quote_asset: 'usdt', initial_holdings: { usdt: 1000, btc: 0.5 }, maker_fee: 0.001, taker_fee: 0.002, margin: null },
    data: {},
    algorithms: {},
    ...over,
  };
}

const NO_FILTERS: SimulationFilterState = {
  name: '',
  createdAt: ANY_DATE,
  lastRun: ANY_DATE,
  execution: 'all',
  statuses: [],
  favorites: [],
};

describe('filterSimulations', () => {
  const list = [
    runner({ name: 'Alpha one', last_run_at: '2025-06-12T09:00:00Z', status: 'running', is_favorite: true }),
    runner({ name: 'beta', created_at: '2025-05-01T12:00:00Z' }),
    runner({ name: 'ALPHA two', status: 'error', created_at: '2025-06-20T12:00:00Z', last_run_at: '2025-06-21T12:00:00Z' }),
  ];
  const cases: [string, Partial<SimulationFilterState>, string[]][] = [
    ['no filter', {}, ['Alpha one', 'beta', 'ALPHA two']],
    ['name, trimmed and in any case', { name: '  alpha ' }, ['Alpha one', 'ALPHA two']],
    ['executed', { execution: 'executed' }, ['Alpha one', 'ALPHA two']],
    ['not executed', { execution: 'not_executed' }, ['beta']],
    ['status', { statuses: ['error', 'ready'] }, ['beta', 'ALPHA two']],
    ['bookmarked', { favorites: ['favorite'] }, ['Alpha one']],
    ['both bookmark states', { favorites: ['favorite', 'not_favorite'] }, ['Alpha one', 'beta', 'ALPHA two']],
    ['created on', { createdAt: { mode: 'on', from: '2025-06-10', to: null } }, ['Alpha one']],
    ['created before', { createdAt: { mode: 'before', from: '2025-06-10', to: null } }, ['beta']],
    ['created after', { createdAt: { mode: 'after', from: '2025-06-10', to: null } }, ['ALPHA two']],
    ['created between, both ends included', { createdAt: { mode: 'between', from: '2025-05-01', to: '2025-06-10' } }, ['Alpha one', 'beta']],
    ['between with only an end', { createdAt: { mode: 'between', from: null, to: '2025-05-31' } }, ['beta']],
    ['"on" without a day passes', { createdAt: { mode: 'on', from: null, to: null } }, ['Alpha one', 'beta', 'ALPHA two']],
    ['last run after: never run fails', { lastRun: { mode: 'after', from: '2025-01-01', to: null } }, ['Alpha one', 'ALPHA two']],
  ];
  for (const [name, filter, want] of cases)
    it(name, () => expect(filterSimulations(list, { ...NO_FILTERS, ...filter }).map((r) => r.name)).toEqual(want));
});

describe('orderSimulations', () => {
  const list = [
    runner({ name: 'beta', status: 'stopped', last_run_at: '2025-06-01T00:00:00Z' }),
    runner({ name: 'alpha', id: 'a1', status: 'paused' }),
    runner({ name: 'Alpha', id: 'a2', status: 'running', last_run_at: '2025-06-03T00:00:00Z' }),
    runner({ name: 'gamma', status: 'error', is_favorite: true }),
    runner({ name: 'Émile', status: 'ready', last_run_at: '2025-06-02T00:00:00Z' }),
  ];
  const cases: [SimulationSortState, string[]][] = [
    [{ field: 'name', order: 'asc' }, ['gamma', 'a1', 'a2', 'beta', 'Émile']],
    [{ field: 'name', order: 'desc' }, ['gamma', 'Émile', 'beta', 'a1', 'a2']],
    [{ field: 'status', order: 'asc' }, ['gamma', 'a2', 'a1', 'Émile', 'beta']],
    [{ field: 'last_run', order: 'asc' }, ['gamma', 'beta', 'Émile', 'a2', 'a1']],
    [{ field: 'last_run', order: 'desc' }, ['gamma', 'a2', 'Émile', 'beta', 'a1']],
  ];
  for (const [sort, want] of cases)
    it(`${sort.field} ${sort.order}`, () => expect(orderSimulations(list, sort).map((r) => (r.name.toLowerCase() === 'alpha' ? r.id : r.name))).toEqual(want));
});

describe('operations by status', () => {
  const table: [string, string[]][] = [
    ['ready', ['start', 'reset']],
    ['running', ['pause', 'stop']],
    ['paused', ['resume', 'stop', 'reset']],
    ['stopped', ['start', 'reset']],
    ['error', ['reset']],
    ['unheard-of', []],
  ];
  for (const [status, available] of table)
    it(status, () => {
      for (const op of ['start', 'stop', 'pause', 'resume', 'reset']) expect(isOperationAvailable(status, op)).toBe(available.includes(op));
    });
  it('keeps running and paused runners from deletion', () => {
    expect(['ready', 'running', 'paused', 'stopped', 'error'].filter((status) => isDeletable({ status: status as Runner['status'] }))).toEqual([
      'ready',
      'stopped',
      'error',
    ]);
  });
});

describe('run returns', () => {
  const worth = (start: number, end: number | null): AlgorithmResult => ({
    net_worth: {
      starting: { free_collateral: start, frozen_collateral: 0 },
      ending: { free_collateral: end, frozen_collateral: 0 },
      return_absolute: end === null ? null : end - start,
      return_percent: null,
      peak: null,
    },
  });
  const cases: [string, RunResults | null, number | null][] = [
    ['no results', null, null],
    ['nothing valued', { algorithms: { a: { net_worth: null } } }, null],
    ['combined over the valued algorithms', { algorithms: { a: worth(100, 150), b: worth(100, 90), c: { net_worth: null } } }, 20],
    ['a zero start has no return', { algorithms: { a: worth(0, 10) } }, null],
    ['a missing figure is not counted', { algorithms: { a: worth(1, null) } }, null],
  ];
  for (const [name, results, want] of cases) it(name, () => expect(runReturnPercent({ results })).toBe(want));

  it('gives one Return figure, or a best and a worst one', () => {
    const run = (s: number, e: number) => ({ results: { algorithms: { a: worth(s, e) } } });
    expect(runFigures([run(100, 110), { results: null }])).toEqual({ count: 2, single: 10, best: null, worst: null });
    expect(runFigures([run(100, 110), run(100, 95), { results: null }])).toEqual({ count: 3, single: null, best: 10, worst: -5 });
    expect(runFigures([{ results: null }])).toEqual({ count: 1, single: null, best: null, worst: null });
  });
});

describe('copies and conversions', () => {
  const source = runner({
    name: 'Alpha',
    data: {
      old1: { type: 'historical', ticker: 'btc', interval: '1h', start: '2025-06-01T00:00:00.000Z', end: '2025-07-01T00:00:00.000Z' },
      old2: { type: 'historical', ticker: 'aapl', interval: '1d', start: '2025-06-01T00:00:00.000Z', end: '2025-07-01T00:00:00.000Z' },
    },
    algorithms: {
      inst1: { id: 'sma', label: null, parameters: { fast_period: 3 }, data_sources: ['old2', 'ghost', 'old1'] },
      inst2: { id: 'rsi', label: 'r', parameters: null, data_sources: [] },
    },
  });

  it('duplicates under fresh ids that the algorithms follow', () => {
    const copy = duplicateRequest(source, ids());
    expect(copy).toEqual({
      type: 'simulation',
      name: 'Alpha (copy)',
      primary_quote_asset: 'usdt',
      initial_balances: [
        { asset: 'usdt', amount: 1000 },
        { asset: 'btc', amount: 0.5 },
      ],
      maker_fee: 0.001,
      taker_fee: 0.002,
      data: { 'new-1': source.data.old1, 'new-2': source.data.old2 },
      algorithms: [
        { id: 'sma', parameters: { fast_period: 3 }, data_sources: ['new-2', 'new-1'] },
        { id: 'rsi', label: 'r', data_sources: [] },
      ],
    });
  });

  const kinds: [Partial<Runner>, string, string][] = [
    [{}, 'simulation', 'paper'],
    [{ config: configRecord({ type: 'multi_simulated' }) }, 'multi_simulation', 'multi_paper'],
    [{ sweep: true, config: configRecord({ type: 'multi_simulated' }) }, 'sweep_simulation', 'sweep_paper'],
  ];
  for (const [over, copyType, liveType] of kinds)
    it(`${copyType} moves to ${liveType}`, () => {
      const r = runner({ name: 'k', ...over });
      expect(duplicateRequest(r).type).toBe(copyType);
      const [plan] = planMoveToLive([r], [], []);
      expect('request' in plan && plan.request.type).toBe(liveType);
      expect(simulationTypeLabel(r)).toBe({ simulation: 'Single account', multi_simulation: 'Comparison', sweep_simulation: 'Instrument sweep' }[copyType]);
    });

  it('plans the move to live pair by pair', () => {
    const tickers = [
      { id: 'btc', symbol: 'BTCUSDT', base: 'b', quote: 'u', market: 'XBIN', provider: 'binance' },
      { id: 'aapl', symbol: 'AAPL', base: 'a', quote: 'usd', market: 'XNAS', provider: 'eodhd' },
    ];
    const venues = [{ id: 'binance', name: 'Binance', market: 'XBIN' }];
    const onlyBtc = runner({ name: 'Beta', data: { s: source.data.old1 }, algorithms: { i: { id: 'sma', data_sources: ['s'] } } });
    const unknown = runner({ name: 'Gamma', data: { s: { ...source.data.old1, ticker: 'zzz' } } });
    const plans = planMoveToLive([source, onlyBtc, unknown, runner({ name: 'L', type: 'paper' })], tickers, venues, ids());
    expect(plans.map((p) => ('skipped' in p ? p.skipped : null))).toEqual([
      'Binance has no live feed for AAPL (XNAS).',
      null,
      'Binance has no live feed for an unknown pair.',
      'It is already a live simulation.',
    ]);
    const moved = plans[1];
    expect('request' in moved && moved.request).toMatchObject({
      type: 'paper',
      name: 'Beta',
      data: { 'new-1': { type: 'live', ticker: 'btc', interval: '1h', venue: 'binance' } },
      algorithms: [{ id: 'sma', data_sources: ['new-1'] }],
    });
  });

  it('makes a simulation over the engine range of the picked days', () => {
    const liveRunner = runner({
      name: 'Stream',
      type: 'paper',
      data: { s: { type: 'live', ticker: 'btc', interval: '1m', venue: 'binance' } },
    });
    const range = { start: '2025-06-01T00:00:00.000Z', end: '2025-07-01T00:00:00.000Z' };
    const [made, skipped] = planMakeSimulation([liveRunner, source], range, ids());
    expect('request' in made && made.request).toMatchObject({
      type: 'simulation',
      name: 'Stream',
      data: { 'new-1': { type: 'historical', ticker: 'btc', interval: '1m', ...range } },
    });
    expect(skipped).toEqual({ runner: source, skipped: 'It is already a simulation.' });
  });
});
