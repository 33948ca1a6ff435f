import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { TooltipProvider } from '@/components/ui/tooltip';
import { toast } from '@/notifications/toast';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { lastPublishedMonth, nextCalendarDay, todayCalendarDay } from '@/lib/dayRange';
import { NewSimulationPage } from './NewSimulationPage';

// jsdom has no ResizeObserver; the toggles only measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const SMA = '3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05';
const ASSETS = [
  { id: 'a-btc', symbol: 'BTC', name: 'Bitcoin', type: 'crypto' },
  { id: 'a-usdt', symbol: 'USDT', name: 'Tether', type: 'crypto' },
];
const BTCUSDT = { id: 't-btc', symbol: 'BTCUSDT', base: 'a-btc', quote: 'a-usdt', market: 'XBIN', provider: 'binance', coverage: null };
const ALGORITHMS = [
  {
    id: SMA,
    name: 'SMA Crossover',
    description: 'Two moving averages',
    category: ['simple_baseline'],
    available: true,
    parameter_schema: {
      type: 'object',
      properties: {
        fast_period: { type: 'integer', title: 'Fast period', minimum: 1, default: 10 },
        slow_period: { type: 'integer', title: 'Slow period', minimum: 2, default: 30 },
      },
      required: [],
    },
  },
];

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/asset': json(200, ASSETS),
    'GET /v1/ticker': json(200, [BTCUSDT]),
    'GET /v1/venue': json(200, [{ code: 'XBIN', name: 'Binance' }]),
    'GET /v1/algorithms': json(200, ALGORITHMS),
    'POST /v1/runner': (_req, res) => {
      res.writeHead(201, { 'content-type': 'application/json' });
      res.end('"5b2f3c1e-0000-4000-8000-000000000001"');
    },
  });
});
afterAll(async () => {
  await engine.close();
});

function renderWizard(family: 'simulation' | 'live' = 'simulation') {
  const store = storeOnEngine(engine.port);
  const router = createMemoryRouter(
    [
      { path: '/simulations/new', element: <NewSimulationPage /> },
      { path: '/live/new', element: <NewSimulationPage family="live" /> },
      { path: '/simulations', element: <p>the list</p> },
      { path: '/live', element: <p>the live list</p> },
    ],
    { initialEntries: [family === 'live' ? '/live/new' : '/simulations/new'] },
  );
  render(
    <Provider store={store}>
      <TooltipProvider>
        <RouterProvider router={router} />
      </TooltipProvider>
    </Provider>,
  );
  return router;
}

