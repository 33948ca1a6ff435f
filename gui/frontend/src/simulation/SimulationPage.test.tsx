import { tickerRecord, successRecord } from '../../test/records';
import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import * as echarts from 'echarts/core';
import { svgChart } from '@/charts/useEChart';
import type { Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { eventTo, renderOnRoute, storeOnEngine } from '../../test/pages';
import { SimulationPage, SimulationToolbarRoute } from './SimulationPage';

const BTC = 'b7c3a1f0-0000-4000-8000-000000000001';
const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';

function makeRunner(id: string, patch: Partial<Runner> = {}): Runner {
  return {
    id,
    type: 'simulation',
    name: 'Crossover',
    status: 'ready',
    created_at: '2025-01-01T00:00:00Z',
    last_run_at: '2025-01-03T00:00:00Z',
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: { type: 'simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0.001, taker_fee: 0.001 },
    data: { d1: { type: 'historical', ticker: BTC, interval: '1m', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' } },
    algorithms: { a1: { id: SMA, label: 'Fast', parameters: { fast: 3 }, data_sources: ['d1'] } },
    ...patch,
  };
}

function makeRun(id: string, started: string, ranWith: Runner, patch: Record<string, unknown> = {}) {
  return {
    id,
    label: null,
    tags: [],
    started_at: started,
    finished_at: started.replace('T00', 'T01'),
    outcome: { type: 'completed' },
    steps_completed: 10,
    steps_total: 10,
    runner: ranWith,
    results: null,
    ...patch,
  };
}

const performance: { points: [number, number][] } = { points: [] };

// The comparison lines of a multi-account run, answered only when the test lets them go; the
// stand-in counts how many the page has asked and not yet seen answered.
const lines = { held: [] as { algorithm: string; answer: () => void }[], asked: [] as string[], inFlight: 0, most: 0 };

// The engine's state for one test: the runner and its runs, changed as the test goes.
const state: { runner: Runner; runs: unknown[] } = { runner: makeRunner('r1'), runs: [] };
const dynamic =
  (value: () => unknown): Route =>
  (req, res) =>
    json(200, value())(req, res);
const noContent: Route = (_req, res) => {
  res.writeHead(204);
  res.end();
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1': dynamic(() => state.runner),
    'GET /v1/runner/r1/run': dynamic(() => state.runs),
    'GET /v1/runner/r1/run/old': dynamic(() => state.runs.find((r) => (r as { id: string }).id === 'old')),
    'GET /v1/runner/r1/run/new': dynamic(() => state.runs.find((r) => (r as { id: string }).id === 'new')),
    'GET /v1/runner/r1/run/third': dynamic(() => state.runs.find((r) => (r as { id: string }).id === 'third')),
    'GET /v1/runner/r1/run/charted/performance': (req, res) => {
      const q = new URL(req.url, 'http://x').searchParams;
      json(200, { algorithm_id: q.get('algorithm'), resolution: q.get('resolution'), type: q.get('type'), points: performance.points, next_cursor: null, prev_cursor: null })(req, res);
    },
    'GET /v1/runner/r1/run/charted': dynamic(() => state.runs[0]),
    'GET /v1/runner/r1/run/many': dynamic(() => state.runs[0]),
    'GET /v1/runner/r1/run/many/performance': (req, res) => {
      const q = new URL(req.url, 'http://x').searchParams;
      const algorithm = q.get('algorithm') ?? '';
      lines.asked.push(algorithm);
      lines.inFlight += 1;
      lines.most = Math.max(lines.most, lines.inFlight);
      const points = [[Date.parse('2024-01-01T00:00:00Z'), 0], [Date.parse('2024-01-02T00:00:00Z'), Number(algorithm.slice(1))]];
      lines.held.push({
        algorithm,
        answer: () => {
          lines.inFlight -= 1;
          json(200, { algorithm_id: algorithm, resolution: q.get('resolution'), type: q.get('type'), points, next_cursor: null, prev_cursor: null })(req, res);
        },
      });
    },
    // As the engine does, a start has the runner running before it is answered: a read that
    // follows the answer sees it running.
    'POST /v1/runner/r1/operate': (req, res) => {
      if (req.body === '"start"') state.runner = { ...state.runner, status: 'running' };
      json(200, successRecord('Simulation started'))(req, res);
    },
    'PATCH /v1/runner/r1': noContent,
    'GET /v1/algorithms': json(200, [{ id: SMA, name: 'SMA crossover', available: true }]),
    'GET /v1/ticker': json(200, [tickerRecord({ id: BTC, symbol: 'BTCUSDT' })]),
    'GET /v1/asset': json(200, [{ id: 'usdt', symbol: 'USDT', name: 'Tether', type: 'crypto' }]),
  });
});
afterAll(async () => {
  await engine.close();
});
beforeEach(() => {
  engine.received.length = 0;
  performance.points = [];
  state.runner = makeRunner('r1');
  state.runs = [];
  lines.held = [];
  lines.asked = [];
  lines.inFlight = 0;
  lines.most = 0;
});

function renderPage() {
  const store = storeOnEngine(engine.port);
  const page = (
    <>
      <div data-testid="toolbar">
        <SimulationToolbarRoute />
      </div>
      <SimulationPage simulationId="r1" />
    </>
  );
  renderOnRoute(store, page, '/simulations/r1', svgChart);
  const event = (payload: unknown) =>
    eventTo(store, 'r1', payload, '2025-01-05T00:00:00Z');
  return { store, event };
}

const toolbar = () => within(screen.getByTestId('toolbar'));

describe('the simulation page against the engine', () => {
  it('warns of the aspects changed since the latest run and lists runs newest first', async () => {
    const ranWith = makeRunner('r1', {
      config: { ...makeRunner('r1').config, taker_fee: 0.002 },
      data: { d1: { type: 'historical', ticker: BTC, interval: '1m', start: '2024-01-01T00:00:00Z', end: '2024-03-01T00:00:00Z' } },
    });
    state.runs = [makeRun('old', '2025-01-02T00:00:00Z', makeRunner('r1')), makeRun('new', '2025-01-03T00:00:00Z', ranWith, { label: 'Latest' })];
    renderPage();
    expect(await toolbar().findByTestId('setup-change-warning')).toHaveTextContent('Changed since the latest run: market data and fees');
    const rows = await screen.findAllByTestId('run-row');
    expect(rows.map((r) => r.textContent?.includes('Latest'))).toEqual([true, false]);
    expect(rows[0]).toHaveAttribute('aria-selected', 'true');
    const selected = await screen.findByTestId('selected-run');
    expect(within(selected).getByText('Ran with different market data and fees')).toBeInTheDocument();
    expect(within(selected).getByRole('link', { name: /Open full results/ })).toHaveAttribute('href', '/simulations/r1/run/new');

    fireEvent.click(rows[1]);
    await waitFor(() => expect(screen.getAllByTestId('run-row')[1]).toHaveAttribute('aria-selected', 'true'));
    expect(within(screen.getByTestId('selected-run')).getByRole('link', { name: /Open full results/ })).toHaveAttribute('href', '/simulations/r1/run/old');
  });

  it('runs the simulation, follows its progress from events and lists the run once it ends', async () => {
    state.runner = makeRunner('r1', { last_run_at: null });
    const { event } = renderPage();
    expect(await screen.findByText('No runs yet. Start the simulation and it is recorded here once it finishes.')).toBeInTheDocument();
    const run = await toolbar().findByRole('button', { name: 'Run' });
    await waitFor(() => expect(run).toBeEnabled());
    fireEvent.click(run);
    await waitFor(() => expect(engine.received.some((r) => r.method === 'POST' && r.url === '/v1/runner/r1/operate')).toBe(true));
    expect(engine.received.find((r) => r.method === 'POST')?.body).toBe('"start"');
    // The page reads the runner again once the start is answered; the events come after that
    // read, so no answer of it can land on top of what they tell.
    await waitFor(() => expect(toolbar().getByText('Running')).toBeInTheDocument());

    event({ kind: 'state_change', run_id: 'new', state: 'running' });
    event({ kind: 'progress', run_id: 'new', value: 42.5 });
    event({ kind: 'update', run_id: 'new', message: 'Reading January' });
    const card = await screen.findByTestId('run-in-progress');
    expect(card).toHaveTextContent('Run in progress · Reading January');
    await waitFor(() => expect(within(card).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '42.5'));
    expect(screen.getByText('The first run will be listed here once it finishes.')).toBeInTheDocument();
    expect(toolbar().getByRole('button', { name: 'Run' })).toBeDisabled();

    state.runner = makeRunner('r1');
    state.runs = [makeRun('new', '2025-01-03T00:00:00Z', makeRunner('r1'), { label: 'First' })];
    event({ kind: 'state_change', run_id: 'new', state: 'ready' });
    expect(await screen.findByTestId('run-row')).toHaveTextContent('First');
    expect(screen.queryByTestId('run-in-progress')).toBeNull();
    expect(toolbar().queryByTestId('setup-change-warning')).toBeNull();
  });

  it("shows the engine's reason for a failed run in the selected run's card and in the runs table", async () => {
    const reason = 'Cannot prepare data source d1: the month 2024-01 of BTCUSDT at 1m is not in the repository and no data plane is configured';
    state.runner = makeRunner('r1', { last_run_at: null });
    const { event } = renderPage();
    expect(await screen.findByText('No runs yet. Start the simulation and it is recorded here once it finishes.')).toBeInTheDocument();
    event({ kind: 'state_change', run_id: 'new', state: 'running' });
    state.runner = makeRunner('r1', { status: 'error' });
    state.runs = [
      makeRun('new', '2025-01-03T00:00:00Z', makeRunner('r1'), {
        outcome: { type: 'failed', message: reason },
        steps_completed: 0,
        results: { algorithms: { a1: { net_worth: null, activity: {} } } },
      }),
    ];
    event({ kind: 'state_change', run_id: 'new', state: 'error' });
    const row = await screen.findByTestId('run-row');
    expect(within(row).getByText('Failed')).toBeInTheDocument();
    const line = within(screen.getByRole('table', { name: 'Run list' })).getByText(reason);
    expect(line).toHaveAttribute('title', reason);
    // On a line of its own below the run's row, across the table.
    expect(line.closest('tr')?.previousElementSibling).toBe(row);
    const selected = await screen.findByTestId('selected-run');
    await waitFor(() => expect(within(selected).getByText('The run failed:')).toBeInTheDocument());
    expect(within(selected).getByText(reason)).toBeInTheDocument();
    expect(within(selected).getByText('The run ended before it recorded any net worth.')).toBeInTheDocument();
    expect(document.body.textContent).not.toMatch(/404|not found/i);
    expect(engine.received.some((r) => r.url.includes('/performance'))).toBe(false);
  });

  it('asks before it stops a paused run and locks the set-up meanwhile', async () => {
    state.runner = makeRunner('r1', { status: 'paused', paused_run: null });
    renderPage();
    const resume = await toolbar().findByRole('button', { name: 'Resume' });
    await waitFor(() => expect(resume).toBeEnabled());
    expect(toolbar().queryByRole('button', { name: 'Pause' })).toBeNull();
    expect(toolbar().getByRole('button', { name: 'Run' })).toBeDisabled();
    expect(screen.getByText(/Resume to carry on from here\./)).toBeInTheDocument();
    expect(screen.getByRole('region', { name: 'Setup' }).querySelectorAll('[aria-disabled="true"]')).toHaveLength(3);

    fireEvent.click(toolbar().getByRole('button', { name: 'Stop' }));
    const dialog = await screen.findByRole('dialog');
    expect(engine.received.some((r) => r.method === 'POST')).toBe(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(engine.received.find((r) => r.method === 'POST')?.body).toBe('"stop"'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it.each([
    ['draws the net worth of the picked run', [[Date.parse('2024-01-01T00:00:00Z'), 0], [Date.parse('2024-01-01T01:00:00Z'), 1.5]] as [number, number][], null],
    ['says so when the run recorded none', [] as [number, number][], 'This run recorded no net worth history.'],
  ])('%s', async (_name, points, text) => {
    performance.points = points;
    const results = {
      algorithms: {
        a1: {
          net_worth: { starting: { free_collateral: 100, frozen_collateral: 0 }, ending: { free_collateral: 101.5, frozen_collateral: 0 }, return_absolute: 1.5, return_percent: 1.5, peak: 102, max_drawdown_percent: 0.5 },
        },
      },
    };
    state.runs = [makeRun('charted', '2025-01-03T00:00:00Z', makeRunner('r1'), { results })];
    renderPage();
    const selected = await screen.findByTestId('selected-run');
    expect(within(selected).getByText('Net worth since the run started')).toBeInTheDocument();
    if (text === null) {
      const preview = await within(selected).findByTestId('run-performance-chart');
      await waitFor(() => expect(preview).toHaveAttribute('data-points', '2'));
    } else expect(await within(selected).findByText(text)).toBeInTheDocument();
    const asked = engine.received.find((r) => r.url.startsWith('/v1/runner/r1/run/charted/performance'));
    const q = new URL(asked!.url, 'http://x').searchParams;
    // A month of minutes at 600 points at most: hours (744 at 1h would be too many, so 2h).
    expect(Object.fromEntries(q)).toEqual({ algorithm: 'a1', resolution: '2h', type: 'percent', direction: 'forward', limit: '1000' });
  });

  it('compares the accounts of a multi-account run in the selected run, four lines asked at a time', async () => {
    // Ten accounts listed i1..i10 whose returns rank them otherwise: i4 best, then i9, i1, ...
    const returns = [8, -1, 3, 12, 0.5, -6, 2, -3, 9, 5];
    const algorithms: Runner['algorithms'] = {};
    const results: Record<string, unknown> = {};
    returns.forEach((r, k) => {
      const id = `i${k + 1}`;
      algorithms[id] = { id: SMA, label: `A${k + 1}`, parameters: {}, data_sources: ['d1'] };
      results[id] = {
        net_worth: { starting: { free_collateral: 100, frozen_collateral: 0 }, ending: { free_collateral: 100 + r, frozen_collateral: 0 }, return_absolute: r, return_percent: r, peak: 110, max_drawdown_percent: 1 },
        activity: { orders_submitted: 2, orders_filled: 1 },
      };
    });
    const ranWith = makeRunner('r1', { config: { ...makeRunner('r1').config, type: 'multi_simulated' }, algorithms });
    state.runner = ranWith;
    state.runs = [makeRun('many', '2025-01-03T00:00:00Z', ranWith, { results: { algorithms: results } })];
    renderPage();
    const selected = await screen.findByTestId('selected-run');
    const panel = await within(selected).findByTestId('run-comparison');
    expect(within(panel).getByText('Drawn first: the best 3 and the worst 3 of 10 algorithms. The run page draws any of them.')).toBeInTheDocument();
    // The compact form has no table and no single-account preview.
    expect(within(selected).queryByRole('table')).toBeNull();
    expect(within(selected).queryByTestId('net-worth-preview')).toBeNull();

    // Each line is answered only once four are waiting (or all that are left): never more.
    for (let answered = 0; answered < returns.length; answered += 1) {
      await waitFor(() => expect(lines.held.length).toBe(Math.min(4, returns.length - answered)));
      await act(async () => lines.held.shift()!.answer());
    }
    expect(lines.most).toBe(4);
    const ranked = ['i4', 'i9', 'i1', 'i10', 'i3', 'i7', 'i5', 'i2', 'i8', 'i6'];
    expect(lines.asked).toEqual(ranked);

    // Drawn: the best three and the worst three, in rank order, each with its points.
    await waitFor(() => expect(within(panel).queryByText('Loading net worth...')).toBeNull());
    const chart = echarts.getInstanceByDom(within(panel).getByTestId('run-comparison-chart'));
    const series = (chart?.getOption() as { series: { id?: string; name: string; data: unknown[] }[] }).series.filter((x) => !String(x.id).startsWith('__'));
    expect(series.map((x) => x.name)).toEqual(['A4', 'A9', 'A1', 'A2', 'A8', 'A6']);
    expect(series.every((x) => x.data.length === 2)).toBe(true);

    // The percent view and the asset view are one toggle; the asset lines are asked afresh.
    fireEvent.click(within(panel).getByRole('radio', { name: 'Net worth in USDT' }));
    expect(await within(panel).findByText('Net worth since the run started, in USDT')).toBeInTheDocument();
    await waitFor(() => expect(lines.held.length).toBe(4));
  });

  it.each([
    ['the same name', 'Crossover', null],
    ['spaces', '   ', null],
    ['a new name on a live simulation', '  Paper crossover ', { type: 'paper', name: 'Paper crossover' }],
  ])('renames to %s', async (_name, text, body) => {
    state.runner = makeRunner('r1', { type: 'paper', last_run_at: null });
    const success = vi.spyOn(toast, 'success');
    renderPage();
    fireEvent.click(await toolbar().findByRole('button', { name: 'Rename simulation' }));
    const field = toolbar().getByRole('textbox', { name: 'Simulation name' });
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyDown(field, { key: 'Enter' });
    if (body === null) {
      // Nothing is sent: the page asks again for the runner only when something changed.
      expect(toolbar().queryByRole('textbox')).toBeNull();
      expect(engine.received.some((r) => r.method === 'PATCH')).toBe(false);
    } else {
      await waitFor(() => expect(success).toHaveBeenCalledWith('Simulation renamed.'));
      expect(JSON.parse(engine.received.find((r) => r.method === 'PATCH')!.body)).toEqual(body);
    }
    success.mockRestore();
  });

  it('refuses a fee above 100% and saves a valid one with the whole configuration', async () => {
    state.runner = makeRunner('r1', { type: 'paper', last_run_at: null });
    const errors = vi.spyOn(toast, 'error');
    renderPage();
    const account = await screen.findByRole('generic', { name: 'Account' });
    fireEvent.click(within(account).getByRole('button', { name: 'Edit maker fee' }));
    const field = within(account).getByRole('spinbutton', { name: 'Maker fee, in percent' });
    fireEvent.change(field, { target: { value: '101' } });
    expect(within(account).getByText('Cannot exceed 100%.')).toBeInTheDocument();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(errors).toHaveBeenCalledWith('Maker fee unchanged.', { description: 'Cannot exceed 100%.' });
    expect(engine.received.some((r) => r.method === 'PATCH')).toBe(false);

    fireEvent.click(within(account).getByRole('button', { name: 'Edit maker fee' }));
    const again = within(account).getByRole('spinbutton', { name: 'Maker fee, in percent' });
    fireEvent.change(again, { target: { value: '0.25' } });
    fireEvent.keyDown(again, { key: 'Enter' });
    await waitFor(() => expect(engine.received.some((r) => r.method === 'PATCH')).toBe(true));
    expect(JSON.parse(engine.received.find((r) => r.method === 'PATCH')!.body)).toEqual({
      type: 'paper',
      config: { ...makeRunner('r1').config, maker_fee: 0.0025 },
    });
    errors.mockRestore();
  });
});
