import { assetRecord, runRecord, runnerRecord, tickerRecord } from '../../test/records';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import type { RunSummary } from '@/api/records';
import { TooltipProvider } from '@/components/ui/tooltip';
import { GROUP_ALGORITHM_ID } from '@/setup/draft';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { RunDetails } from './RunDetails';

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/algorithms': json(200, [{ id: 'sma', name: 'SMA Crossover', available: true }]),
    'GET /v1/ticker': json(200, [tickerRecord({ id: 'btc', symbol: 'BTCUSDT' }), tickerRecord({ id: 'eth', symbol: 'ETHUSDT', base: 'eth' })]),
    'GET /v1/asset': json(200, [assetRecord({ id: 'usdt', symbol: 'USDT' })]),
    'GET /v1/venue/live': json(200, []),
  });
});
afterAll(async () => {
  await engine.close();
});

const worth = { starting: { free_collateral: 100, frozen_collateral: 0 }, ending: { free_collateral: 110, frozen_collateral: 0 }, return_absolute: 10, return_percent: 10, peak: 111, max_drawdown_percent: 1 };
const runner = runnerRecord({
  id: 'r1',
  type: 'simulation',
  name: 'Setup',
  status: 'ready',
  sweep: false,
  config: {
    type: 'simulated',
    primary_quote_asset: 'usdt',
    maker_fee: 0.001,
    taker_fee: 0.002,
    initial_holdings: { usdt: 100 },
    margin: { leverage_levels: [1, 2], margin_call_level: 1.5, normal_level: 2, liquidation_level: 1.1, hourly_interest_rate: 0.0001, interest_rates: {}, liquidation_fee: 0.01 },
  },
  data: {
    d1: { type: 'historical', ticker: 'btc', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' },
    d2: { type: 'historical', ticker: 'eth', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' },
  },
  algorithms: {
    plain: { id: 'sma', label: 'Fast', parameters: { fast: 5 }, data_sources: ['d1'] },
    group: {
      id: GROUP_ALGORITHM_ID,
      label: 'Pair',
      data_sources: ['d1', 'd2'],
      parameters: { children: [{ label: 'Every', algorithm: 'sma', tickers: null }, { label: 'Ether', algorithm: 'sma', tickers: ['eth'] }] },
    },
  },
});

function renderDetails(run: Partial<RunSummary>) {
  const store = storeOnEngine(engine.port);
  render(
    <Provider store={store}>
      <TooltipProvider>
        <RunDetails runnerId="r1" run={runRecord({ id: 'u1', runner, started_at: '2024-02-02T00:00:00Z', finished_at: null, steps_completed: 5, steps_total: null, outcome: { type: 'failed' }, ...run })} />
      </TooltipProvider>
    </Provider>,
  );
  return within(screen.getByTestId('run-details'));
}

describe('the run record', () => {
  it('lists the setup, and an entry for a result whose instance left the runner', async () => {
    const record = renderDetails({
      results: {
        algorithms: {
          plain: { net_worth: worth, margin: { peak_leverage: 1, lowest_margin_level: null, interest_paid: {}, margin_calls: 0, liquidations: 0, bankruptcy: null } },
          '0123456789abcdef': { net_worth: worth },
        },
      },
    });
    expect(record.getByText('5 (indefinite)')).toBeInTheDocument();
    expect(record.getByText('0.2%')).toBeInTheDocument();
    expect(record.getByText(/call at 1\.50 · liquidation at 1\.10/)).toBeInTheDocument();
    const results = record.getAllByRole('tabpanel')[1];
    expect(within(results).getByText('01234567')).toBeInTheDocument();
    expect(within(results).getByText('No result reported.')).toBeInTheDocument(); // the group
    fireEvent.click(record.getByRole('tab', { name: 'Margin (3)' }));
    expect(within(record.getAllByRole('tabpanel')[1]).getByText('never borrowed')).toBeInTheDocument();
    // A group's member without a ticker restriction reads every source; the other its own.
    fireEvent.click(record.getByRole('tab', { name: /^Algorithms/ }));
    const instances = within(record.getByRole('list', { name: 'Run algorithms' }));
    expect(instances.getByText('Reads every source')).toBeInTheDocument();
    expect(await instances.findByText('Reads ETHUSDT')).toBeInTheDocument();
    expect(instances.getByText('fast: 5')).toBeInTheDocument();
  });

  it('shows the setup in full and the same note in every result tab for a run without results', () => {
    const record = renderDetails({ results: null });
    for (const tab of ['Results', 'Activity', 'Trades', 'Margin']) {
      fireEvent.click(record.getByRole('tab', { name: tab }));
      expect(within(record.getAllByRole('tabpanel')[1]).getByText('This run predates recorded results.')).toBeInTheDocument();
    }
    fireEvent.click(record.getByRole('tab', { name: 'Data (2)' }));
    expect(within(record.getByRole('list', { name: 'Run data sources' })).getAllByRole('listitem')).toHaveLength(2);
  });
});
