import '@testing-library/jest-dom/vitest';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { TooltipProvider } from '@/components/ui/tooltip';
import type { Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { MakeSimulationDialog } from './conversions';

const stream: Runner = {
  id: 'live-1',
  type: 'paper',
  name: 'Stream',
  status: 'ready',
  created_at: '2025-01-10T12:00:00Z',
  last_run_at: null,
  is_favorite: false,
  paused_run: null,
  sweep: false,
  config: { type: 'simulated', primary_quote_asset: 'usdt', initial_holdings: { usdt: 100 }, maker_fee: 0.001, taker_fee: 0.001, margin: null },
  data: { s1: { type: 'live', ticker: 't-btc', interval: '1h', venue: 'binance' } },
  algorithms: { i1: { id: 'sma', label: null, parameters: null, data_sources: ['s1'] } },
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'POST /v1/runner': json(500, { result: 'Error', message: 'Failed to create runner', timestamp: 'x' }),
  });
});
afterAll(async () => {
  await engine.close();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('MakeSimulationDialog', () => {
  it('proposes last month with both ends, sends its end as the next day and keeps a refused copy open', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 2, 14, 10));
    const errors = vi.spyOn(toast, 'error');
    const store = storeOnEngine(engine.port);
    const onOpenChange = vi.fn();
    const router = createMemoryRouter(
      [{ path: '*', element: <MakeSimulationDialog simulations={[stream]} open onOpenChange={onOpenChange} /> }],
      { initialEntries: ['/live'] },
    );
    render(
      <Provider store={store}>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </Provider>,
    );
    expect(screen.getByRole('heading', { name: 'Make a simulation from “Stream”' })).toBeInTheDocument();
    expect(screen.getByText('— applied to its data source')).toBeInTheDocument();
    expect(screen.getByText('28 days')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Start date' })).toHaveTextContent(new Date(2025, 1, 1).toLocaleDateString());
    expect(screen.getByRole('button', { name: 'End date' })).toHaveTextContent(new Date(2025, 1, 28).toLocaleDateString());

    fireEvent.click(screen.getByRole('button', { name: 'Create simulation' }));
    await waitFor(() =>
      expect(errors).toHaveBeenCalledWith('Could not make a simulation from "Stream"', { description: '500: Failed to create runner' }),
    );
    const sent = engine.received.find((r) => r.method === 'POST' && r.url === '/v1/runner')!;
    const body = JSON.parse(sent.body);
    expect(body).toMatchObject({ type: 'simulation', name: 'Stream', initial_balances: [{ asset: 'usdt', amount: 100 }] });
    expect(Object.values(body.data)).toEqual([
      { type: 'historical', start: '2025-02-01T00:00:00.000Z', end: '2025-03-01T00:00:00.000Z', interval: '1h', ticker: 't-btc' },
    ]);
    expect(body.algorithms).toEqual([{ id: 'sma', data_sources: Object.keys(body.data) }]);
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(screen.queryByText(/could not be created/)).not.toBeInTheDocument();
  });
});
