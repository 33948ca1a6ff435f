// Every count and amount of the run page, the simulation page and the account card, written
// with the user's locale: these tests run in English (see package.json), so a count of 2328
// reads 2,328 and an amount of 10000 reads 10,000 wherever it shows.
import type { RunSummary } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { comparisonRowTexts, runFigureTiles } from '@/run/figures';
import type { AlgorithmResult, RunResults } from '@/api/records';
import { rowFigureTexts, runRowFigures, stepsText } from '@/simulation/runs';
import {
  formatAmount,
  formatCount,
  formatCountOf,
  formatCounted,
  formatLevel,
  formatMagnitudePercent,
  formatNumber,
  formatPercent,
  formatPercentOrPlaceholder,
  formatQuantity,
} from './format';

describe('the shared number formats', () => {
  it('follow the locale the tests run in', () => {
    expect(new Intl.NumberFormat().resolvedOptions().locale).toMatch(/^en/);
    expect(formatCount(2328)).toBe(new Intl.NumberFormat().format(2328));
  });

  const cases: [string, string, string][] = [
    ['a count', formatCount(2328), '2,328'],
    ['a count of millions', formatCount(1_234_567), '1,234,567'],
    ['a count that is not finite', formatCount(NaN), '—'],
    ['a missing count', formatCount(null), '—'],
    ['counts of a whole', formatCountOf(2328, 2328), '2,328 of 2,328'],
    ['a counted noun', formatCounted(1, 'run'), '1 run'],
    ['counted nouns', formatCounted(12_000, 'run'), '12,000 runs'],
    ['an amount', formatAmount(10000), '10,000'],
    ['an amount with cents', formatAmount(12345.678), '12,345.68'],
    ['an amount below one', formatAmount(0.000123456789), '0.00012346'],
    ['a quantity', formatQuantity(10000), '10,000'],
    ['a fine quantity', formatQuantity(1234.123456789), '1,234.12345679'],
    ['a margin level', formatLevel(1234.5), '1,234.50'],
    ['a number with one digit', formatNumber(1234.56, 1), '1,234.6'],
    ['a signed percentage', formatPercent(1234.567), '+1,234.57%'],
    ['a negative percentage', formatPercent(-2.5), '-2.5%'],
    ['a percentage with one fixed digit', formatMagnitudePercent(12.5, 1, 1), '12.5%'],
    ['a missing percentage', formatPercentOrPlaceholder(undefined, true), '—'],
  ];
  it.each(cases)('%s', (_what, got, want) => expect(got).toBe(want));
});

const worth = (start: number, end: number, percent: number | null, drawdown: number) => ({
  starting: { free_collateral: start, frozen_collateral: 0 },
  ending: { free_collateral: end, frozen_collateral: 0 },
  return_absolute: end - start,
  return_percent: percent,
  peak: 15_000.5,
  max_drawdown_percent: drawdown,
});
const busy: AlgorithmResult = {
  net_worth: worth(10_000, 12_345.678, 23.45678, 1234.5),
  activity: { orders_submitted: 2328, orders_filled: 2328 },
  fees_paid: { usdt: 1234.5678 },
  trades: { round_trips: 2328, scored: 2328, wins: 1164, win_rate: 0.5, realized_pnl: 2345.678, best: 90, worst: -20, average_holding_steps: 3 },
  margin: { peak_leverage: 1500, lowest_margin_level: 1234.5, interest_paid: {}, margin_calls: 1200, liquidations: 1500, bankruptcy: null },
};
const results = (algorithms: Record<string, AlgorithmResult>): RunResults => ({ algorithms });

describe('the run page tiles', () => {
  const base = { instanceIds: ['a'], quote: 'USDT', titleOf: (id: string) => `Algo ${id}`, symbolOf: (a: string) => a.toUpperCase() };
  it('of a single account', () => {
    const tiles = runFigureTiles({ ...base, results: results({ a: busy }), multiAccount: false, extended: true });
    expect(tiles?.map((t) => [t.label, t.value, t.detail ?? ''])).toEqual([
      ['Return', '+23.46%', ''],
      ['Net worth, USDT', '10,000 → 12,345.68', ''],
      ['Max drawdown', '1,234.5%', ''],
      ['Peak, USDT', '15,000.5', ''],
      ['Win rate', '50%', '1,164 of 2,328 trips'],
      ['Orders filled', '2,328 of 2,328', ''],
      ['Realized PnL, USDT', '+2,345.68', ''],
      ['Fees paid', '1,234.57 USDT', ''],
      ['Lowest margin level', '1,234.50', 'peak leverage 1,500'],
      ['Margin calls', '1,200', '1,500 liquidations'],
    ]);
  });
  it('of several accounts', () => {
    const other: AlgorithmResult = { ...busy, net_worth: worth(10_000, 9_000, -1234.5, 2345.5) };
    const tiles = runFigureTiles({ ...base, instanceIds: ['a', 'b'], results: results({ a: busy, b: other }), multiAccount: true, extended: false });
    expect(tiles?.slice(0, 3).map((t) => [t.label, t.value])).toEqual([
      ['Best return', '+23.46%'],
      ['Worst return', '-1,234.5%'],
      ['Worst drawdown', '2,345.5%'],
    ]);
    expect(tiles?.find((t) => t.label === 'Orders filled')?.value).toBe('4,656 of 4,656');
  });
});

describe('the columns of the runs table and the selected run', () => {
  const run = (over: Partial<RunSummary>): RunSummary =>
    ({ id: 'r', steps_completed: 12_345, steps_total: 100_000, results: results({ a: busy }), ...over }) as RunSummary;
  it('of a single-account run', () => {
    expect(rowFigureTexts(runRowFigures(run({}), true)!)).toEqual({
      returnPercent: '+23.46%',
      maxDrawdown: '1,234.5%',
      winRate: '50%',
      ordersFilled: '2,328 of 2,328',
    });
  });
  it('of its steps', () => {
    expect(stepsText(run({}))).toBe('12,345 of 100,000 steps');
    expect(stepsText(run({ steps_total: null }))).toBe('12,345 steps');
  });
  it('of the comparison table', () => {
    expect(comparisonRowTexts({ id: 'a', rank: 1200, result: busy.net_worth, activity: busy.activity!, trades: busy.trades! })).toEqual({
      rank: '1,200',
      returnPercent: '+23.46%',
      end: '12,345.68',
      maxDrawdown: '1,234.5%',
      winRate: '50.0%',
      ordersFilled: '2,328 of 2,328',
    });
  });
});
