import { describe, expect, it } from 'vitest';
import type { DataSourceDescription } from '@/api/records';
import {
  addBalance,
  addDraftAlgorithm,
  buildCreateRequest,
  DEFAULT_MARGIN_DRAFT,
  describeMargin,
  emptyDraft,
  GROUP_ALGORITHM_ID,
  linkEverySourceOfSingle,
  marginConfigOf,
  percentToFraction,
  removeDraftDataSources,
  setDraftKind,
  toggleRestriction,
  validateAmount,
  validateChildLabel,
  validateDraft,
  validateFeePercent,
  validateGroup,
  validateLeverageLevels,
  validateMargin,
  type KindId,
  type SimulationDraft,
} from './draft';

const ids = (prefix: string) => {
  let n = 0;
  return () => `${prefix}${++n}`;
};

const historical = (ticker: string, interval = '1h'): DataSourceDescription => ({
  type: 'historical',
  ticker,
  interval,
  start: '2025-06-01T00:00:00.000Z',
  end: '2025-07-01T00:00:00.000Z',
});
const live = (ticker: string): DataSourceDescription => ({ type: 'live', ticker, interval: '1m', venue: 'binance' });

function ready(kind: KindId, sources: Record<string, DataSourceDescription>, algorithms: SimulationDraft['algorithms']): SimulationDraft {
  return {
    ...emptyDraft(),
    name: '  Alpha  ',
    kind,
    primaryQuoteAsset: 'usdt',
    balances: [{ asset: 'usdt', amount: 1000 }],
    dataSources: sources,
    algorithms,
  };
}

describe('field validators', () => {
  const fees: [string, string | null][] = [
    ['0.1', null],
    ['100', null],
    ['0', null],
    ['100.01', 'Cannot exceed 100%.'],
    ['-0.5', 'Cannot be negative.'],
    ['', 'Enter a number.'],
    ['1,5', 'Enter a number.'],
    ['Infinity', 'Enter a number.'],
  ];
  for (const [text, want] of fees) it(`fee ${JSON.stringify(text)}`, () => expect(validateFeePercent(text)).toBe(want));

  const amounts: [string, string | null][] = [
    ['', null],
    ['   ', null],
    ['1000', null],
    ['1e-7', null],
    ['0.123456', null],
    ['0.1234567', 'At most 6 decimals.'],
    ['0', 'Must be greater than zero.'],
    ['-3', 'Must be greater than zero.'],
    ['abc', 'Enter a number.'],
  ];
  for (const [text, want] of amounts) it(`amount ${JSON.stringify(text)}`, () => expect(validateAmount(text)).toBe(want));

  const ladders: [string, string | null][] = [
    ['2x; 3X 5×', null],
    ['2, 3', null],
    ['1.5,2.5', null],
    ['3, 2', 'Levels must go up: 2, 3, 5.'],
    ['2, 2', 'Levels must go up: 2, 3, 5.'],
    ['2 3 4 5 6 7 8 9 10', 'At most 8 levels.'],
    ['1, 2', 'Every level must be above 1.'],
    ['', 'Offer at least one level above 1.'],
    [' ,; ', 'Offer at least one level above 1.'],
    ['2, three', 'Enter numbers, separated by commas.'],
    ['2xx', 'Enter numbers, separated by commas.'],
  ];
  for (const [text, want] of ladders) it(`ladder ${JSON.stringify(text)}`, () => expect(validateLeverageLevels(text)).toBe(want));

  const labels: [string, string[], string | null][] = [
    ['fast', ['slow'], null],
    ['  ', [], 'Give it a label.'],
    ['a.b', [], 'A label may not contain /, . or @.'],
    ['x/y', [], 'A label may not contain /, . or @.'],
    ['me@home', [], 'A label may not contain /, . or @.'],
    [' fast ', ['fast'], 'Another algorithm here already has that label.'],
    ['fast', [' fast '], 'Another algorithm here already has that label.'],
  ];
  for (const [label, taken, want] of labels) it(`label ${JSON.stringify(label)}`, () => expect(validateChildLabel(label, taken)).toBe(want));
});