const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe('the new-simulation wizard', () => {
  it('walks the five steps and sends the draft with the end day included', async () => {
    const success = vi.spyOn(toast, 'success');
    const router = renderWizard();
    const blocker = () => screen.getByTestId('step-blocker');

    expect(blocker()).toHaveTextContent('Give the simulation a name.');
    type(screen.getByRole('textbox', { name: 'Name' }), '  Wizard run ');
    expect(blocker()).toHaveTextContent('Pick a quote asset.');
    const quote = await screen.findByRole('button', { name: 'Quote asset' });
    await waitFor(() => expect(quote).toBeEnabled());
    fireEvent.click(quote);
    fireEvent.click(await screen.findByRole('option', { name: /USDT/ }));
    expect(blocker()).toHaveTextContent('');
    // Only the balances step is reachable until a balance exists.
    expect(screen.getByRole('button', { name: /Data/ })).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));

    expect(blocker()).toHaveTextContent('Add at least one initial balance.');
    expect(screen.getByRole('button', { name: 'Balance asset' })).toHaveTextContent('USDT — Tether');
    type(screen.getByRole('spinbutton', { name: 'Amount' }), '1000');
    fireEvent.keyDown(screen.getByRole('spinbutton', { name: 'Amount' }), { key: 'Enter' });
    expect(screen.getByRole('button', { name: 'Remove USDT' })).toBeInTheDocument();
    type(screen.getByRole('spinbutton', { name: 'Amount' }), '0.1234567');
    expect(screen.getByText('At most 6 decimals.')).toBeInTheDocument();
    type(screen.getByRole('spinbutton', { name: 'Amount' }), '');
    expect(screen.getByRole('button', { name: /Review/ })).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));

    // Data: one historical pair over the last published month, both ends included.
    fireEvent.click(screen.getByRole('button', { name: 'Add data source' }));
    const sourceDialog = await screen.findByRole('dialog', { name: 'Add data source' });
    const month = lastPublishedMonth(todayCalendarDay(new Date()));
    const days = Number(month.end.slice(8));
    expect(within(sourceDialog).getByTestId('data-source-status')).toHaveTextContent(`${days} days selected.`);
    type(within(sourceDialog).getByRole('textbox', { name: 'Search pairs' }), 'btc');
    fireEvent.click(await within(sourceDialog).findByRole('option', { name: /BTCUSDT/ }));
    fireEvent.click(within(sourceDialog).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Add data source' })).not.toBeInTheDocument());
    expect(screen.getByRole('list', { name: 'Data sources' })).toHaveTextContent(`BTCUSDT1m · ${month.start} to ${month.end}`);
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));

    // Algorithms: the one algorithm of a single account.
    fireEvent.click(screen.getByRole('button', { name: 'Select algorithm' }));
    const picker = await screen.findByRole('dialog', { name: 'Select algorithm' });
    fireEvent.click(await within(picker).findByRole('option', { name: /SMA Crossover/ }));
    const fast = within(picker).getByRole('spinbutton', { name: /Fast period/ });
    expect(fast).toHaveValue(10);
    type(fast, '0');
    const errors = vi.spyOn(toast, 'error');
    fireEvent.click(within(picker).getByRole('button', { name: 'Select' }));
    expect(errors).toHaveBeenCalledWith('Some parameters need attention.');
    expect(within(picker).getByText('Must be at least 1.')).toBeInTheDocument();
    type(fast, '5');
    fireEvent.click(within(picker).getByRole('button', { name: 'Select' }));
    // Gone under either name: once the algorithm is in the draft, the closing picker is titled
    // for adding one more.
    await waitFor(() => expect(screen.queryByRole('dialog', { name: /^(Select|Add) algorithm$/ })).not.toBeInTheDocument());
    fireEvent.click(screen.getByRole('button', { name: /Next/ }));

    expect(screen.getByText('1 data source')).toBeInTheDocument();
    const before = engine.received.length;
    fireEvent.click(screen.getByRole('button', { name: 'Create simulation' }));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Simulation created', { description: 'Wizard run' }));
    const sent = engine.received.slice(before).find((r) => r.method === 'POST' && r.url === '/v1/runner');
    const body = JSON.parse(sent!.body);
    const [sourceId] = Object.keys(body.data);
    expect(body).toEqual({
      type: 'simulation',
      name: 'Wizard run',
      primary_quote_asset: 'a-usdt',
      initial_balances: [{ asset: 'a-usdt', amount: 1000 }],
      maker_fee: 0.001,
      taker_fee: 0.001,
      data: {
        [sourceId]: {
          type: 'historical',
          start: `${month.start}T00:00:00.000Z`,
          end: `${nextCalendarDay(month.end)}T00:00:00.000Z`,
          interval: '1m',
          ticker: 't-btc',
        },
      },
      algorithms: [{ id: SMA, label: 'SMA Crossover', parameters: { fast_period: 5, slow_period: 30 }, data_sources: [sourceId] }],
    });
    expect(sourceId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await waitFor(() => expect(router.state.location.pathname).toBe('/simulations'));
  });

  it('starts a live draft, follows the chosen kind in its title and cancels to the live list', async () => {
    const before = engine.received.length;
    const router = renderWizard('live');
    expect(screen.getByRole('dialog', { name: 'New live simulation' })).toBeInTheDocument();
    expect(screen.getByRole('radio', { name: /Live simulation/ })).toBeChecked();
    fireEvent.click(screen.getByRole('radio', { name: /Comparison/ }));
    expect(screen.getByRole('dialog', { name: 'New simulation' })).toBeInTheDocument();
    // Enter in a field before the review step creates nothing.
    fireEvent.submit(screen.getByRole('textbox', { name: 'Name' }).closest('form')!);
    expect(engine.received.slice(before).some((r) => r.method === 'POST')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/live'));
  });
});
