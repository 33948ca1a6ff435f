import { configRecord } from '../../test/records';
import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { Provider } from 'react-redux';
import { ChartFactoryContext, svgChart } from '@/charts/useEChart';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { RunMarketPanel, type RunMarketPanelProps } from './RunMarketPanel';

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const candles = Array.from({ length: 120 }, (_, i) => [T0 + i * HOUR, 100, 101, 99, 100.5, 3]);

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1/run/u1/data': json(200, { interval: '1h', ticker_id: 'btc', candles }),
    'GET /v1/runner/r1/run/u2/data': json(200, { interval: '1h', ticker_id: 'btc', candles: [] }),
    'GET /v1/runner/r1/run/u3/data': json(500, { result: 'Error', message: 'Failed to read run data', timestamp: 'x' }),
    'GET /v1/runner/r1/run/u1/actions': json(200, { actions: [], round_trips: [], unattributed_quantity: 0 }),
    'GET /v1/runner/r1/run/u2/actions': json(200, { actions: [], round_trips: [], unattributed_quantity: 0 }),
    'GET /v1/runner/r1/run/u3/actions': json(200, { actions: [], round_trips: [], unattributed_quantity: 0 }),
  });
});
afterAll(async () => {
  await engine.close();
});

function renderPanel(over: Partial<RunMarketPanelProps>) {
  const store = storeOnEngine(engine.port);
  const props: RunMarketPanelProps = {
    runnerId: 'r1',
    runId: 'u1',
    runner: { config: configRecord() },
    ticker: { tickerId: 'btc', algorithmId: 'x', from: T0, to: T0 + 720 * HOUR },
    symbol: 'BTCUSDT',
    algorithmId: 'x',
    resolution: '1h',
    pageSize: 120,
    anchor: null,
    zoom: null,
    onZoomChange: () => {},
    selectedOrderId: null,
    ...over,
  };
  return render(
    <Provider store={store}>
      <ChartFactoryContext.Provider value={svgChart}>
        <RunMarketPanel {...props} />
      </ChartFactoryContext.Provider>
    </Provider>,
  );
}

describe('the market panel', () => {
  it('loads the first page of the market and draws it, asking no account events without margin', async () => {
    const before = engine.received.length;
    renderPanel({});
    expect(await screen.findByTestId('run-candle-chart')).toBeInTheDocument();
    expect(screen.getByText('BTCUSDT price and volume, with the orders placed on it')).toBeInTheDocument();
    const asked = engine.received.slice(before).map((r) => r.url);
    const data = asked.filter((u) => u.includes('/data?'));
    expect(data.length).toBe(1);
    const query = new URL(data[0], 'http://x').searchParams;
    expect(Object.fromEntries(query)).toEqual({
      algorithm: 'x', ticker: 'btc', interval: '1h', from: '2024-01-01T00:00:00.000Z', to: '2024-01-06T00:00:00.000Z',
      direction: 'forward', limit: '120',
    });
    expect(asked.some((u) => u.includes('/account'))).toBe(false);
  });

  it.each([
    ['no market', { ticker: null }, 'This algorithm reads no market data, so there is no price history to show.'],
    ['no candles', { runId: 'u2' }, 'This run recorded no candles for BTCUSDT.'],
    ['a failure', { runId: 'u3' }, /^The market data could not be loaded\./],
  ] as const)('tells of %s', async (_name, over, text) => {
    renderPanel(over);
    expect(await screen.findByText(text)).toBeInTheDocument();
  });

  it('asks nothing until the page size is known', async () => {
    const before = engine.received.length;
    renderPanel({ runId: 'u1', pageSize: null });
    expect(screen.getByText('Loading market data...', { exact: false })).toBeInTheDocument();
    await engine.requestArrived(before + 1); // the actions of the market
    expect(engine.received.slice(before).filter((r) => r.url.includes('/data?'))).toEqual([]);
  });
});
