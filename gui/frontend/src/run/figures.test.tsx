import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { runFigureTiles, type FigureInput } from './figures';
import { RunFigures } from './RunFigures';
import type { AlgorithmResult, RunResults } from '@/api/records';

const worth = (start: number, end: number, percent: number | null, drawdown: number) => ({
  starting: { free_collateral: start, frozen_collateral: 0 },
  ending: { free_collateral: end, frozen_collateral: 0 },
  return_absolute: end - start,
  return_percent: percent,
  peak: Math.max(start, end) + 0.5,
  max_drawdown_percent: drawdown,
});
const trades = { round_trips: 4, scored: 4, wins: 3, win_rate: 0.75, realized_pnl: 12.345, best: 9, worst: -2, average_holding_steps: 3 };
const results = (algorithms: Record<string, AlgorithmResult>): RunResults => ({ algorithms });

const input = (over: Partial<FigureInput>): FigureInput => ({
  results: null,
  instanceIds: ['a'],
  multiAccount: false,
  extended: false,
  quote: 'USDT',
  titleOf: (id) => `Algo ${id}`,
  symbolOf: (asset) => asset.toUpperCase(),
  ...over,
});

const view = (tiles: ReturnType<typeof runFigureTiles>) => tiles?.map((t) => [t.label, t.value, t.tone, t.detail ?? '']);

describe('run figures', () => {
  it('shows a single account with its return, net worth, drawdown, peak, trades, fees and margin', () => {
    const r = results({
      a: {
        net_worth: worth(1000, 1100, 10, 4.5),
        activity: { orders_submitted: 6, orders_filled: 4 },
        fees_paid: { usdt: 0.25 },
        trades,
        margin: { peak_leverage: 2, lowest_margin_level: 1.2, interest_paid: {}, margin_calls: 2, liquidations: 1, bankruptcy: null },
      },
    });
    expect(view(runFigureTiles(input({ results: r, extended: true, marginCallLevel: 1.5, liquidationLevel: 1.1 })))).toEqual([
      ['Return', '+10%', 'positive', ''],
      ['Net worth, USDT', '1,000 → 1,100', null, ''],
      ['Max drawdown', '4.5%', null, ''],
      ['Peak, USDT', '1,100.5', null, ''],
      ['Win rate', '75%', 'positive', '3 of 4 trips'],
      ['Orders filled', '4 of 6', null, ''],
      ['Realized PnL, USDT', '+12.35', 'positive', ''],
      ['Fees paid', '0.25 USDT', null, ''],
      ['Lowest margin level', '1.20', 'warning', 'peak leverage 2'],
      ['Margin calls', '2', 'warning', '1 liquidation'],
    ]);
  });

  it('shows the best and worst of a multi-account run by their titles', () => {
    const r = results({
      a: { net_worth: worth(100, 90, -10, 20), activity: { orders_submitted: 1, orders_filled: 1 } },
      b: { net_worth: worth(100, 130, 30, 5) },
    });
    expect(view(runFigureTiles(input({ results: r, instanceIds: ['a', 'b'], multiAccount: true })))).toEqual([
      ['Best return', '+30%', 'positive', 'Algo b'],
      ['Worst return', '-10%', 'negative', 'Algo a'],
      ['Worst drawdown', '20%', null, 'Algo a'],
      ['Win rate', null, null, ''],
      ['Orders filled', '1 of 1', null, ''],
    ]);
  });

  it('renders the tiles, a dash for missing values, and the note for runs without results', () => {
    const { rerender } = render(<RunFigures {...input({ results: results({ a: { net_worth: null } }), instanceIds: ['a', 'b'] })} />);
    expect(screen.getByText('Worst drawdown')).toBeInTheDocument();
    expect(screen.getAllByText('—').length).toBe(4);
    rerender(<RunFigures {...input({ results: null })} />);
    expect(screen.getByText('This run predates recorded results.')).toBeInTheDocument();
  });
});
