// The journal at the foot of the run page's detail card: the orders of one instance on one
// market, the round trips they closed and its account's events (the tables in journalTables),
// filtered by the charts' window, paged (JournalFooter), and in step with the charts' selected
// order.
import type { AccountEvent, Order, RoundTrip } from '@/api/records';
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { Loader2 } from 'lucide-react';
import { useGetRunAccountQuery, useGetRunActionsQuery } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import type { ZoomWindow } from '@/charts/linkedZoom';
import { Switch } from '@/components/ui/overlay';
import { isNothingRecorded, NOTHING_RECORDED } from './widgets';
import { formatCountOf } from '@/lib/format';
import { ChoiceGroup, MultiSelect } from './controls';
import { JournalFooter } from './JournalFooter';
import { AccountTable, OrdersTable, quantity, TradesTable } from './journalTables';
import { filterAccountEvents, filterActions, filterTrades, indexOfOrder, kindsPresent, labelOf, MARGIN_EVENT_LABELS, ORDER_STATUS_LABELS, pageCount, pageOf, statusesPresent } from './journal';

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
    'order_id' in row ? row.order_id : 'opened_by' in row ? row.opened_by : row.order;
  const selectedAt = indexOfOrder(list, selectedOrderId, idOf);
  const lastSelected = useRef<string | null>(null);
  const selectedPage = selectedAt >= 0 ? Math.floor(selectedAt / size) + 1 : null;
  if (selectedOrderId !== lastSelected.current) {
    lastSelected.current = selectedOrderId;
    if (selectedPage !== null && selectedPage !== current) pages.current.set(pageKey, selectedPage);
  }
  const shownPage = Math.min(pages.current.get(pageKey) ?? 1, count);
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
    body = (
      <OrdersTable rows={pageOf(shownOrders, shownPage, size)} selectedIndex={selectedIndex} dimmed={actionsQuery.isFetching} margined={margined} onSelect={onSelect} />
    );
  } else if (view === 'trades') {
    const open = (t: RoundTrip) => {
      const order = actionById.get(t.opened_by);
      if (order) onSelect(order);
    };
    body = <TradesTable rows={pageOf(shownTrips, shownPage, size)} selectedIndex={selectedIndex} dimmed={actionsQuery.isFetching} open={open} />;
  } else {
    const reporting = accountAnswer?.asset_id ?? null;
    const assetName = (id: string | null | undefined) => (id ? (props.symbolOf?.(id) ?? id.slice(0, 8)) : null);
    const pick = (e: AccountEvent) => {
      const order = e.order ? actionById.get(e.order) : undefined;
      if (order) onSelect(order);
      else onJump(Date.parse(e.timestamp));
    };
    body = (
      <AccountTable
        rows={pageOf(shownEvents, shownPage, size)}
        selectedIndex={selectedIndex}
        dimmed={accountQuery.isFetching}
        reporting={reporting}
        assetName={assetName}
        orderOf={(id) => actionById.get(id)}
        actionsLoaded={answer !== undefined}
        pick={pick}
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
  const footer = hasRows ? (
    <JournalFooter noun={footerNoun} rows={list.length} page={shownPage} pages={count} size={size} setPage={setPage} setSize={setSize} />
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
