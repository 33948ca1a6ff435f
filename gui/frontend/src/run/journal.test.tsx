import { fixedSizeObserver } from '../../test/resizeObserver';
import type { Order } from '@/api/records';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { accountAmount, filterActions, filterTrades, kindsPresent, labelOf, ORDER_STATUS_LABELS, orderPrice, pageCount, pageLinks, pageOf, statusesPresent, submissionMarginLevel, tradeDurationMs } from './journal';
import { RunJournalPanel, type RunJournalPanelProps } from './RunJournalPanel';

// jsdom has no ResizeObserver; the switch and the table's scroller only measure themselves.
globalThis.ResizeObserver ??= fixedSizeObserver();

// jsdom lays nothing out: the journal's scroller is given the size a page would give it, so
// that the table draws the rows a 20-rem box shows.
for (const [name, size] of [['clientHeight', 320], ['clientWidth', 800]] as const) {
  Object.defineProperty(HTMLElement.prototype, name, {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset?.testid === 'journal-scroller' ? size : 0;
    },
  });
}

const MINUTE = 60_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const at = (minutes: number) => new Date(T0 + minutes * MINUTE).toISOString();
const order = (i: number, over: Partial<Order> = {}): Order => ({
  order_id: `o${i}`,
  submitted_at: at(i),
  resolved_at: at(i),
  ticker: 'btc',
  side: i % 2 === 0 ? 'buy' : 'sell',
  order_type: 'market',
  quantity: 1,
  filled_quantity: 1,
  limit_price: null,
  trigger_price: null,
  average_fill_price: 100 + i,
  status: 'filled',
  cause: 'traded',
  leverage: 1,
  ...over,
});

