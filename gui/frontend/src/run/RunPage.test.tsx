import { fixedSizeObserver } from '../../test/resizeObserver';
import { assetRecord, tickerRecord } from '../../test/records';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { MemoryRouter } from 'react-router';
import { ChartFactoryContext, svgChart } from '@/charts/useEChart';
import { TooltipProvider } from '@/components/ui/tooltip';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { RunPage } from './RunPage';

// jsdom lays nothing out: every observed element is as wide as a 1,200-pixel chart column.
globalThis.ResizeObserver = fixedSizeObserver(1200, 400);

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const runner = {
  id: 'r1',
  type: 'simulation',
  name: 'Crossover',
  status: 'ready',
  sweep: false,
  is_favorite: false,
  created_at: '2024-02-01T00:00:00Z',
  last_run_at: null,
  paused_run: null,
  config: { type: 'simulated', primary_quote_asset: 'usdt', initial_holdings: { usdt: 1000 }, maker_fee: 0.001, taker_fee: 0.001 },
  data: { d: { type: 'historical', ticker: 'btc', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-01-31T00:00:00Z' } },
  algorithms: { x: { id: 'sma', label: 'Fast cross', data_sources: ['d'] } },
};
const results = {
  algorithms: {
    x: {
      net_worth: { starting: { free_collateral: 1000, frozen_collateral: 0 }, ending: { free_collateral: 1100, frozen_collateral: 0 }, return_absolute: 100, return_percent: 10, peak: 1200, max_drawdown_percent: 4 },
      activity: { orders_submitted: 2, orders_filled: 2 },
    },
  },
};
const run = (id: string, day: number, label: string | null) => ({
  id,
  label,
  tags: ['baseline'],
  started_at: `2024-02-0${day}T10:00:00Z`,
  finished_at: `2024-02-0${day}T10:05:00Z`,
  outcome: { type: 'completed' },
  steps_completed: 720,
  steps_total: 720,
  runner,
  results,
});
const runs = [run('u2', 2, 'Second'), run('u1', 1, 'First'), run('u3', 3, null)];
// A run that failed while its data was prepared, before its first step.
const MISSING = 'Cannot prepare data source d: the month 2024-02 of BTCUSDT at 1h is not in the repository (looked for /repo/BTCUSDT-1h-2024-02.parquet) and no data plane is configured';
const failed = { ...run('f1', 4, null), tags: [], outcome: { type: 'failed', message: MISSING }, steps_completed: 0, results: { algorithms: { x: { net_worth: null, activity: {} } } } };
const notRecorded = (what: string) => ({
  result: 'Error',
  message: what === 'timeline' ? 'Performance data not found' : 'Run actions not found',
  details: { error: `Run f1 has no recorded ${what} for algorithm x`, run_id: 'f1', runner_id: 'r1' },
});

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1': json(200, {
      ...runner,
      config: { ...runner.config, taker_fee: 0.002 },
      data: { d: { ...runner.data.d, end: '2024-02-29T00:00:00Z' } },
    }),
    'GET /v1/runner/r1/run': json(200, runs),
    'GET /v1/runner/r1/run/u1': json(200, runs[1]),
    'GET /v1/runner/r1/run/gone': json(404, { result: 'Error', message: 'Failed to get run', timestamp: '2024-01-01T00:00:00Z' }),
    'GET /v1/runner/r1/run/u1/performance': (req, res) => {
      const q = new URL(req.url, 'http://x').searchParams;
      res.writeHead(200, { 'content-type': 'application/json' });
      const points = Array.from({ length: 100 }, (_, i) => [T0 + i * HOUR * (q.get('resolution') === '1h' ? 1 : 4), i / 10]);
      res.end(JSON.stringify({ algorithm_id: q.get('algorithm'), resolution: q.get('resolution'), type: 'percent', points, next_cursor: null, prev_cursor: null }));
    },
    'GET /v1/runner/r1/run/u1/data': json(200, { interval: '1h', ticker_id: 'btc', candles: [[T0, 1, 2, 0.5, 1.5, 10]] }),
    'GET /v1/runner/r1/run/u1/actions': json(200, {
      actions: [{ order_id: 'o1', submitted_at: new Date(T0 + 30 * 60_000).toISOString(), side: 'buy', order_type: 'market', quantity: 1, filled_quantity: 1, average_fill_price: 1.2, status: 'filled', cause: 'traded' }],
      round_trips: [],
      unattributed_quantity: 0,
    }),
    'GET /v1/runner/r1/run/f1': json(200, failed),
    // An answer without the record's shape: its outcome left out.
    'GET /v1/runner/r1/run/odd': json(200, { ...run('odd', 5, null), outcome: undefined }),
    // What the history routes answer a run that wrote no timeline and no journal.
    'GET /v1/runner/r1/run/f1/performance': json(404, notRecorded('timeline')),
    'GET /v1/runner/r1/run/f1/actions': json(404, notRecorded('order journal')),
    'GET /v1/runner/r1/run/f1/data': json(404, { result: 'Error', message: 'Run data not found', details: { error: 'missing' } }),
    'GET /v1/asset': json(200, [assetRecord({ id: 'usdt', symbol: 'USDT' })]),
    'GET /v1/ticker': json(200, [tickerRecord({ id: 'btc', symbol: 'BTCUSDT' })]),
    'GET /v1/algorithms': json(200, [{ id: 'sma', name: 'SMA Crossover', available: true }]),
  });
});
afterAll(async () => {
  await engine.close();
});

