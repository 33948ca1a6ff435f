import { describe, expect, it } from 'vitest';
import type { RunSummary, Runner } from '@/api/records';
import { GROUP_ALGORITHM_ID } from '@/setup/draft';
import { canonical, describeSetupChanges, setupChanges, type SetupAspect } from './setupChanges';
import { distinctTags, filterByTags, latestRun, newestFirst, outcomeShare, runRowFigures, selectedRunId, stepsText } from './runs';
import { addAlgorithmPlan, addOutcome, feeSave, missingLinks, removeOutcome, retimeBody, retimeOutcome } from './editing';
import { runnerRecord, runRecord } from '../../test/records';

const BTC = 'b7c3a1f0-0000-4000-8000-000000000001';
const ETH = 'b7c3a1f0-0000-4000-8000-000000000002';
const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';

function runner(patch: Partial<Runner> = {}): Runner {
  return runnerRecord({
    name: 'Crossover',
    config: {
      type: 'simulated',
      initial_holdings: { usdt: 1000 },
      primary_quote_asset: 'usdt',
      maker_fee: 0.001,
      taker_fee: 0.002,
    },
    data: {
      d1: { type: 'historical', ticker: BTC, interval: '1m', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' },
      d2: { type: 'historical', ticker: ETH, interval: '1m', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' },
    },
    algorithms: { a1: { id: SMA, label: null, parameters: { fast: 3, slow: 5 }, data_sources: ['d1', 'd2'] } },
    ...patch,
  });
}

describe('setupChanges', () => {
  const base = runner();
  const config = base.config;
  const d1 = { type: 'historical' as const, ticker: BTC, interval: '1m', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' };
  const margin = { leverage_levels: [2], margin_call_level: 1.5, normal_level: 2, liquidation_level: 1.1, hourly_interest_rate: 0, liquidation_fee: 0 };
  const cases: [string, Partial<Runner>, SetupAspect[]][] = [
    ['the same set-up', {}, []],
    [
      'the same range written another way',
      { data: { ...base.data, d1: { ...d1, start: '2024-01-01T00:00:00.000+00:00' } } },
      [],
    ],
    ['parameters in another key order', { algorithms: { a1: { ...base.algorithms.a1, parameters: { slow: 5, fast: 3 } } } }, []],
    ['sources listed in another order', { algorithms: { a1: { ...base.algorithms.a1, data_sources: ['d2', 'd1'] } } }, []],
    ['a source id the runner does not hold', { algorithms: { a1: { ...base.algorithms.a1, data_sources: ['d1', 'd2', 'gone'] } } }, []],
    ['a zero holding added', { config: { ...config, initial_holdings: { usdt: 1000, btc: 0 } } }, []],
    ['margin without interest rates', {}, []],
    ['another range and fees', { data: { ...base.data, d1: { ...d1, end: '2024-03-01T00:00:00Z' } }, config: { ...config, taker_fee: 0.003 } }, ['data', 'fees']],
    ['an algorithm reading one market less', { algorithms: { a1: { ...base.algorithms.a1, data_sources: ['d1'] } } }, ['algorithms']],
    ['other parameters', { algorithms: { a1: { ...base.algorithms.a1, parameters: { fast: 4, slow: 5 } } } }, ['algorithms']],
    ['another balance', { config: { ...config, initial_holdings: { usdt: 2000 } } }, ['holdings']],
    ['margin added', { config: { ...config, margin } }, ['margin']],
  ];
  it.each(cases)('%s', (_name, patch, want) => {
    expect(setupChanges(runner(patch), base)).toEqual(want);
  });

  it('takes a margin without interest rates for one with none', () => {
    const a = runner({ config: { ...config, margin } });
    const b = runner({ config: { ...config, margin: { ...margin, interest_rates: {} } } });
    expect(setupChanges(a, b)).toEqual([]);
  });

  it('treats a missing parameters object as an empty one', () => {
    const a = runner({ algorithms: { a1: { id: SMA, data_sources: ['d1', 'd2'] } } });
    const b = runner({ algorithms: { a1: { id: SMA, parameters: {}, data_sources: ['d1', 'd2'] } } });
    expect(setupChanges(a, b)).toEqual([]);
  });

  it.each([
    [[], ''],
    [['fees'], 'fees'],
    [['data', 'fees'], 'market data and fees'],
    [['data', 'algorithms', 'fees'], 'market data, algorithms and fees'],
  ] as [SetupAspect[], string][])('describes %j as "%s"', (aspects, text) => {
    expect(describeSetupChanges(aspects)).toBe(text);
  });

  it('writes canonical forms with sorted keys and no undefined entries', () => {
    expect(canonical({ b: 1, a: [true, null, 'x'], c: undefined })).toBe('{"a":[true,null,"x"],"b":1}');
    expect(canonical(undefined)).toBe('null');
    expect(canonical({ B: 1, a: 2 })).toBe('{"B":1,"a":2}');
  });
});

// A start of null stands for one that cannot be read.
const run = (id: string, started: string | null, patch: Partial<RunSummary> = {}): RunSummary => runRecord({ id, started_at: started ?? '', tags: [], ...patch });

describe('the runs list', () => {
  const runs = [run('a', '2025-01-02T00:00:00Z'), run('b', '2025-01-03T00:00:00Z'), run('c', '2025-01-03T00:00:00Z'), run('d', null)];

  it('orders newest first, keeping the listed order on equal starts', () => {
    expect(newestFirst(runs).map((r) => r.id)).toEqual(['b', 'c', 'a', 'd']);
    expect(latestRun(runs)?.id).toBe('b');
    expect(latestRun([])).toBeNull();
  });

  it.each([
    ['the pick while it is listed', 'a', 'a'],
    ['the newest when the pick was deleted', 'gone', 'b'],
    ['the newest without a pick', null, 'b'],
  ])('selects %s', (_name, picked, want) => {
    expect(selectedRunId(newestFirst(runs), picked)).toBe(want);
  });

  it('filters by every selected tag and forgets tags no run carries', () => {
    const tagged = [run('a', null, { tags: ['x', 'y'] }), run('b', null, { tags: ['y'] }), run('c', null, { tags: ['x'] })];
    expect(distinctTags(tagged)).toEqual(['x', 'y']);
    expect(filterByTags(tagged, ['y', 'gone'])).toEqual({ tags: ['y'], runs: [tagged[0], tagged[1]] });
    expect(filterByTags(tagged, ['x', 'y']).runs.map((r) => r.id)).toEqual(['a']);
    expect(filterByTags([run('a', null, { tags: ['x'] }), run('b', null, { tags: ['y'] })], ['x', 'y']).runs).toEqual([]);
  });

  it.each([
    ['failed at 417 of 1,000 steps', { outcome: { type: 'failed' }, steps_completed: 417, steps_total: 1000 }, 'at 42%'],
    ['completed', { outcome: { type: 'completed' }, steps_completed: 1000, steps_total: 1000 }, null],
    ['cancelled without a known total', { outcome: { type: 'cancelled' }, steps_completed: 5, steps_total: null }, null],
    ['past its total', { outcome: { type: 'cancelled' }, steps_completed: 1200, steps_total: 1000 }, 'at 100%'],
  ] as [string, Partial<RunSummary>, string | null][])('shows the share of a run %s', (_name, patch, want) => {
    expect(outcomeShare(run('x', null, patch))).toBe(want);
  });

  it('counts steps with and without a total', () => {
    expect(stepsText(run('x', null, { steps_completed: 12, steps_total: null }))).toBe('12 steps');
    expect(stepsText(run('x', null, { steps_completed: 12, steps_total: 1500 }))).toBe(`12 of ${(1500).toLocaleString()} steps`);
  });

  it('reads the figures of one account and of several', () => {
    const entry = (ret: number, dd: number, wins: number, scored: number) => ({
      net_worth: { starting: { free_collateral: 100, frozen_collateral: 0 }, ending: { free_collateral: 100 + ret, frozen_collateral: 0 }, return_absolute: ret, return_percent: ret, peak: 110, max_drawdown_percent: dd },
      activity: { orders_submitted: 4, orders_filled: 3 },
      trades: { round_trips: scored, scored, wins, win_rate: null, realized_pnl: 0, best: null, worst: null, average_holding_steps: null },
    });
    const results = { algorithms: { a: entry(10, 5, 1, 2), b: entry(-4, 9, 0, 2) } };
    expect(runRowFigures(run('x', null, { results }), false)).toEqual({ returnPercent: 10, best: true, maxDrawdown: 9, winRate: 25, filled: 6, submitted: 8 });
    expect(runRowFigures(run('x', null, { results: { algorithms: { a: entry(10, 5, 1, 2) } } }), true)).toEqual({
      returnPercent: 10,
      best: false,
      maxDrawdown: 5,
      winRate: 50,
      filled: 3,
      submitted: 4,
    });
    expect(runRowFigures(run('x', null, { results: null }), true)).toBeNull();
  });
});

describe('editing a saved set-up', () => {
  it('re-times historical sources by whole days and live ones by interval alone', () => {
    expect(retimeBody({ type: 'historical', start: '2024-03-01', end: '2024-03-31', interval: '5m' })).toEqual({
      start: '2024-03-01T00:00:00.000Z',
      end: '2024-04-01T00:00:00.000Z',
      interval: '5m',
    });
    expect(retimeBody({ type: 'live', interval: '1h' })).toEqual({ interval: '1h' });
  });

  it.each([
    [3, [], { ok: true, title: null }],
    [3, ['Refused'], { ok: false, title: '1 of 3 data sources kept their old range.', description: 'Refused' }],
    [2, ['First', 'Second'], { ok: false, title: 'The range could not be changed.', description: 'First' }],
  ] as [number, string[], object][])('reports a re-timing of %i sources with failures %j', (total, failures, want) => {
    expect(retimeOutcome(total, failures)).toEqual(want);
  });

  it('words additions and removals by count', () => {
    expect(addOutcome(1, [])).toEqual([{ ok: true, title: 'Data source added.' }]);
    expect(addOutcome(2, ['No such ticker'])).toEqual([
      { ok: true, title: '2 data sources added.' },
      { ok: false, title: '1 data source could not be added.', description: 'No such ticker' },
    ]);
    expect(addOutcome(0, ['a', 'b'])[0].title).toBe('2 data sources could not be added.');
    expect(removeOutcome(1, null).title).toBe('Data source removed.');
    expect(removeOutcome(3, null).title).toBe('3 data sources removed.');
    expect(removeOutcome(2, 'Busy')).toEqual({ ok: false, title: 'The data sources could not be removed.', description: 'Busy' });
  });

  it('links only the sources an instance does not read yet', () => {
    const r = runner({
      algorithms: {
        a1: { id: SMA, data_sources: ['d1'] },
        a2: { id: SMA, data_sources: ['d1', 'd2'] },
        a3: { id: SMA, data_sources: [] },
      },
    });
    expect(missingLinks(r)).toEqual([
      { instanceId: 'a1', data: ['d2'] },
      { instanceId: 'a3', data: ['d1', 'd2'] },
    ]);
  });

  it('adds a second algorithm to a single account as a group of two, then deletes the plain instance', () => {
    const plan = addAlgorithmPlan(runner(), { id: 'rsi-id', label: 'RSI', parameters: { period: 14 }, data_sources: [] }, () => 'SMA crossover');
    expect(plan.success).toBe('Algorithm added. The two now trade the account together.');
    expect(plan.steps.map((s) => s.kind)).toEqual(['add', 'delete']);
    const add = plan.steps[0] as { kind: 'add'; algorithm: { id: string; parameters: { children: unknown[] }; data_sources: string[] } };
    expect(add.algorithm.id).toBe(GROUP_ALGORITHM_ID);
    expect(add.algorithm.data_sources).toEqual(['d1', 'd2']);
    expect(add.algorithm.parameters.children).toEqual([
      { label: 'SMA crossover', algorithm: SMA, parameters: { fast: 3, slow: 5 } },
      { label: 'RSI', algorithm: 'rsi-id', parameters: { period: 14 } },
    ]);
    expect(plan.steps[1]).toEqual({ kind: 'delete', instanceId: 'a1' });
  });

  it('adds to a single account without instances reading every source, and to several accounts as given', () => {
    const empty = addAlgorithmPlan(runner({ algorithms: {} }), { id: SMA, data_sources: [] }, () => 'x');
    expect(empty.steps).toEqual([{ kind: 'add', algorithm: { id: SMA, data_sources: ['d1', 'd2'] } }]);
    const multi = runner({ config: { ...runner().config, type: 'multi_simulated' } });
    expect(addAlgorithmPlan(multi, { id: SMA, data_sources: ['d1'] }, () => 'x').steps).toEqual([
      { kind: 'add', algorithm: { id: SMA, data_sources: ['d1'] } },
    ]);
  });

  it('adds a member to a single group by changing its parameters', () => {
    const group = { id: GROUP_ALGORITHM_ID, parameters: { children: [{ label: 'A', algorithm: SMA }], netting: false }, data_sources: ['d1', 'd2'] };
    const plan = addAlgorithmPlan(runner({ algorithms: { g: group } }), { id: 'rsi-id', label: 'B', data_sources: [] }, () => 'x');
    expect(plan.steps).toEqual([
      { kind: 'change', instanceId: 'g', params: { children: [{ label: 'A', algorithm: SMA }, { label: 'B', algorithm: 'rsi-id' }], netting: false } },
    ]);
  });

  it.each([
    ['101', { kind: 'problem', title: 'Maker fee unchanged.', detail: 'Cannot exceed 100%.' }],
    ['abc', { kind: 'problem', title: 'Maker fee unchanged.', detail: 'Enter a number.' }],
    ['0.1', { kind: 'unchanged' }],
    ['0.25', { kind: 'save', config: { type: 'simulated', maker_fee: 0.0025, taker_fee: 0.002 } }],
  ] as [string, object][])('saves a maker fee of "%s" as %j', (text, want) => {
    expect(feeSave({ type: 'simulated', maker_fee: 0.001, taker_fee: 0.002 }, 'maker_fee', 'Maker fee', text)).toEqual(want);
  });
});