describe('validateMargin', () => {
  const on = { ...DEFAULT_MARGIN_DRAFT, enabled: true };
  const cases: [Partial<typeof on>, string | null][] = [
    [{}, null],
    [{ enabled: false, leverageLevels: 'nonsense' }, null],
    [{ leverageLevels: '3, 2' }, 'Check the leverage levels: levels must go up: 2, 3, 5.'],
    [{ leverageLevels: '2 3 4 5 6 7 8 9 10' }, 'Check the leverage levels: at most 8 levels.'],
    [{ marginCallLevel: '' }, 'Check the margin call level: enter a number.'],
    [{ normalLevel: '1' }, 'Check the normal level: must be above 1.'],
    [{ liquidationLevel: 'x' }, 'Check the liquidation level: enter a number.'],
    [{ liquidationLevel: '1.3' }, 'The liquidation level must be below the margin call level.'],
    [{ normalLevel: '1.3' }, 'The margin call level must be below the normal level.'],
    [
      { leverageLevels: '2, 3, 5' },
      '5x opens the account at a margin level of 1.25, at or below the margin call level — lower the ladder or the bars.',
    ],
    // 4x opens at 4/3 = 1.33..., just above the call at 1.3; a call at 1.34 is above it.
    [{ leverageLevels: '2, 4' }, null],
    [
      { leverageLevels: '2, 4', marginCallLevel: '1.34' },
      '4x opens the account at a margin level of 1.33, at or below the margin call level — lower the ladder or the bars.',
    ],
    [{ leverageLevels: '1.5', marginCallLevel: '2.9', normalLevel: '4' }, null],
    [
      { leverageLevels: '1.5', marginCallLevel: '3', normalLevel: '4' },
      '1.5x opens the account at a margin level of 3.00, at or below the margin call level — lower the ladder or the bars.',
    ],
    [{ hourlyInterestPercent: '-1' }, 'Check the interest rate: cannot be negative.'],
    [{ liquidationFeePercent: '' }, 'Check the liquidation fee: enter a number.'],
  ];
  for (const [change, want] of cases) it(JSON.stringify(change), () => expect(validateMargin({ ...on, ...change })).toBe(want));

  it('sends the defaults as fractions and numbers', () => {
    const config = marginConfigOf(on);
    expect(config).toEqual({
      leverage_levels: [2, 3],
      margin_call_level: 1.3,
      normal_level: 1.5,
      liquidation_level: 1.1,
      hourly_interest_rate: 0.00001,
      interest_rates: {},
      liquidation_fee: 0.02,
    });
    expect(describeMargin(config)).toBe('2x, 3x · call at 1.30 · liquidation at 1.10 · 0.001%/h');
    expect(describeMargin(undefined)).toBe('Spot');
    expect(marginConfigOf(DEFAULT_MARGIN_DRAFT)).toBeUndefined();
  });
});

