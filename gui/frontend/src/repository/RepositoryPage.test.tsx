import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { TooltipProvider } from '@/components/ui/tooltip';
import type { SocketLike } from '@/live/connection';
import { toast } from '@/notifications/toast';
import { downloadStarted } from '@/store/downloadJobsSlice';
import { connectRequested } from '@/store/liveSlice';
import { setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import { makeStore } from '@/store/store';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { RepositoryBody, RepositoryToolbar } from './RepositoryPage';

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  readonly sent: { action: string; topics?: string[] }[] = [];
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  deliver(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

const BTC = '1b7c3a52-0c0e-4f7e-9d1a-000000000001';
const ETH = '1b7c3a52-0c0e-4f7e-9d1a-000000000002';
const NEW = '1b7c3a52-0c0e-4f7e-9d1a-000000000003';
const record = (ticker: string, symbol: string, interval: string, start: string, end: string) => ({
  ticker,
  provider: 'binance',
  symbol,
  interval,
  start,
  end,
  size_in_bytes: 4096,
  num_records: 744,
});
const CATALOGUE = [
  record(BTC, 'BTCUSDT', '1d', '2022-01-01T00:00:00Z', '2023-01-01T00:00:00Z'),
  record(BTC, 'BTCUSDT', '1h', '2022-06-01T00:00:00Z', '2022-07-01T00:00:00Z'),
  record(ETH, 'ETHUSDT', '1m', '2022-03-01T00:00:00Z', '2022-04-01T00:00:00Z'),
  record(ETH, 'ETHUSDT', '1d', 'yesterday-ish', '2022-04-01T00:00:00Z'),
];
const ASSETS = [
  { id: 'btc', symbol: 'BTC', name: 'Bitcoin' },
  { id: 'eth', symbol: 'ETH', name: 'Ethereum' },
  { id: 'usdt', symbol: 'USDT', name: 'Tether' },
];
const TICKERS = [
  { id: BTC, symbol: 'BTCUSDT', base: 'btc', quote: 'usdt', market: 'BINANCE', provider: 'binance' },
  { id: ETH, symbol: 'ETHUSDT', base: 'eth', quote: 'usdt', market: 'BINANCE', provider: 'binance' },
];
const engineJob = (id: string, state: string) => ({
  id,
  ticker: NEW,
  interval: '1d',
  start: '2021-01-01T00:00:00.000Z',
  end: '2021-06-30T00:00:00.000Z',
  state,
  error: null,
  started_at: '2026-01-01T00:00:00Z',
  finished_at: null,
  completed: state === 'completed' ? 6 : null,
  total: state === 'completed' ? 6 : null,
  message: state === 'completed' ? 'Downloaded 6 months' : null,
});

// What the engine's job list says; a test changes it to play a job that ended unseen.
let jobs: unknown[] = [];
// How the engine answers a download request; a test swaps it for a refusal.
const created: Route = json(201, { result: 'Success', message: 'Task Created', details: { topic: 'job-9' }, timestamp: 'x' });
let createAnswer: Route = created;
const routes: Record<string, Route> = {
  'POST /v1/repository': (req, res) => {
    // As the engine does, a job it created is in its list from then on: a list the page asks
    // for after the request must not drop the job it just started.
    if (createAnswer === created) {
      const body = JSON.parse(req.body) as { ticker: string; interval: string; start: string; end: string };
      jobs = [...jobs, { ...engineJob('job-9', 'running'), ticker: body.ticker, interval: body.interval, start: body.start, end: body.end }];
    }
    createAnswer(req, res);
  },
  'GET /v1/repository': json(200, CATALOGUE),
  'GET /v1/repository/job': (req, res) => json(200, jobs)(req, res),
  'GET /v1/ticker': json(200, TICKERS),
  'GET /v1/asset': json(200, ASSETS),
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn(routes);
});
afterAll(async () => {
  await engine.close();
});

afterEach(() => {
  vi.restoreAllMocks();
});

// The page's clock: mid-September 2022, so August 2022 is the last published month.
const NOW = () => new Date(2022, 8, 15, 12, 0, 0);

function renderPage() {
  const sockets: FakeSocket[] = [];
  const store = makeStore({
    live: {
      connection: {
        target: () => ({ url: 'ws://stand-in/v1/events', token: 'tok' }),
        createSocket: () => {
          const s = new FakeSocket();
          sockets.push(s);
          return s;
        },
        visibility: null,
        connectivity: null,
        lingerMs: 0,
      },
    },
  });
  store.dispatch(setApiEndpoint('custom'));
  store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port: engine.port }));
  render(
    <Provider store={store}>
      <TooltipProvider>
        <RepositoryToolbar now={NOW} />
        <RepositoryBody now={NOW} />
      </TooltipProvider>
    </Provider>,
  );
  return { store, sockets };
}

