// The journal at the foot of the run page's detail card: the orders of one instance on one
// market, the round trips they closed and its account's events, filtered by the charts' window,
// paged, and in step with the charts' selected order. Only the rows in sight are drawn, so a
// run with a hundred thousand orders stays quick.
import type { AccountEvent, Order, RoundTrip } from '@/api/records';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Loader2 } from 'lucide-react';
import { useGetRunAccountQuery, useGetRunActionsQuery } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import type { ZoomWindow } from '@/charts/linkedZoom';
import { Button } from '@/components/ui/button';
import { Badge, NativeSelect, Switch } from '@/components/ui/overlay';
import { cn } from '@/lib/cn';
import { isNothingRecorded, NOTHING_RECORDED } from './widgets';
import { formatCount, formatCountOf, formatDurationWords, formatPrice, formatQuantity, formatTimestamp } from '@/lib/format';
import { formatLeverage, formatMarginLevel } from '@/setup/draft';
import { ChoiceGroup, MultiSelect } from './controls';
import { accountAmount, filterAccountEvents, filterActions, filterTrades, indexOfOrder, kindsPresent, labelOf, MARGIN_EVENT_LABELS, ORDER_CAUSE_LABELS, ORDER_SIDE_LABELS, ORDER_STATUS_LABELS, ORDER_TYPE_LABELS, orderLeverage, orderPrice, pageCount, pageLinks, pageOf, ROWS_PER_PAGE, statusesPresent, submissionMarginLevel, tradeDurationMs } from './journal';

export type JournalView = 'orders' | 'trades' | 'account';

export interface RunJournalPanelProps {
  runnerId: string;
  runId: string;
  margined: boolean;
  algorithmId: string | null;
  ticker: string | null;
  symbol: string;
  zoom: ZoomWindow | null;
  selectedOrderId: string | null;
  onSelect: (order: Order) => void;
  onJump: (time: number) => void;
  symbolOf?: (assetId: string) => string;
}

const ROW_HEIGHT = 33;
const HEADER_HEIGHT = 33;

function quantity(v: number | null | undefined): string {
  return formatQuantity(v);
}
function price(v: number | null | undefined): string {
  return typeof v === 'number' && Number.isFinite(v) ? formatPrice(v) : '—';
}
function time(text: string | null | undefined): string {
  const t = typeof text === 'string' ? Date.parse(text) : NaN;
  return Number.isNaN(t) ? '—' : (formatTimestamp(t) ?? '—');
}

export const ORDER_STATUS_TONES: Record<string, string> = {
  filled: 'bg-emerald-500/15 text-emerald-700',
  partially_filled: 'bg-amber-500/15 text-amber-700',
  rejected: 'bg-destructive/15 text-destructive',
  canceled: 'bg-muted text-muted-foreground',
  expired: 'bg-muted text-muted-foreground',
};
const EVENT_TONES: Record<string, string> = {
  margin_call: 'bg-amber-500/15 text-amber-700',
  margin_call_cleared: 'bg-emerald-500/15 text-emerald-700',
  liquidation: 'bg-destructive/15 text-destructive',
  bankruptcy: 'bg-destructive/15 text-destructive',
};

interface Column<T> {
  header: string;
  cell: (row: T) => ReactNode;
  right?: boolean;
}