describe('draft operations', () => {
  it('starts a live draft with the defaults and asks for a name first', () => {
    const d = emptyDraft('live');
    expect(d).toMatchObject({ kind: 'live', makerFeePercent: '0.1', takerFeePercent: '0.1', primaryQuoteAsset: null });
    expect(d.margin).toEqual(DEFAULT_MARGIN_DRAFT);
    expect(validateDraft(d)).toBe('Give the simulation a name.');
  });

  it('adds an amount to an existing balance without binary noise', () => {
    const once = addBalance([], 'btc', 0.2);
    expect(addBalance(once, 'btc', 0.1)).toEqual([{ asset: 'btc', amount: 0.3 }]);
    expect(addBalance(once, 'eth', 1)).toEqual([
      { asset: 'btc', amount: 0.2 },
      { asset: 'eth', amount: 1 },
    ]);
    expect(percentToFraction(0.1)).toBe(0.001);
  });

  it('drops the sources of the other family with their links when the kind changes', () => {
    const d = ready('single', { a: historical('btc'), b: live('eth') }, [{ key: 'k', id: 'algo', data_sources: ['a', 'b'] }]);
    const switched = setDraftKind(d, 'live');
    expect(Object.keys(switched.dataSources)).toEqual(['b']);
    expect(switched.algorithms[0].data_sources).toEqual(['b']);
    expect(removeDraftDataSources(d, ['b']).algorithms[0].data_sources).toEqual(['a']);
    expect(d.algorithms[0].data_sources).toEqual(['a', 'b']);
  });

  it('links every source to the only algorithm of a one-setup kind', () => {
    const d = ready('single', { a: historical('btc'), b: historical('eth') }, addDraftAlgorithm([], { id: 'algo', data_sources: [] }, ids('k')));
    expect(linkEverySourceOfSingle(d).algorithms[0].data_sources).toEqual(['a', 'b']);
    const multi = { ...d, kind: 'multi' as const };
    expect(linkEverySourceOfSingle(multi)).toBe(multi);
  });

  it('restricts a group child and returns to every source', () => {
    expect(toggleRestriction([], ['a', 'b', 'c'], 'b')).toEqual(['a', 'c']);
    expect(toggleRestriction(['a', 'c'], ['a', 'b', 'c'], 'b')).toEqual([]);
    expect(toggleRestriction(['a'], ['a', 'b'], 'a')).toEqual([]);
  });

  it('refuses duplicate and malformed group labels by the child', () => {
    const child = (label: string) => ({ label, algorithm: 'x', tickers: null });
    expect(validateGroup([])).toBe('A group needs at least one algorithm.');
    expect(validateGroup([child('fast'), child(' fast ')])).toBe('fast: Another algorithm here already has that label.');
    expect(validateGroup([child('a.b'), child('slow')])).toBe('a.b: A label may not contain /, . or @.');
    expect(validateGroup([child(' '), child('slow')])).toBe('An algorithm: Give it a label.');
  });
});

describe('validateDraft', () => {
  const base = ready('single', {}, []);
  const cases: [string, SimulationDraft, string | null][] = [
    ['an empty runner is accepted', base, null],
    ['no quote asset', { ...base, primaryQuoteAsset: null }, 'Pick a quote asset.'],
    ['a fee over 100', { ...base, takerFeePercent: '100.01' }, 'Check the fees: cannot exceed 100%.'],
    ['no balance', { ...base, balances: [] }, 'Add at least one initial balance.'],
    [
      'a live source on a simulation',
      { ...base, dataSources: { a: live('btc') } },
      'A simulation replays history only — remove the live data sources.',
    ],
    [
      'a historical source on a live simulation',
      { ...base, kind: 'live', dataSources: { a: historical('btc') } },
      'A live simulation reads live feeds only — remove the historical data sources.',
    ],
    [
      'a sweep over two intervals',
      { ...base, kind: 'sweep', dataSources: { a: historical('btc', '1h'), b: historical('eth', '1d') } },
      'An instrument sweep reads every instrument at one interval — set them all to the same one.',
    ],
    [
      'a sweep with an algorithm and no instrument',
      { ...base, kind: 'sweep', algorithms: [{ key: 'k', id: 'algo', data_sources: [] }] },
      'An instrument sweep runs its setup once per instrument — add at least one instrument.',
    ],
    [
      'two unlabelled copies of one algorithm on one account',
      {
        ...base,
        algorithms: [
          { key: 'k1', id: 'abcdef12-0000', data_sources: [] },
          { key: 'k2', id: 'abcdef12-0000', data_sources: [] },
        ],
      },
      'abcdef12: Another algorithm here already has that label.',
    ],
  ];
  for (const [name, draft, want] of cases) it(name, () => expect(validateDraft(draft)).toBe(want));
});