const jobRequest = { ticker: NEW, interval: '1d', start: '2021-01-01T00:00:00.000Z', end: '2021-06-30T00:00:00.000Z' };

describe('RepositoryPage', () => {
  it('draws each pair on one month axis, skipping only the record it cannot read', async () => {
    jobs = [];
    renderPage();
    const btc = await screen.findByRole('region', { name: 'BTCUSDT' });
    expect(within(btc).getAllByRole('img').map((i) => i.getAttribute('aria-label'))).toEqual([
      '2022-06-01 to 2022-07-01',
      '2022-01-01 to 2023-01-01',
    ]);
    const eth = screen.getByRole('region', { name: 'ETHUSDT' });
    expect(within(eth).getAllByRole('img')).toHaveLength(1);
    expect(screen.getByText('One record of the repository could not be read and is left out.')).toBeInTheDocument();
    expect(await within(btc).findByText('Bitcoin / Tether · binance')).toBeInTheDocument();
    const ticks = within(screen.getByTestId('axis')).getAllByText(/^\d{4}-\d{2}$/).map((t) => t.textContent);
    expect(ticks[0]).toBe('2022-02');
    expect(ticks.length).toBeLessThanOrEqual(12);
  });

  it('searches by asset words and interval codes', async () => {
    jobs = [];
    renderPage();
    const box = await screen.findByRole('searchbox', { name: 'Search datasets by asset and interval' });
    await screen.findByText('Bitcoin / Tether · binance');
    const cases: [string, string[]][] = [
      ['bitcoin 1d', ['2022-01-01 to 2023-01-01']],
      ['1M', ['2022-03-01 to 2022-04-01']],
      ['ethereum 1h', []],
      ['', ['2022-06-01 to 2022-07-01', '2022-01-01 to 2023-01-01', '2022-03-01 to 2022-04-01']],
    ];
    for (const [text, bars] of cases) {
      fireEvent.change(box, { target: { value: text } });
      expect(screen.queryAllByRole('img').map((i) => i.getAttribute('aria-label'))).toEqual(bars);
    }
    fireEvent.change(box, { target: { value: 'dogecoin' } });
    expect(screen.getByText('No matching datasets')).toBeInTheDocument();
  });

  it('picks up a job that completed before its topic was subscribed', async () => {
    jobs = [];
    const { store, sockets } = renderPage();
    await screen.findByRole('region', { name: 'BTCUSDT' });
    act(() => void store.dispatch(connectRequested()));
    await waitFor(() => expect(sockets).toHaveLength(1));
    act(() => sockets[0].open());
    act(() => void store.dispatch(downloadStarted({ id: 'job-1', request: jobRequest })));
    expect(await screen.findByRole('progressbar', { name: 'Downloading 2021-01-01 to 2021-06-30' })).toBeInTheDocument();
    await waitFor(() => expect(sockets[0].sent).toContainEqual({ action: 'subscribe', topics: ['job-1'] }));

    // The job finished, and its "complete" went out before the engine took the subscription.
    jobs = [engineJob('job-1', 'completed')];
    const asked = engine.received.filter((r) => r.url === '/v1/repository/job').length;
    act(() => sockets[0].deliver({ type: 'subscribed', topics: ['job-1'] }));
    await waitFor(() => expect(engine.received.filter((r) => r.url === '/v1/repository/job').length).toBeGreaterThan(asked));
    await waitFor(() => expect(store.getState().downloadJobs.jobs['job-1']?.state).toBe('completed'));
    expect(screen.queryByTestId('job-job-1')).toBeNull();
  });

  it('moves a job row with its events, and dismisses a running or failed row', async () => {
    jobs = [];
    const { store, sockets } = renderPage();
    await screen.findByRole('region', { name: 'BTCUSDT' });
    act(() => void store.dispatch(connectRequested()));
    await waitFor(() => expect(sockets).toHaveLength(1));
    act(() => sockets[0].open());
    act(() => {
      store.dispatch(downloadStarted({ id: 'job-2', request: jobRequest }));
      store.dispatch(downloadStarted({ id: 'job-3', request: { ...jobRequest, interval: '1h' } }));
    });
    const row = await screen.findByTestId('job-job-2');
    expect(within(row).getByText('downloading…')).toBeInTheDocument();
    expect(screen.getByRole('region', { name: 'New pair' })).toBeInTheDocument();
    const event = (topic: string, payload: unknown) => ({ type: 'event', topic, timestamp: '2026-01-01T00:00:00Z', payload });
    act(() => sockets[0].deliver(event('job-2', { kind: 'requested', message: 'Asked for 12 months', objects: 12, present: 4 })));
    expect(within(row).getByText('downloading · 33%')).toBeInTheDocument();
    expect(within(row).getByText('4 of 12 months')).toBeInTheDocument();
    expect(within(row).getByRole('progressbar')).toHaveAttribute('aria-valuenow', '33');

    fireEvent.click(within(row).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('job-job-2')).toBeNull();
    expect(store.getState().downloadJobs.jobs['job-2']).toBeUndefined();
    await waitFor(() => expect(sockets[0].sent).toContainEqual({ action: 'unsubscribe', topics: ['job-2'] }));

    act(() => sockets[0].deliver(event('job-3', { kind: 'failed', message: 'The data plane refused', reason: 'forbidden' })));
    const failed = screen.getByTestId('job-job-3');
    expect(within(failed).getByText('failed')).toBeInTheDocument();
    expect(within(failed).getByText('The data plane refused')).toBeInTheDocument();
    expect(store.getState().downloadJobs.jobs['job-3']?.error).toBe('forbidden');
    fireEvent.click(within(failed).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('job-job-3')).toBeNull();
  });

  it('opens an empty download dialog from the toolbar', async () => {
    jobs = [];
    renderPage();
    await screen.findByRole('region', { name: 'BTCUSDT' });
    fireEvent.click(screen.getByRole('button', { name: 'Download Data' }));
    const dialog = await screen.findByRole('dialog', { name: 'Download candles' });
    expect(within(dialog).getByRole('textbox', { name: 'Search pairs' })).toBeInTheDocument();
    expect(within(dialog).getByRole('combobox', { name: 'Interval' })).toHaveValue('1h');
    expect(within(dialog).getByRole('button', { name: 'Start date' })).toHaveTextContent('Start date');
    expect(within(dialog).getByTestId('download-status')).toHaveTextContent('Set a range to download.');
    expect(within(dialog).getByRole('button', { name: 'Download' })).toBeDisabled();
  });

  it('extends a held range from its row, sends the days and follows the new job', async () => {
    jobs = [];
    const success = vi.spyOn(toast, 'success');
    const { store } = renderPage();
    const row = await screen.findByRole('button', { name: 'BTCUSDT at 1h, extend range' });
    await screen.findByText('Bitcoin / Tether · binance');
    fireEvent.click(row);
    const dialog = await screen.findByRole('dialog', { name: 'Download candles' });
    expect(within(dialog).getByTestId('download-pair')).toHaveTextContent('BTCUSDT · BINANCE');
    expect(within(dialog).getByText('Already held: 1h 2022-06-01 → 2022-07-01, 1d 2022-01-01 → 2023-01-01.')).toBeInTheDocument();
    // Three readable ranges of 4,096 bytes and 744 candles each give the size estimate.
    expect(within(dialog).getByTestId('download-status')).toHaveTextContent('62 days · about 1,488 candles · about 8 KB');
    const asked = engine.received.length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Download' }));
    await waitFor(() => expect(store.getState().downloadJobs.jobs['job-9']?.state).toBe('running'));
    const sent = engine.received.slice(asked).find((r) => r.method === 'POST' && r.url === '/v1/repository');
    expect(JSON.parse(sent!.body)).toEqual({ ticker: BTC, interval: '1h', start: '2022-07-01T00:00:00.000Z', end: '2022-08-31T00:00:00.000Z' });
    expect(success).toHaveBeenCalledWith('Downloading BTCUSDT at 1h', { description: 'Progress shows on the repository page as it arrives.' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(await screen.findByTestId('job-job-9')).toBeInTheDocument();
  });

  it('keeps the dialog and its values when the engine refuses the download', async () => {
    jobs = [];
    createAnswer = json(500, { result: 'Error', message: 'The data plane is not configured', timestamp: 'x' });
    const error = vi.spyOn(toast, 'error');
    try {
      const { store } = renderPage();
      fireEvent.click(await screen.findByRole('button', { name: 'ETHUSDT at 1m, extend range' }));
      const dialog = await screen.findByRole('dialog', { name: 'Download candles' });
      // The prefilled pair is looked up in the ticker list before anything can be sent.
      await within(dialog).findByTestId('download-pair');
      fireEvent.click(within(dialog).getByRole('button', { name: 'Download' }));
      await waitFor(() => expect(error).toHaveBeenCalledWith('Could not start the download', { description: '500: The data plane is not configured' }));
      expect(screen.getByRole('dialog', { name: 'Download candles' })).toBeInTheDocument();
      expect(within(dialog).getByTestId('download-pair')).toHaveTextContent('ETHUSDT');
      expect(within(dialog).getByRole('combobox', { name: 'Interval' })).toHaveValue('1m');
      expect(Object.keys(store.getState().downloadJobs.jobs)).toEqual([]);
    } finally {
      createAnswer = created;
    }
  });

  it('copies a ticker id from the range menu, and says so when the clipboard refuses', async () => {
    jobs = [];
    const written: string[] = [];
    const success = vi.spyOn(toast, 'success');
    const error = vi.spyOn(toast, 'error');
    renderPage();
    const openMenu = async () => {
      const trigger = await screen.findByRole('button', { name: 'Actions for BTCUSDT 1h' });
      act(() => void fireEvent.keyDown(trigger, { key: 'Enter' }));
      return screen.findByRole('menuitem', { name: 'Copy ticker id' });
    };
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: async (t: string) => void written.push(t) } });
    const copy = await openMenu();
    act(() => void fireEvent.click(copy));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Ticker id copied'));
    expect(written).toEqual([BTC]);
    expect(screen.queryByRole('dialog')).toBeNull();
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: async () => Promise.reject(new Error('denied')) } });
    const again = await openMenu();
    act(() => void fireEvent.click(again));
    await waitFor(() => expect(error).toHaveBeenCalledWith('Could not copy the id', { description: BTC }));
    vi.unstubAllGlobals();
  });

  it('narrows by interval from the filter popover, sorts by candles and clears back', async () => {
    jobs = [];
    renderPage();
    await screen.findByRole('region', { name: 'BTCUSDT' });
    // The quote filter needs the asset list, which the pair's line shows has arrived.
    await screen.findByText('Bitcoin / Tether · binance');
    const bars = () => screen.queryAllByRole('img').map((i) => i.getAttribute('aria-label'));
    fireEvent.click(screen.getByRole('button', { name: 'Filter' }));
    const intervals = await screen.findByRole('group', { name: 'Interval' });
    expect(within(intervals).getAllByRole('checkbox').map((c) => c.id)).toEqual([
      'repository-interval-all',
      'repository-interval-1m',
      'repository-interval-1h',
      'repository-interval-1d',
    ]);
    expect(screen.getByRole('group', { name: 'Quoted in' })).toBeInTheDocument();
    fireEvent.click(within(intervals).getByRole('checkbox', { name: 'All' }));
    fireEvent.click(within(intervals).getByRole('checkbox', { name: '1h' }));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(bars()).toEqual(['2022-01-01 to 2023-01-01', '2022-03-01 to 2022-04-01']);
    // The closed popover hands the focus back to its button before the next one opens.
    await waitFor(() => expect(screen.getByRole('button', { name: 'Filter' })).toHaveFocus());

    // With equal totals the pairs stay in symbol order, in both directions.
    const order = () => screen.getAllByRole('region').map((r) => r.getAttribute('aria-label'));
    fireEvent.click(screen.getByRole('button', { name: 'Sort' }));
    fireEvent.click(await screen.findByRole('radio', { name: 'Candles held' }));
    expect(order()).toEqual(['BTCUSDT', 'ETHUSDT']);
    fireEvent.click(screen.getByRole('radio', { name: 'Descending' }));
    expect(order()).toEqual(['BTCUSDT', 'ETHUSDT']);
    fireEvent.click(screen.getByRole('radio', { name: 'Ascending' }));

    // Clearing empties the filters and keeps the sort: ETHUSDT holds fewer candles.
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(order()).toEqual(['ETHUSDT', 'BTCUSDT']);
    expect(bars()).toEqual(['2022-03-01 to 2022-04-01', '2022-06-01 to 2022-07-01', '2022-01-01 to 2023-01-01']);
    expect(screen.getByRole('button', { name: 'Clear' })).toBeDisabled();
  });
});