function renderPage(runId: string) {
  const store = storeOnEngine(engine.port);
  return render(
    <Provider store={store}>
      <MemoryRouter initialEntries={[`/simulations/r1/run/${runId}`]}>
        <TooltipProvider>
          <ChartFactoryContext.Provider value={svgChart}>
            <RunPage simulationId="r1" runId={runId} family="simulation" />
          </ChartFactoryContext.Provider>
        </TooltipProvider>
      </MemoryRouter>
    </Provider>,
  );
}

describe('the run page', () => {
  it('shows an answer that does not have the shape of a run as an error, naming what is wrong', async () => {
    renderPage('odd');
    expect(await screen.findByText(/^This run could not be loaded\./)).toHaveTextContent(
      "This run could not be loaded. The engine's answer does not have the expected form: `outcome` is missing.",
    );
  });

  it("shows a failed run's reason, and panels that say it recorded nothing instead of the routes' 404", async () => {
    const before = engine.received.length;
    renderPage('f1');
    expect(await screen.findByText('Failed')).toBeInTheDocument();
    expect(screen.getByText(MISSING)).toBeInTheDocument();
    expect(screen.getByText('The run failed:')).toBeInTheDocument();
    expect(await screen.findByText('The run ended before it recorded any net worth.')).toBeInTheDocument();
    expect(screen.getByText('The run ended before it read any market data.')).toBeInTheDocument();
    expect(screen.getByText('The run ended before it recorded any orders.')).toBeInTheDocument();
    expect(document.body.textContent).not.toMatch(/404|not found/i);
    // Nothing was asked of the history routes.
    await waitFor(() => expect(engine.received.slice(before).some((r) => r.url.includes('/run/f1') && !r.url.endsWith('/run/f1'))).toBe(false));
  });

  it('shows the oldest of three runs with its header, figures, charts sized by the column and the journal', async () => {
    const before = engine.received.length;
    renderPage('u1');
    expect(await screen.findByText('Run 1 of 3')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Older run' })).toBeDisabled();
    expect(screen.getByRole('link', { name: 'Newer run' })).toHaveAttribute('href', '/simulations/r1/run/u2');
    expect(screen.getByText('First')).toBeInTheDocument();
    expect(screen.getByText('Completed')).toBeInTheDocument();
    expect(screen.getByText('took 5 minutes')).toBeInTheDocument();
    const tile = (label: string) => screen.getByText(label).closest('[data-tile]')!;
    expect(within(tile('Return') as HTMLElement).getByText('+10%')).toBeInTheDocument();
    expect(await screen.findByText('Every order placed on BTCUSDT')).toBeInTheDocument();
    await screen.findByText('Net worth since the run started, in USDT');
    // A 1,200-pixel column asks pages of 600 points and candles.
    const asked = engine.received.slice(before).map((r) => new URL(r.url, 'http://x'));
    const detail = asked.filter((u) => u.pathname.endsWith('/performance') && u.searchParams.get('limit') !== '1000');
    expect(Object.fromEntries(detail[0].searchParams)).toEqual({ algorithm: 'x', resolution: '1h', type: 'percent', direction: 'forward', limit: '600' });
    const data = asked.filter((u) => u.pathname.endsWith('/data'));
    expect(data[0].searchParams.get('limit')).toBe('600');
    // The navigator's overview of the whole run: 30 days at 600 points is 2h.
    const overview = asked.filter((u) => u.pathname.endsWith('/performance') && u.searchParams.get('limit') === '1000');
    expect(overview[0].searchParams.get('resolution')).toBe('2h');
  });

  it('opens the run record on demand, telling what the simulation has changed since', async () => {
    renderPage('u1');
    expect(await screen.findByText('The simulation now has different market data and fees')).toBeInTheDocument();
    fireEvent.click(await screen.findByRole('button', { name: 'Run record' }));
    const record = within(await screen.findByTestId('run-details'));
    expect(record.getByRole('tab', { name: 'Configuration' })).toHaveAttribute('aria-selected', 'true');
    expect(record.getByText('Crossover')).toBeInTheDocument();
    expect(record.getAllByText('0.1%')).toHaveLength(2); // maker and taker fees
    fireEvent.click(record.getByRole('tab', { name: /^Algorithms/ }));
    const instances = within(record.getByRole('list', { name: 'Run algorithms' }));
    expect(instances.getByText('Fast cross')).toBeInTheDocument();
    expect(await instances.findByText('SMA Crossover')).toBeInTheDocument(); // once the definitions arrive
    expect(await instances.findByText('Reads: BTCUSDT')).toBeInTheDocument();
    fireEvent.click(record.getByRole('tab', { name: /^Trades/ }));
    expect(record.getByText('Recorded before trades were scored.')).toBeInTheDocument();
  });

  it('tells why a run cannot be shown', async () => {
    renderPage('gone');
    await waitFor(() => expect(screen.getByText(/^This run could not be loaded\./)).toBeInTheDocument());
  });
});