describe('buildCreateRequest', () => {
  const symbols: Record<string, string> = { 'btc-ticker': 'BTCUSDT', 'eth-ticker': 'ETHUSDT' };
  const lookup = (id: string) => symbols[id];
  const three = { a: historical('btc-ticker'), b: historical('eth-ticker'), c: historical('sol-ticker-id') };

  it('writes the flat body with fractions and trimmed name', () => {
    const d = { ...ready('single', {}, []), margin: { ...DEFAULT_MARGIN_DRAFT, enabled: true } };
    const body = buildCreateRequest(d, lookup);
    expect(body).toMatchObject({
      type: 'simulation',
      name: 'Alpha',
      primary_quote_asset: 'usdt',
      initial_balances: [{ asset: 'usdt', amount: 1000 }],
      maker_fee: 0.001,
      taker_fee: 0.001,
      data: {},
      algorithms: [],
    });
    expect(body.margin?.leverage_levels).toEqual([2, 3]);
    expect('margin' in buildCreateRequest(ready('single', {}, []))).toBe(false);
  });

  const cases: { name: string; draft: SimulationDraft; type: string; algorithms: unknown[] }[] = [
    {
      name: 'single account, one algorithm, reads every source',
      draft: ready('single', three, [{ key: 'k', id: 'sma', parameters: { fast_period: 5 }, data_sources: [] }]),
      type: 'simulation',
      algorithms: [{ id: 'sma', parameters: { fast_period: 5 }, data_sources: ['a', 'b', 'c'] }],
    },
    {
      name: 'single account, two algorithms, one group',
      draft: ready('single', three, [
        { key: 'k1', id: 'sma', label: ' fast ', parameters: { fast_period: 5 }, data_sources: [] },
        { key: 'k2', id: 'rsi-id-0000', parameters: {}, data_sources: ['a'] },
      ]),
      type: 'simulation',
      algorithms: [
        {
          id: GROUP_ALGORITHM_ID,
          parameters: {
            children: [
              { label: 'fast', algorithm: 'sma', parameters: { fast_period: 5 } },
              { label: 'rsi-id-0', algorithm: 'rsi-id-0000', tickers: ['btc-ticker'] },
            ],
            netting: false,
          },
          data_sources: ['a', 'b', 'c'],
        },
      ],
    },
    {
      name: 'comparison keeps each algorithm and its own sources',
      draft: ready('multi', three, [
        { key: 'k1', id: 'sma', label: 'fast', data_sources: ['b'] },
        { key: 'k2', id: 'rsi', data_sources: [] },
      ]),
      type: 'multi_simulation',
      algorithms: [
        { id: 'sma', label: 'fast', data_sources: ['b'] },
        { id: 'rsi', data_sources: [] },
      ],
    },
    {
      name: 'sweep, one algorithm, one description per instrument',
      draft: ready('sweep', { a: historical('btc-ticker'), b: historical('eth-ticker'), c: historical('sol-ticker-id') }, [
        { key: 'k', id: 'sma', label: 'ignored', parameters: {}, data_sources: [] },
      ]),
      type: 'sweep_simulation',
      algorithms: [
        { id: 'sma', label: 'BTCUSDT', parameters: {}, data_sources: ['a'] },
        { id: 'sma', label: 'ETHUSDT', parameters: {}, data_sources: ['b'] },
        { id: 'sma', label: 'sol-tick', parameters: {}, data_sources: ['c'] },
      ],
    },
    {
      name: 'sweep without an algorithm',
      draft: ready('sweep', three, []),
      type: 'sweep_simulation',
      algorithms: [],
    },
    {
      name: 'sweep of a group: children read the one instrument of their run',
      draft: ready('sweep', { a: historical('btc-ticker') }, [
        { key: 'k1', id: 'sma', label: 'x', data_sources: ['a'] },
        { key: 'k2', id: 'rsi', label: 'y', data_sources: ['a'] },
      ]),
      type: 'sweep_simulation',
      algorithms: [
        {
          id: GROUP_ALGORITHM_ID,
          label: 'BTCUSDT',
          parameters: { children: [{ label: 'x', algorithm: 'sma' }, { label: 'y', algorithm: 'rsi' }], netting: false },
          data_sources: ['a'],
        },
      ],
    },
    {
      name: 'live simulation',
      draft: ready('live', { a: live('btc-ticker') }, [{ key: 'k', id: 'sma', data_sources: [] }]),
      type: 'paper',
      algorithms: [{ id: 'sma', data_sources: ['a'] }],
    },
    {
      name: 'live comparison',
      draft: ready('live-multi', { a: live('btc-ticker') }, [{ key: 'k', id: 'sma', data_sources: ['a'] }]),
      type: 'multi_paper',
      algorithms: [{ id: 'sma', data_sources: ['a'] }],
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const body = buildCreateRequest(c.draft, lookup);
      expect(body.type).toBe(c.type);
      expect(body.algorithms).toEqual(c.algorithms);
      expect(body.data).toEqual(c.draft.dataSources);
      expect(JSON.stringify(body)).not.toContain('"key"');
    });
});