describe('journal lists', () => {
  it('lists statuses and kinds present in the fixed order, then others as they come', () => {
    expect(statusesPresent([order(1, { status: 'weird' }), order(2, { status: 'filled' }), order(3, { status: 'open' }), order(4, { status: 'weird' })])).toEqual([
      'open', 'filled', 'weird',
    ]);
    expect(kindsPresent([{ kind: 'bankruptcy', timestamp: at(1) }, { kind: 'borrowed', timestamp: at(0) }])).toEqual(['borrowed', 'bankruptcy']);
    expect([labelOf(ORDER_STATUS_LABELS, 'canceled'), labelOf(ORDER_STATUS_LABELS, 'weird')]).toEqual(['Cancelled', 'weird']);
  });

  it('filters by status and window, inclusive, keeping times that do not parse', () => {
    const orders = [order(1), order(2, { status: 'canceled' }), order(3), order(4, { submitted_at: 'later' })];
    const window = { start: T0 + 2 * MINUTE, end: T0 + 3 * MINUTE };
    expect(filterActions(orders, { window }).map((o) => o.order_id)).toEqual(['o2', 'o3', 'o4']);
    expect(filterActions(orders, { statuses: ['filled'], window }).map((o) => o.order_id)).toEqual(['o3', 'o4']);
    expect(filterActions(orders, { statuses: [] }).length).toBe(4);
    expect(filterTrades([{ opened_by: 'o1', opened_at: at(1), closed_at: at(9) }], window)).toEqual([]);
  });

  it.each([
    [6, 12, [1, 'ellipsis', 5, 6, 7, 'ellipsis', 12]],
    [1, 12, [1, 2, 'ellipsis', 12]],
    [12, 12, [1, 'ellipsis', 11, 12]],
    [3, 12, [1, 2, 3, 4, 'ellipsis', 12]],
    [4, 10, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
  ])('page %s of %s links %j', (current, count, want) => {
    expect(pageLinks(current, count)).toEqual(want);
  });

  it('counts and cuts pages, clamping the page into range', () => {
    const list = Array.from({ length: 60 }, (_, i) => i);
    expect([pageCount(60, 25), pageCount(0, 25), pageCount(60, 0)]).toEqual([3, 1, 1]);
    expect(pageOf(list, 3, 25)).toEqual(list.slice(50));
    expect(pageOf(list, 9, 25)).toEqual(list.slice(50));
    expect(pageOf(list, -1, 25)).toEqual(list.slice(0, 25));
    expect(pageOf(list, 2, 0)).toEqual(list);
  });

  it('reads prices, levels, amounts and durations', () => {
    expect(orderPrice(order(1, { limit_price: 5, trigger_price: 6 }))).toEqual({ price: 5, kind: 'limit' });
    expect(orderPrice(order(1, { trigger_price: 6 }))).toEqual({ price: 6, kind: 'trigger' });
    expect(orderPrice(order(1))).toBeNull();
    expect([submissionMarginLevel(order(1, { margin_level: null })), submissionMarginLevel(order(1, { margin_level: 2.5 })), submissionMarginLevel(order(1))]).toEqual([
      'nothing owed', 2.5, null,
    ]);
    expect(accountAmount({ kind: 'bankruptcy', timestamp: at(0), amount: 12 })).toEqual({ kind: 'shortfall', value: 12 });
    expect(accountAmount({ kind: 'liquidation', timestamp: at(0), amount: 1.1 })).toEqual({ kind: 'level', value: 1.1 });
    expect(accountAmount({ kind: 'borrowed', timestamp: at(0), amount: Infinity })).toBeNull();
    expect(tradeDurationMs({ opened_by: 'a', opened_at: at(5), closed_at: at(2) })).toBe(0);
    expect(tradeDurationMs({ opened_by: 'a', opened_at: null, closed_at: at(2) })).toBeNull();
  });
});

// ---- the panel against a stand-in engine -----------------------------------------------------

const BIG = 100_000;
// About 30 MB of JSON, written once: every test that opens it reads the same body.
const bigBody = JSON.stringify({ actions: Array.from({ length: BIG }, (_, i) => order(i)), round_trips: [], unattributed_quantity: 0 });
// Reading, parsing and storing that body is the slowest thing these tests wait for; on a loaded
// machine it takes seconds, so its arrival has a wider bound than the default.
const BIG_ARRIVAL = { timeout: 60_000 };
const BIG_TEST = 90_000;
const twelve = Array.from({ length: 12 }, (_, i) => order(i));
let engine: EngineStandIn;

beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1/run/big/actions': (_req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(bigBody);
    },
    'GET /v1/runner/r1/run/small/actions': json(200, { actions: twelve, round_trips: [], unattributed_quantity: 2 }),
    'GET /v1/runner/r1/run/small/account': json(200, {
      asset_id: 'usdt-id',
      events: [
        { sequence: 1, timestamp: at(3), kind: 'borrowed', asset: 'usdt-id', amount: 50, order: 'o3', equity: 1000, liabilities: 50, margin_level: 20 },
        { sequence: 2, timestamp: at(30), kind: 'interest_charged', asset: 'usdt-id', amount: 0.1, order: 'elsewhere', equity: 999, liabilities: 50.1, margin_level: 19.9 },
        { sequence: 3, timestamp: at(40), kind: 'bankruptcy', asset: null, amount: 12, order: null, equity: 0, liabilities: 12, margin_level: null },
      ],
    }),
  });
});
afterAll(async () => {
  await engine.close();
});

function renderPanel(over: Partial<RunJournalPanelProps>) {
  const store = storeOnEngine(engine.port);
  const props: RunJournalPanelProps = {
    runnerId: 'r1',
    runId: 'big',
    margined: false,
    algorithmId: 'x',
    ticker: 'btc',
    symbol: 'BTCUSDT',
    zoom: null,
    selectedOrderId: null,
    onSelect: () => {},
    onJump: () => {},
    symbolOf: (id) => (id === 'usdt-id' ? 'USDT' : id),
    ...over,
  };
  const view = render(
    <Provider store={store}>
      <RunJournalPanel {...props} />
    </Provider>,
  );
  return { ...view, rerenderWith: (more: Partial<RunJournalPanelProps>) => view.rerender(<Provider store={store}><RunJournalPanel {...props} {...more} /></Provider>) };
}

const bodyRows = () => within(screen.getByRole('table')).getAllByRole('row').filter((r) => r.getAttribute('aria-rowindex'));

