import { describe, expect, it } from 'vitest';
import type { Runner } from '@/api/records';
import { GROUP_ALGORITHM_ID, groupParameters } from '@/setup/draft';
import { instancesBySource, planSize, setupMembers, setupOfMembers, sweepDrift, sweepPlan, sweepSetup, type SweepSetup } from './sweep';

const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';
const RSI = 'a1b2c3d4-0000-4000-8000-00000000000b';
const TICKERS: Record<string, string> = { tb: 'BTCUSDT', te: 'ETHUSDT', ts: 'SOLUSDT', ta: 'ADAUSDT' };
const symbolOf = (id: string) => TICKERS[id];
const range = { type: 'historical' as const, interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' };
const four = { d1: { ...range, ticker: 'tb' }, d2: { ...range, ticker: 'te' }, d3: { ...range, ticker: 'ts' }, d4: { ...range, ticker: 'ta' } };
const p = { fast_period: 3, slow_period: 9 };

type Algorithms = Runner['algorithms'];
// An instance reading one source; ABSENT leaves its parameters out.
const ABSENT = Symbol('absent');
const on = (source: string, parameters: Record<string, unknown> | null | typeof ABSENT = p, id = SMA, label?: string) => ({
  id,
  ...(parameters === ABSENT ? {} : { parameters }),
  data_sources: [source],
  ...(label ? { label } : {}),
});
const runner = (algorithms: Algorithms, data: Runner['data'] = four) => ({ data, algorithms });
const held: Algorithms = { a1: on('d1'), a2: on('d2'), a3: on('d3'), a4: on('d4') };
const setupOfSma: SweepSetup = { id: SMA, parameters: p };

describe('sweepSetup', () => {
  const group = (fast: number) => ({
    id: GROUP_ALGORITHM_ID,
    parameters: groupParameters([
      { label: 'Fast', algorithm: SMA, parameters: { fast_period: fast }, tickers: null },
      { label: 'RSI', algorithm: RSI, tickers: null },
    ]),
  });
  const cases: { name: string; algorithms: Algorithms; want: { id: string; parameters: unknown; instanceId: string } | null }[] = [
    { name: 'no instance', algorithms: {}, want: null },
    { name: 'every instance alike', algorithms: held, want: { id: SMA, parameters: p, instanceId: 'a1' } },
    {
      name: 'the largest group wins over the first',
      algorithms: { a1: on('d1', { fast_period: 5 }), a2: on('d2'), a3: on('d3'), a4: on('d4', ABSENT, RSI) },
      want: { id: SMA, parameters: p, instanceId: 'a2' },
    },
    {
      name: 'a tie goes to the first found',
      algorithms: { a1: on('d1', ABSENT, RSI), a2: on('d2'), a3: on('d3', ABSENT, RSI), a4: on('d4') },
      want: { id: RSI, parameters: null, instanceId: 'a1' },
    },
    {
      name: 'parameters compare in canonical form, absent as an empty object',
      algorithms: {
        a1: on('d1', { slow_period: 9, fast_period: 3 }),
        a2: on('d2'),
        a3: on('d3', {}, RSI),
        a4: on('d4', null, RSI),
        a5: on('d4', ABSENT, RSI),
      },
      want: { id: RSI, parameters: {}, instanceId: 'a3' },
    },
    {
      name: 'groups count by their members',
      algorithms: { a1: { ...group(3), data_sources: ['d1'] }, a2: { ...group(4), data_sources: ['d2'] }, a3: { ...group(4), data_sources: ['d3'] } },
      want: { id: GROUP_ALGORITHM_ID, parameters: group(4).parameters, instanceId: 'a2' },
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(sweepSetup(runner(c.algorithms))).toEqual(c.want);
    });
});

describe('sweepPlan', () => {
  const cases: { name: string; algorithms: Algorithms; data?: Runner['data']; setup: SweepSetup | null; want: ReturnType<typeof sweepPlan> }[] = [
    {
      name: 'two new instruments get the setup, labelled by their symbols',
      algorithms: { a1: on('d1', p, SMA, 'BTCUSDT'), a2: on('d2', p, SMA, 'ETHUSDT') },
      setup: setupOfSma,
      want: {
        add: [
          { id: SMA, label: 'SOLUSDT', parameters: p, data_sources: ['d3'] },
          { id: SMA, label: 'ADAUSDT', parameters: p, data_sources: ['d4'] },
        ],
        change: [],
        remove: [],
      },
    },
    {
      name: 'the one differently configured instance is reconfigured, nothing else',
      algorithms: { ...held, a3: on('d3', { fast_period: 5, slow_period: 9 }) },
      setup: setupOfSma,
      want: { add: [], change: [{ instanceId: 'a3', params: p }], remove: [] },
    },
    {
      name: 'without a setup every instance goes',
      algorithms: held,
      setup: null,
      want: { add: [], change: [], remove: ['a1', 'a2', 'a3', 'a4'] },
    },
    {
      name: 'an instance of another definition is replaced under its own label, or the symbol',
      algorithms: { a1: on('d1'), a2: on('d2', ABSENT, RSI, 'Mine'), a3: on('d3', ABSENT, RSI), a4: on('d4') },
      setup: setupOfSma,
      want: {
        add: [
          { id: SMA, label: 'Mine', parameters: p, data_sources: ['d2'] },
          { id: SMA, label: 'SOLUSDT', parameters: p, data_sources: ['d3'] },
        ],
        change: [],
        remove: ['a2', 'a3'],
      },
    },
    {
      name: 'of two instances on one source the one holding the setup stays; one reading two sources goes',
      algorithms: { a1: on('d1', { fast_period: 8 }), a2: on('d1'), a3: { id: SMA, parameters: p, data_sources: ['d2', 'd3'] }, a4: on('d4') },
      setup: setupOfSma,
      want: {
        add: [
          { id: SMA, label: 'ETHUSDT', parameters: p, data_sources: ['d2'] },
          { id: SMA, label: 'SOLUSDT', parameters: p, data_sources: ['d3'] },
        ],
        change: [],
        remove: ['a1', 'a3'],
      },
    },
    {
      name: 'a setup without parameters reconfigures with an empty object; absent and empty are alike',
      algorithms: { a1: on('d1', ABSENT), a2: on('d2', {}), a3: on('d3', { fast_period: 5 }), a4: on('d4', null) },
      setup: { id: SMA, parameters: null },
      want: { add: [], change: [{ instanceId: 'a3', params: {} }], remove: [] },
    },
    {
      name: 'an unknown ticker labels by its id',
      algorithms: {},
      data: { d9: { ...range, ticker: '0123456789abcdef' } },
      setup: { id: SMA, parameters: null },
      want: { add: [{ id: SMA, label: '01234567', parameters: null, data_sources: ['d9'] }], change: [], remove: [] },
    },
    {
      name: 'an instance reading a source the runner no longer has goes',
      algorithms: { ...held, a5: on('gone') },
      setup: setupOfSma,
      want: { add: [], change: [], remove: ['a5'] },
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const plan = sweepPlan(runner(c.algorithms, c.data), c.setup, symbolOf);
      expect(plan).toEqual(c.want);
      expect(planSize(plan)).toBe(c.want.add.length + c.want.change.length + c.want.remove.length);
    });

  it('is empty for a runner that holds its own setup everywhere', () => {
    const r = runner(held);
    expect(planSize(sweepPlan(r, sweepSetup(r), symbolOf))).toBe(0);
  });
});

describe('instancesBySource', () => {
  it('lists the instances reading exactly one source under it, in order', () => {
    const by = instancesBySource(runner({ a1: on('d1'), a2: { id: SMA, data_sources: ['d1', 'd2'] }, a3: on('d1'), a4: { id: SMA } }));
    expect([...by.keys()]).toEqual(['d1']);
    expect(by.get('d1')!.map(([id]) => id)).toEqual(['a1', 'a3']);
  });
});

describe('sweepDrift', () => {
  const cases: { name: string; algorithms: Algorithms; data?: Runner['data']; want: string | null }[] = [
    { name: 'every instrument holds the setup', algorithms: held, want: null },
    { name: 'no algorithm yet', algorithms: {}, want: null },
    {
      name: 'one of four configured differently',
      algorithms: { ...held, a3: on('d3', { fast_period: 5 }) },
      want: '1 of 4 instruments does not hold the setup, so the sweep will not run.',
    },
    {
      name: 'two of four without an instance',
      algorithms: { a1: on('d1'), a2: on('d2') },
      want: '2 of 4 instruments do not hold the setup, so the sweep will not run.',
    },
    {
      name: 'one instrument read twice',
      algorithms: { a1: on('d1'), a2: on('d1') },
      data: { d1: four.d1 },
      want: '1 of 1 instrument does not hold the setup, so the sweep will not run.',
    },
    {
      name: 'an instance that belongs to no instrument',
      algorithms: { ...held, a5: { id: SMA, parameters: p, data_sources: [] } },
      want: 'Some algorithm instances belong to no instrument, so the sweep will not run.',
    },
    {
      name: 'instances without any instrument',
      algorithms: { a1: on('gone') },
      data: {},
      want: 'Some algorithm instances belong to no instrument, so the sweep will not run.',
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(sweepDrift(runner(c.algorithms, c.data))).toBe(c.want);
    });
});

describe('setup members', () => {
  it('turns a plain setup into one member under its title and back', () => {
    const members = setupMembers(setupOfSma, 'SMA Crossover');
    expect(members).toEqual([{ label: 'SMA Crossover', algorithm: SMA, parameters: p, tickers: null }]);
    expect(setupOfMembers(members)).toEqual(setupOfSma);
    expect(setupMembers({ id: RSI, parameters: {} }, 'RSI')).toEqual([{ label: 'RSI', algorithm: RSI, tickers: null }]);
  });
  it('makes a group of several, the one of a single member, and none of none', () => {
    const two = [
      { label: 'Fast', algorithm: SMA, parameters: p, tickers: null },
      { label: 'RSI', algorithm: RSI, tickers: null },
    ];
    const group = setupOfMembers(two)!;
    expect(group.id).toBe(GROUP_ALGORITHM_ID);
    expect(setupMembers(group, 'ignored')).toEqual(two);
    expect(setupOfMembers([two[1]])).toEqual({ id: RSI, parameters: null });
    expect(setupOfMembers([])).toBeNull();
  });
});