// A scrolling table 20 rem high with a sticky header that draws only the rows in sight.
function VirtualTable<T>({
  label,
  rows,
  columns,
  rowKey,
  selectedIndex,
  onRowClick,
  dimmed,
}: {
  label: string;
  rows: readonly T[];
  columns: readonly Column<T>[];
  rowKey: (row: T, index: number) => string;
  selectedIndex: number;
  onRowClick: (row: T) => void;
  dimmed: boolean;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    scrollPaddingStart: HEADER_HEIGHT,
    initialRect: { width: 800, height: 320 },
  });
  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: 'auto' });
  }, [selectedIndex, rows, virtualizer]);
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;
  return (
    <div ref={scroller} className={cn('h-[20rem] overflow-auto rounded-md border', dimmed && 'opacity-60')} data-testid="journal-scroller">
      <table className="w-full text-xs tabular-nums" aria-label={label} aria-rowcount={rows.length + 1}>
        <thead className="sticky top-0 z-10 bg-card">
          <tr style={{ height: HEADER_HEIGHT }}>
            {columns.map((c) => (
              <th key={c.header} scope="col" className={cn('px-2 text-left font-medium text-muted-foreground', c.right && 'text-right')}>
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 && <tr aria-hidden style={{ height: before }} />}
          {items.map((item) => {
            const row = rows[item.index];
            const selected = item.index === selectedIndex;
            return (
              <tr
                key={rowKey(row, item.index)}
                aria-rowindex={item.index + 2}
                aria-selected={selected}
                data-selected={selected || undefined}
                style={{ height: ROW_HEIGHT }}
                className={cn('cursor-pointer border-t hover:bg-accent', selected && 'bg-primary/10')}
                onClick={() => onRowClick(row)}
              >
                {columns.map((c) => (
                  <td key={c.header} className={cn('whitespace-nowrap px-2', c.right && 'text-right')}>
                    {c.cell(row)}
                  </td>
                ))}
              </tr>
            );
          })}
          {after > 0 && <tr aria-hidden style={{ height: after }} />}
        </tbody>
      </table>
    </div>
  );
}

export function RunJournalPanel(props: RunJournalPanelProps) {
  const { runnerId, runId, algorithmId, ticker, symbol, zoom, selectedOrderId, onSelect, onJump, margined } = props;
  const [view, setView] = useState<JournalView>('orders');
  const [statuses, setStatuses] = useState<string[]>([]);
  const [kinds, setKinds] = useState<string[]>([]);
  const [inView, setInView] = useState(true);
  const [size, setSize] = useState<number>(25);
  const pages = useRef(new Map<string, number>());
  const pageKey = `${algorithmId}:${ticker}:${view}`;
  const [, redraw] = useState(0);
  const page = pages.current.get(pageKey) ?? 1;
  const setPage = (p: number) => {
    pages.current.set(pageKey, p);
    redraw((n) => n + 1);
  };
  const firstPage = () => pages.current.set(pageKey, 1);

  const actionsQuery = useGetRunActionsQuery(
    { runnerId, runId, query: { algorithm: algorithmId ?? undefined, ticker: ticker ?? undefined } },
    { skip: !algorithmId || !ticker },
  );
  const accountQuery = useGetRunAccountQuery(
    { runnerId, runId, query: { algorithm: algorithmId ?? undefined } },
    { skip: !algorithmId || view !== 'account' },
  );
  const answer = actionsQuery.data;
  const actions = useMemo(() => answer?.actions ?? [], [answer]);
  const trips = answer?.round_trips;
  const unattributed = typeof answer?.unattributed_quantity === 'number' ? answer.unattributed_quantity : 0;
  const accountAnswer = accountQuery.data;
  const events = useMemo(() => accountAnswer?.events ?? [], [accountAnswer]);
  const actionById = useMemo(() => new Map(actions.map((a) => [a.order_id, a])), [actions]);

  const windowFilter = inView && zoom ? zoom : null;
  const statusOptions = useMemo(() => statusesPresent(actions), [actions]);
  const kindOptions = useMemo(() => kindsPresent(events), [events]);
  const liveStatuses = statuses.filter((s) => statusOptions.includes(s));
  const liveKinds = kinds.filter((k) => kindOptions.includes(k));
  const shownOrders = useMemo(() => filterActions(actions, { statuses: liveStatuses, window: windowFilter }), [actions, liveStatuses.join(), windowFilter]);
  const shownTrips = useMemo(() => filterTrades(trips ?? [], windowFilter), [trips, windowFilter]);
  const shownEvents = useMemo(() => filterAccountEvents(events, { kinds: liveKinds, window: windowFilter }), [events, liveKinds.join(), windowFilter]);

  // Back to the first page on any change of view, filter, window toggle or rows per page.
  const filterKey = `${view}|${liveStatuses.join()}|${liveKinds.join()}|${inView}|${size}|${windowFilter?.start}|${windowFilter?.end}`;
  const lastFilter = useRef(filterKey);
  if (lastFilter.current !== filterKey) {
    lastFilter.current = filterKey;
    firstPage();
  }

  const list: readonly (Order | RoundTrip | AccountEvent)[] = view === 'orders' ? shownOrders : view === 'trades' ? shownTrips : shownEvents;
  const total = view === 'orders' ? actions.length : view === 'trades' ? (trips?.length ?? 0) : events.length;
  const count = pageCount(list.length, size);
  const current = Math.min(page, count);

  // The selected order opens the page that holds its row.
  const idOf = (row: Order | RoundTrip | AccountEvent) =>
    view === 'orders' ? (row as Order).order_id : view === 'trades' ? (row as RoundTrip).opened_by : (row as AccountEvent).order;
  const selectedAt = indexOfOrder(list, selectedOrderId, idOf);
  const lastSelected = useRef<string | null>(null);
  const selectedPage = selectedAt >= 0 ? Math.floor(selectedAt / size) + 1 : null;
  if (selectedOrderId !== lastSelected.current) {
    lastSelected.current = selectedOrderId;
    if (selectedPage !== null && selectedPage !== current) pages.current.set(pageKey, selectedPage);
  }
  const shownPage = Math.min(pages.current.get(pageKey) ?? 1, count);
  const rows = pageOf(list, shownPage, size);
  const selectedIndex = selectedAt >= 0 && selectedPage === shownPage ? selectedAt - (shownPage - 1) * size : -1;

  if (!algorithmId || !ticker) {
    return <p className="rounded-md border p-4 text-sm text-muted-foreground">This algorithm reads no market data, so it placed no orders to list.</p>;
  }

  const query = view === 'account' ? accountQuery : actionsQuery;
  const hasRows = (view === 'account' ? events.length : view === 'trades' ? (trips?.length ?? 0) : actions.length) > 0;

  let body: ReactNode;
  if (!hasRows && view !== 'account' && isNothingRecorded(query.error)) {
    body = <p className="text-sm text-muted-foreground">{NOTHING_RECORDED.orders}</p>;
  } else if (query.error && !hasRows) {
    body = (
      <p className="text-sm">
        {view === 'account' ? 'The account journal could not be loaded.' : 'The journal could not be loaded.'} {describeApiError(query.error)}
      </p>
    );
  } else if (query.isFetching && !hasRows) {
    body = (
      <p className="flex items-center text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Loading journal...
      </p>
    );
  } else if (view === 'account' && events.length === 0) {
    body = (
      <p className="text-sm text-muted-foreground">
        {margined
          ? 'The account had no events: this algorithm borrowed nothing, so nothing was charged, called or liquidated.'
          : 'The account had no events: this run traded spot, so nothing was borrowed, charged, called or liquidated.'}
      </p>
    );
  } else if (view === 'orders' && actions.length === 0) {
    body = <p className="text-sm text-muted-foreground">This algorithm placed no orders on {symbol}.</p>;
  } else if (view === 'trades' && !trips) {
    body = <p className="text-sm text-muted-foreground">This engine did not report round trips for this run.</p>;
  } else if (view === 'trades' && trips!.length === 0) {
    body = (
      <p className="text-sm text-muted-foreground">
        No round trip closed on {symbol}.
        {unattributed > 0 && ` ${quantity(unattributed)} sold out of the opening balance, which no fill in this journal bought.`}
      </p>
    );
  } else if (list.length === 0) {
    body = (
      <p className="text-sm text-muted-foreground">
        {view === 'orders' ? 'No orders match the filter.' : view === 'trades' ? 'No round trip opened in view.' : 'No account events match the filter.'}
      </p>
    );
  } else if (view === 'orders') {
    const columns: Column<Order>[] = [
      {
        header: 'Time',
        cell: (o) => (
          <button
            type="button"
            className="underline-offset-2 hover:underline"
            aria-label={`Show this order on the charts, ${time(o.submitted_at)}`}
            onClick={(e) => {
              e.stopPropagation();
              onSelect(o);
            }}
          >
            {time(o.submitted_at)}
          </button>
        ),
      },
      {
        header: 'Side',
        cell: (o) => (
          <Badge className={o.side === 'buy' ? 'bg-emerald-500/15 text-emerald-700' : 'bg-destructive/15 text-destructive'}>
            {labelOf(ORDER_SIDE_LABELS, o.side)}
          </Badge>
        ),
      },
      { header: 'Type', cell: (o) => labelOf(ORDER_TYPE_LABELS, o.order_type) },
      ...(margined
        ? [
            {
              header: 'Leverage',
              cell: (o: Order) => {
                const x = orderLeverage(o);
                const level = submissionMarginLevel(o);
                const text = x === null ? '—' : formatLeverage(x);
                if (level === null) return text;
                return <span title={`Margin level at submission: ${level === 'nothing owed' ? level : formatMarginLevel(level)}`}>{text}</span>;
              },
            },
          ]
        : []),
      { header: 'Quantity', right: true, cell: (o) => quantity(o.quantity) },
      { header: 'Filled', right: true, cell: (o) => <span className={(o.filled_quantity ?? 0) === 0 ? 'text-muted-foreground' : undefined}>{quantity(o.filled_quantity)}</span> },
      {
        header: 'Price',
        right: true,
        cell: (o) => {
          const p = orderPrice(o);
          return p ? (
            <span>
              {formatPrice(p.price)} <small className="text-muted-foreground">{p.kind}</small>
            </span>
          ) : (
            '—'
          );
        },
      },
      { header: 'Avg fill', right: true, cell: (o) => price(o.average_fill_price) },
      { header: 'Status', cell: (o) => <Badge className={ORDER_STATUS_TONES[o.status ?? ''] ?? 'bg-blue-500/15 text-blue-700'}>{labelOf(ORDER_STATUS_LABELS, o.status)}</Badge> },
      { header: 'Cause', cell: (o) => labelOf(ORDER_CAUSE_LABELS, o.cause) },
    ];
    body = (
      <VirtualTable
        label="Orders"
        rows={rows as Order[]}
        columns={columns}
        rowKey={(o) => o.order_id}
        selectedIndex={selectedIndex}
        onRowClick={onSelect}
        dimmed={actionsQuery.isFetching}
      />
    );
  } else if (view === 'trades') {
    const open = (t: RoundTrip) => {
      const order = actionById.get(t.opened_by);
      if (order) onSelect(order);
    };
    const columns: Column<RoundTrip>[] = [
      {
        header: 'Opened',
        cell: (t) => (
          <button
            type="button"
            className="underline-offset-2 hover:underline"
            aria-label={`Show the order that opened this trade on the charts, ${time(t.opened_at)}`}
            onClick={(e) => {
              e.stopPropagation();
              open(t);
            }}
          >
            {time(t.opened_at)}
          </button>
        ),
      },
      { header: 'Closed', cell: (t) => time(t.closed_at) },
      { header: 'Held', cell: (t) => { const d = tradeDurationMs(t); return d === null ? '—' : formatDurationWords(d); } },
      { header: 'Quantity', right: true, cell: (t) => quantity(t.quantity) },
      { header: 'Cost', right: true, cell: (t) => price(t.cost) },
      { header: 'Proceeds', right: true, cell: (t) => price(t.proceeds) },
      {
        header: 'PnL',
        right: true,
        cell: (t) => {
          const v = t.pnl;
          if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
          return <span className={v > 0 ? 'text-emerald-700' : v < 0 ? 'text-destructive' : undefined}>{`${v > 0 ? '+' : ''}${formatPrice(v)}`}</span>;
        },
      },
      { header: 'Closing fills', right: true, cell: (t) => formatCount(t.closed_by?.length ?? 0) },
    ];
    body = (
      <VirtualTable
        label="Round trips"
        rows={rows as RoundTrip[]}
        columns={columns}
        rowKey={(t, i) => `${t.opened_by}:${i}`}
        selectedIndex={selectedIndex}
        onRowClick={open}
        dimmed={actionsQuery.isFetching}
      />
    );
  } else {
    const reporting = accountAnswer?.asset_id ?? null;
    const assetName = (id: string | null | undefined) => (id ? (props.symbolOf?.(id) ?? id.slice(0, 8)) : null);
    const pick = (e: AccountEvent) => {
      const order = e.order ? actionById.get(e.order) : undefined;
      if (order) onSelect(order);
      else onJump(Date.parse(e.timestamp));
    };
    const columns: Column<AccountEvent>[] = [
      {
        header: 'Time',
        cell: (e) => (
          <button
            type="button"
            className="underline-offset-2 hover:underline"
            aria-label={`Show this event on the charts, ${time(e.timestamp)}`}
            onClick={(ev) => {
              ev.stopPropagation();
              pick(e);
            }}
          >
            {time(e.timestamp)}
          </button>
        ),
      },
      { header: 'Event', cell: (e) => <Badge className={EVENT_TONES[e.kind] ?? 'bg-muted text-muted-foreground'}>{labelOf(MARGIN_EVENT_LABELS, e.kind)}</Badge> },
      {
        header: 'Asset',
        cell: (e) => {
          const amount = accountAmount(e);
          return assetName(e.asset) ?? (amount?.kind === 'shortfall' ? assetName(reporting) : null) ?? '—';
        },
      },
      {
        header: 'Amount',
        right: true,
        cell: (e) => {
          const a = accountAmount(e);
          if (!a) return '—';
          if (a.kind === 'level') return <span>{formatMarginLevel(a.value)} <small className="text-muted-foreground">level</small></span>;
          if (a.kind === 'shortfall') return <span>{formatPrice(a.value)} <small className="text-muted-foreground">shortfall</small></span>;
          return quantity(a.value);
        },
      },
      {
        header: 'Order',
        cell: (e) => {
          if (!e.order) return '—';
          const order = actionById.get(e.order);
          if (order) return `${labelOf(ORDER_SIDE_LABELS, order.side)} ${labelOf(ORDER_TYPE_LABELS, order.order_type).toLowerCase()}`;
          return answer ? 'Another market' : '—';
        },
      },
      { header: 'Equity', right: true, cell: (e) => price(e.equity) },
      { header: 'Liabilities', right: true, cell: (e) => price(e.liabilities) },
      { header: 'Margin level', right: true, cell: (e) => (e.margin_level === null ? 'nothing owed' : typeof e.margin_level === 'number' ? formatMarginLevel(e.margin_level) : '—') },
    ];
    // The first row of the selected order on the page is the one marked.
    body = (
      <VirtualTable
        label="Account events"
        rows={rows as AccountEvent[]}
        columns={columns}
        rowKey={(e, i) => `${e.sequence ?? i}:${e.timestamp}`}
        selectedIndex={selectedIndex}
        onRowClick={pick}
        dimmed={accountQuery.isFetching}
      />
    );
  }

  // The caption over the table.
  let caption: ReactNode;
  if (query.error && hasRows) caption = `Showing what was already loaded — ${describeApiError(query.error)}`;
  else if (query.isFetching) {
    caption = (
      <span className="flex items-center gap-1">
        <Loader2 className="size-3 animate-spin" aria-hidden /> Loading...
      </span>
    );
  } else {
    const whole = list.length === total;
    const suffix = windowFilter ? ', in view' : '';
    if (view === 'orders') caption = `${whole ? `Every order placed on ${symbol}` : `${formatCountOf(list.length, total)} orders on ${symbol}`}${suffix}`;
    else if (view === 'trades') {
      caption = `${whole ? `Every round trip closed on ${symbol}` : `${formatCountOf(list.length, total)} round trips on ${symbol}`}${suffix}`;
      if (trips && trips.length > 0 && unattributed > 0) caption = `${caption} · ${quantity(unattributed)} sold from the opening balance, not paired`;
    } else {
      caption = `${whole ? 'Every account event' : `${formatCountOf(list.length, total)} account events`}${suffix}`;
      if (events.length > 0 && accountAnswer?.asset_id) caption = `${caption} · figures in ${props.symbolOf?.(accountAnswer.asset_id) ?? accountAnswer.asset_id.slice(0, 8)}`;
    }
  }

  const footerNoun = view === 'orders' ? 'Orders' : view === 'trades' ? 'Trades' : 'Events';
  const first = (shownPage - 1) * size + 1;
  const last = Math.min(list.length, shownPage * size);
  const footer = hasRows ? (
    <footer className="flex flex-wrap items-center justify-between gap-2 pt-2 text-xs text-muted-foreground">
      <span data-testid="journal-range">
        {list.length === 0 ? `No ${footerNoun.toLowerCase()}` : `${footerNoun} ${formatCount(first)}–${formatCountOf(last, list.length)}`}
      </span>
      <nav aria-label="Journal pages" className="flex items-center gap-1">
        <Button variant="ghost" size="sm" className="h-7" disabled={shownPage <= 1} onClick={() => setPage(shownPage - 1)}>
          Previous
        </Button>
        {pageLinks(shownPage, count).map((p, i) =>
          p === 'ellipsis' ? (
            <span key={`e${i}`} aria-hidden>
              …
            </span>
          ) : (
            <Button
              key={p}
              variant={p === shownPage ? 'outline' : 'ghost'}
              size="sm"
              className="h-7 min-w-7 px-2"
              aria-current={p === shownPage ? 'page' : undefined}
              onClick={() => setPage(p)}
            >
              {p}
            </Button>
          ),
        )}
        <Button variant="ghost" size="sm" className="h-7" disabled={shownPage >= count} onClick={() => setPage(shownPage + 1)}>
          Next
        </Button>
      </nav>
      <NativeSelect aria-label="Rows per page" className="h-7 text-xs" value={String(size)} onChange={(e) => setSize(Number(e.target.value))}>
        {ROWS_PER_PAGE.map((n) => (
          <option key={n} value={n}>
            {n} rows
          </option>
        ))}
      </NativeSelect>
    </footer>
  ) : null;

  return (
    <section className="rounded-md border" data-testid="run-journal">
      <header className="flex flex-wrap items-center gap-2 border-b px-3 py-1.5 text-xs">
        <ChoiceGroup
          label="Journal view"
          value={view}
          onChange={setView}
          choices={[
            { value: 'orders', label: 'Orders' },
            { value: 'trades', label: 'Trades' },
            { value: 'account', label: 'Account' },
          ]}
        />
        {view === 'account' ? (
          <MultiSelect
            label="Account event"
            options={kindOptions.map((k) => ({ value: k, label: labelOf(MARGIN_EVENT_LABELS, k) }))}
            selected={liveKinds}
            onChange={setKinds}
            disabled={kindOptions.length < 2}
          />
        ) : (
          <MultiSelect
            label="Order status"
            options={statusOptions.map((s) => ({ value: s, label: labelOf(ORDER_STATUS_LABELS, s) }))}
            selected={liveStatuses}
            onChange={setStatuses}
            disabled={view !== 'orders' || statusOptions.length < 2}
          />
        )}
        <label className="flex items-center gap-1.5">
          <Switch
            checked={inView}
            onCheckedChange={setInView}
            disabled={!zoom}
            aria-label={view === 'account' ? 'Only events in view' : 'Only orders in view'}
          />
          In view
        </label>
        <span className="ml-auto text-muted-foreground" data-testid="journal-caption">
          {caption}
        </span>
      </header>
      <div className="p-2">
        {body}
        {footer}
      </div>
    </section>
  );
}