describe('the journal panel', () => {
  it('lists 100,000 orders a page at a time, drawing only the rows in sight', { timeout: BIG_TEST }, async () => {
    renderPanel({});
    expect(await screen.findByText('Orders 1–25 of 100,000', {}, BIG_ARRIVAL)).toBeInTheDocument();
    expect(screen.getByText('Every order placed on BTCUSDT')).toBeInTheDocument();
    fireEvent.change(screen.getByRole('combobox', { name: 'Rows per page' }), { target: { value: '100' } });
    expect(await screen.findByText('Orders 1–100 of 100,000')).toBeInTheDocument();
    const drawn = bodyRows();
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(40); // a window of the page, not its hundred rows
    expect(screen.getByRole('table')).toHaveAttribute('aria-rowcount', '101');
    // 1,000 pages: the first, its neighbours and the last.
    const pages = within(screen.getByRole('navigation', { name: 'Journal pages' })).getAllByRole('button').map((b) => b.textContent);
    expect(pages).toEqual(['Previous', '1', '2', '1,000', 'Next']);
  });

  it('opens the page of an order picked on the chart and marks its row; a row click selects it', { timeout: BIG_TEST }, async () => {
    const onSelect = vi.fn();
    const view = renderPanel({ onSelect });
    await screen.findByText('Orders 1–25 of 100,000', {}, BIG_ARRIVAL);
    view.rerenderWith({ onSelect, selectedOrderId: 'o60' });
    expect(await screen.findByText('Orders 51–75 of 100,000')).toBeInTheDocument();
    const marked = bodyRows().find((r) => r.getAttribute('aria-selected') === 'true');
    expect(marked).toBeDefined();
    expect(marked!.getAttribute('aria-rowindex')).toBe(String(60 - 50 + 2));
    fireEvent.click(within(marked!).getAllByRole('cell')[2]);
    expect(onSelect).toHaveBeenLastCalledWith(expect.objectContaining({ order_id: 'o60' }));
  });

  it('filters to the window: none in view gives the note and "0 of 12"', async () => {
    renderPanel({ runId: 'small', zoom: { start: T0 + 500 * MINUTE, end: T0 + 600 * MINUTE } });
    expect(await screen.findByText('No orders match the filter.')).toBeInTheDocument();
    expect(screen.getByText('0 of 12 orders on BTCUSDT, in view')).toBeInTheDocument();
    // Only filled orders: nothing to filter by status.
    expect(screen.getByRole('button', { name: 'Order status' })).toBeDisabled();
  });

  it('shows the trades and account views with their notes, amounts and orders elsewhere', async () => {
    const onJump = vi.fn();
    const onSelect = vi.fn();
    renderPanel({ runId: 'small', margined: true, onJump, onSelect });
    await screen.findByText('Orders 1–12 of 12');
    fireEvent.click(screen.getByRole('radio', { name: 'Trades' }));
    expect(await screen.findByText(/^No round trip closed on BTCUSDT\. 2 sold out of the opening balance/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole('radio', { name: 'Account' }));
    expect(await screen.findByText('Every account event · figures in USDT')).toBeInTheDocument();
    const [borrowed, charged, bankrupt] = bodyRows();
    expect(within(borrowed).getByText('Sell market')).toBeInTheDocument();
    expect(within(charged).getByText('Another market')).toBeInTheDocument();
    expect(within(bankrupt).getByText('shortfall')).toBeInTheDocument();
    expect(within(bankrupt).getByText('USDT')).toBeInTheDocument();
    expect(within(bankrupt).getByText('nothing owed')).toBeInTheDocument();
    fireEvent.click(within(charged).getAllByRole('cell')[1]);
    expect(onJump).toHaveBeenLastCalledWith(T0 + 30 * MINUTE);
    fireEvent.click(within(borrowed).getAllByRole('cell')[1]);
    expect(onSelect).toHaveBeenLastCalledWith(expect.objectContaining({ order_id: 'o3' }));
  });

  it('says so when the instance reads no market', () => {
    renderPanel({ ticker: null });
    expect(screen.getByText('This algorithm reads no market data, so it placed no orders to list.')).toBeInTheDocument();
  });
});
