// The live simulation page (/live/{id}): the workbench while the paper runner is not running,
// and while it runs a live view that grows with every step the engine publishes: the account
// of this moment, the candle chart of the chosen market, the orders as an activity feed and
// what each algorithm sees right now.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, Loader2, Lock, Radio } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/basic';
import { describeApiError } from '@/api/errors';
import { engineApi, useGetAlgorithmsQuery, useGetLiveRecordQuery, useGetLiveVenuesQuery, useGetSimulationQuery, useOperateSimulationMutation } from '@/api/endpoints';
import type { DataWindow, LiveRunInfo, Operation, Order, PerformancePage, Runner } from '@/api/records';
import type { ZoomWindow } from '@/charts/linkedZoom';
import { cn } from '@/lib/cn';
import { algorithmNameMap, algorithmTitle, formatCount, formatDurationWords, formatMagnitudePercent, formatNumber, formatPercentOrPlaceholder, formatPrice, formatQuantity } from '@/lib/format';
import { useLiveTopic } from '@/live/components';
import { toast } from '@/notifications/toast';
import { SimulationFavoriteButton, SimulationStatus } from '@/overviews/parts';
import { isOperationAvailable, isSingleSimulation } from '@/overviews/rules';
import { placeMarkers } from '@/run/candles';
import type { PriceLevel } from '@/run/candleOption';
import { ORDER_CAUSE_LABELS } from '@/run/journal';
import { ORDER_STATUS_TONES } from '@/run/journalTables';
import { RunCandleChart } from '@/run/RunMarketPanel';
import { levelTone, marginBarsOf } from '@/run/performance';
import { MarketPicker, RunPerformanceChart } from '@/run/RunPerformancePanel';
import { LiveMarginBadge } from '@/run/widgets';
import { intervalMs } from '@/market/dataRules';
import { formatMarginLevel } from '@/setup/draft';
import { selectLatestLiveStep, type LiveStep } from '@/store/simulationSlices';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { EditableSimulationName, onSimulationPath, SimulationScreenOf, SimulationWorkbench } from '@/simulation/SimulationPage';
import { describeDataSource, SimulationAccountCard, SimulationAlgorithmsCard, SimulationDataCard, useSymbols } from '@/simulation/cards';
import { FadeIn } from './FadeIn';
import { livePerformanceQuery, useLiveNetWorth, type LiveNetWorth } from './netWorth';
import { activityEntries, centreOnTime, finestInterval, followLatest, FRESH_ENTRY_MS, isFollowing, isOpenOrder, isStale, liveChartableTickers, shortAge, type AccountPoint, type LiveMarket } from './stream';
import { useLiveCandles } from './useLiveCandles';

const NO_MARKERS: never[] = [];

// The page and its toolbar for the simulation id of the path; nothing without one.
export const LiveSimulationPageRoute = onSimulationPath(LiveSimulationPage);
export const LiveSimulationToolbarRoute = onSimulationPath(LiveSimulationToolbar);

export function LiveSimulationScreen() {
  return <SimulationScreenOf toolbar={LiveSimulationToolbar} page={LiveSimulationPage} />;
}

// A clock that ticks on every whole second.
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      setNow(Date.now());
      timer = setTimeout(tick, 1000 - (Date.now() % 1000));
    };
    timer = setTimeout(tick, 1000 - (Date.now() % 1000));
    return () => clearTimeout(timer);
  }, []);
  return now;
}

function LiveSimulationToolbar({ simulationId }: { simulationId: string }) {
  useLiveTopic(simulationId);
  const simulation = useGetSimulationQuery(simulationId);
  const [operate, { isLoading }] = useOperateSimulationMutation();
  if (simulation.isLoading) return <span className="text-sm text-muted-foreground">Loading live simulation...</span>;
  if (simulation.isError) return <span className="text-sm text-destructive">Failed to load live simulation</span>;
  const runner = simulation.data;
  if (!runner) return <span className="text-sm text-muted-foreground">No live simulation found</span>;
  const send = async (operation: Operation) => {
    const answer = await operate({ id: runner.id, operation });
    if ('error' in answer) toast.error(`Could not ${operation} this live simulation.`, { description: describeApiError(answer.error) });
  };
  const buttons: [Operation, string][] = [
    ['start', 'Go live'],
    ['stop', 'Stop'],
    ['reset', 'Reset'],
  ];
  return (
    <div className="flex min-w-0 flex-1 items-center gap-2 pr-2">
      <EditableSimulationName simulation={runner} />
      <SimulationStatus status={runner.status} />
      <LiveMarginBadge simulationId={runner.id} />
      <SimulationFavoriteButton simulation={runner} />
      {runner.status === 'running' && <StepIndicator runnerId={runner.id} />}
      <span className="flex-1" />
      {buttons.map(([op, label]) => (
        <Button
          key={op}
          size="sm"
          variant={op === 'start' ? 'default' : 'outline'}
          disabled={!isOperationAvailable(runner.status, op) || isLoading || simulation.isFetching}
          onClick={() => void send(op)}
        >
          {label}
        </Button>
      ))}
      {isLoading && <Loader2 className="size-4 animate-spin" aria-label="Sending the operation" />}
    </div>
  );
}

function StepIndicator({ runnerId }: { runnerId: string }) {
  const record = useGetLiveRecordQuery(runnerId);
  const live = record.data;
  const step = useAppSelector((s) => selectLatestLiveStep(s, live?.run_id ?? null));
  const now = useNow();
  if (!live) return null;
  const interval = finestInterval(live.data);
  const stepMs = interval ? intervalMs(interval) : null;
  const last = step?.published_at ?? null;
  const stale = isStale(now, last, stepMs);
  const started = Date.parse(live.started_at);
  const text = last === null ? 'waiting for the next step' : stale ? `no step for ${shortAge(now - last)}` : `last step ${shortAge(now - last)} ago`;
  const nextClose = stepMs ? stepMs - (now % stepMs) : null;
  return (
    <span data-testid="step-indicator" className={cn('flex items-center gap-1.5 text-xs', stale ? 'text-amber-600' : 'text-muted-foreground')}>
      <span className="relative flex size-2" aria-hidden>
        {/* One ping per new step while steps come in time. */}
        {!stale && last !== null && <span key={last} className="absolute inline-flex size-full animate-ping-once rounded-full bg-emerald-400" />}
        <span className={cn('relative inline-flex size-2 rounded-full', stale ? 'bg-amber-500' : 'bg-emerald-500')} />
      </span>
      {text}
      {!stale && nextClose !== null && <span className="hidden lg:inline"> · next close in {shortAge(nextClose)}</span>}
      {!Number.isNaN(started) && <span className="hidden xl:inline"> · up {formatDurationWords(now - started)}</span>}
    </span>
  );
}

export function LiveSimulationPage({ simulationId }: { simulationId: string }) {
  useLiveTopic(simulationId);
  const simulation = useGetSimulationQuery(simulationId);
  if (simulation.isLoading) return <p className="text-sm text-muted-foreground">Loading live simulation...</p>;
  if (simulation.isError) return <p className="text-sm text-destructive">Failed to load live simulation</p>;
  const runner = simulation.data;
  if (!runner) return <p className="text-sm text-muted-foreground">No live simulation found</p>;
  if (runner.status !== 'running') return <SimulationWorkbench simulation={runner} family="live" />;
  return <LiveView simulation={runner} />;
}

function LiveView({ simulation }: { simulation: Runner }) {
  const record = useGetLiveRecordQuery(simulation.id);
  const live = record.data;
  useLiveTopic(live?.run_id ?? null);
  if (!live && record.isError)
    return (
      <Card className="p-4 text-sm">
        The run could not be read. <span className="text-muted-foreground">{describeApiError(record.error)}</span>
      </Card>
    );
  if (!live)
    return (
      <p className="flex items-center gap-1 text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Reading the run...
      </p>
    );
  return <LiveBody simulation={simulation} record={live} />;
}

type Pair = { algorithm: string; ticker: string };

// The orders of every (instance, ticker) pair the run reads, asked again whenever a step
// carries an order.
function useLiveOrders(runnerId: string, record: LiveRunInfo, step: LiveStep | undefined) {
  const dispatch = useAppDispatch();
  const pairs = useMemo(() => {
    const out: Pair[] = [];
    for (const [algorithm, a] of Object.entries(record.algorithms ?? {}))
      for (const s of a.data_sources ?? []) {
        const ticker = record.data?.[s]?.ticker;
        if (typeof ticker === 'string' && !out.some((p) => p.algorithm === algorithm && p.ticker === ticker)) out.push({ algorithm, ticker });
      }
    return out;
  }, [record]);
  const [orders, setOrders] = useState<Order[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [round, setRound] = useState(0);
  const handled = useRef<LiveStep | undefined>(undefined);
  useEffect(() => {
    if (step === undefined || handled.current === step) return;
    handled.current = step;
    if (Object.values(step.algorithms).some((a) => a.orders.length > 0)) setRound((r) => r + 1);
  }, [step]);
  useEffect(() => {
    let current = true;
    const requests = pairs.map((p) =>
      dispatch(engineApi.endpoints.getLiveActions.initiate({ runnerId, query: { algorithm: p.algorithm, ticker: p.ticker } }, { forceRefetch: true, subscribe: false })),
    );
    void Promise.all(requests).then((answers) => {
      if (!current) return;
      const failure = answers.find((a) => a.error !== undefined);
      if (failure) {
        setError(failure.error);
        return;
      }
      const all: Order[] = [];
      for (const a of answers) all.push(...(a.data?.actions ?? []));
      all.sort((x, y) => Date.parse(x.submitted_at) - Date.parse(y.submitted_at));
      setOrders(all);
      setError(null);
    });
    return () => {
      current = false;
    };
  }, [pairs, round, runnerId, dispatch]);
  return { orders, error };
}

function LiveBody({ simulation, record }: { simulation: Runner; record: LiveRunInfo }) {
  const dispatch = useAppDispatch();
  const symbols = useSymbols();
  const definitions = useGetAlgorithmsQuery();
  const names = algorithmNameMap(definitions.data);
  const now = useNow();
  const step = useAppSelector((s) => selectLatestLiveStep(s, record.run_id));
  const markets = useMemo(() => liveChartableTickers(record), [record]);
  const [chosen, setChosen] = useState<string | null>(null);
  const market: LiveMarket | null = markets.find((m) => m.tickerId === chosen) ?? markets[0] ?? null;
  const fetchData = useCallback(
    async (m: LiveMarket, limit: number): Promise<DataWindow> => {
      return await dispatch(
        engineApi.endpoints.getLiveData.initiate(
          { runnerId: simulation.id, query: { algorithm: m.algorithmId, ticker: m.tickerId, interval: m.interval, limit } },
          { forceRefetch: true, subscribe: false },
        ),
      ).unwrap();
    },
    [dispatch, simulation.id],
  );
  const candles = useLiveCandles(record.run_id, market, step, fetchData);
  const { orders, error: ordersError } = useLiveOrders(simulation.id, record, step);
  const [window, setWindow] = useState<ZoomWindow | null>(null);
  const [selectedOrder, setSelectedOrder] = useState<string | null>(null);
  const last = candles.candles.length > 0 ? candles.candles[candles.candles.length - 1][0] : null;
  const previousLast = useRef<number | null>(null);
  useEffect(() => {
    if (last === null) return;
    if (previousLast.current !== last) {
      setWindow((w) => followLatest(w, previousLast.current, last));
      previousLast.current = last;
    }
  }, [last]);
  useEffect(() => {
    previousLast.current = null;
    setWindow(null);
  }, [candles.key]);

  const single = isSingleSimulation(simulation);
  const resolution = finestInterval(record.data);
  const bars = marginBarsOf(simulation.config);
  const instances = useMemo(() => Object.keys(record.algorithms ?? {}), [record]);
  const fetchPerformance = useCallback(
    async (algorithm: string, res: string, margin: boolean): Promise<PerformancePage> => {
      return await dispatch(
        engineApi.endpoints.getLivePerformance.initiate({ runnerId: simulation.id, query: livePerformanceQuery(algorithm, res, margin) }, { forceRefetch: true, subscribe: false }),
      ).unwrap();
    },
    [dispatch, simulation.id],
  );
  const worth = useLiveNetWorth(record.run_id, instances, resolution, single, bars !== null, step, fetchPerformance);
  // The account shown: the latest step's once one came, else the last point of the history.
  const current: AccountPoint | null = worth.now ?? worth.points[worth.points.length - 1] ?? null;
  const quote = simulation.config.primary_quote_asset;
  const quoteSymbol = quote ? symbols.assetSymbol(quote) : '';
  const symbol = market ? symbols.tickerSymbol(market.tickerId) : null;
  const stepMs = market ? (intervalMs(market.interval) ?? 0) : 0;
  const marketOrders = useMemo(() => (orders ?? []).filter((o) => !market || o.ticker === market.tickerId), [orders, market]);
  const markers = useMemo(
    () => placeMarkers(marketOrders, candles.candles.map((c) => c[0]), stepMs),
    [marketOrders, candles.candles, stepMs],
  );
  const levels = useMemo<PriceLevel[]>(() => {
    const out: PriceLevel[] = [];
    for (const o of marketOrders) {
      if (!isOpenOrder(o)) continue;
      const price = [o.limit_price, o.trigger_price].find((p) => typeof p === 'number' && Number.isFinite(p)) as number | undefined;
      if (price !== undefined) out.push({ side: o.side === 'sell' ? 'sell' : 'buy', price });
    }
    return out;
  }, [marketOrders]);
  const following = isFollowing(window, last);
  const pickOrder = (o: Order) => {
    setSelectedOrder(o.order_id);
    if (market && typeof o.ticker === 'string' && o.ticker !== market.tickerId && markets.some((m) => m.tickerId === o.ticker)) {
      setChosen(o.ticker);
      return;
    }
    if (!market) return;
    const centred = centreOnTime(Date.parse(o.submitted_at), candles.candles, window, market.interval);
    if (centred) setWindow(centred);
  };
  const openOrders = orders === null ? null : orders.filter(isOpenOrder).length;
  const lastClose = candles.candles.length > 0 ? candles.candles[candles.candles.length - 1][4] : null;
  const titleOf = (instanceId: string) => {
    const a = record.algorithms[instanceId];
    return a ? algorithmTitle(a, names.get(a.id)) : instanceId.slice(0, 8);
  };

  return (
    <div className="flex flex-col gap-3">
      <LockedSetup simulation={simulation} titles={Object.keys(record.algorithms ?? {}).map(titleOf)} />
      <div className={cn('grid grid-cols-2 gap-2 sm:grid-cols-3', bars ? 'lg:grid-cols-7' : 'lg:grid-cols-5')} data-testid="live-figures">
        <Tile label={`Net worth, ${quoteSymbol}`}>{current ? amountText(current.total) : '—'}</Tile>
        <Tile label="Since start" tone={current?.percent == null ? null : current.percent >= 0 ? 'text-emerald-600' : 'text-destructive'}>
          {formatPercentOrPlaceholder(current?.percent, true, 2, 2)}
        </Tile>
        <Tile label="Free · in orders">{worth.now ? `${formatPrice(worth.now.free)} · ${formatPrice(worth.now.frozen)}` : '—'}</Tile>
        <Tile label="Open orders">{openOrders === null ? '—' : formatCount(openOrders)}</Tile>
        <Tile label={symbol ? `Last price, ${symbol}` : 'Last price'}>{lastClose !== null ? formatPrice(lastClose) : '—'}</Tile>
        {bars && (
          <>
            <Tile label="Margin level" tone={LEVEL_TONES[levelTone(current?.margin_level ?? null, bars) ?? 'none']}>
              {current === null || current.margin_level === undefined ? '—' : current.margin_level === null ? 'nothing owed' : formatMarginLevel(current.margin_level)}
            </Tile>
            <Tile label={`Liabilities, ${quoteSymbol}`}>{current?.liabilities !== undefined ? amountText(current.liabilities) : '—'}</Tile>
          </>
        )}
      </div>
      <div className="grid grid-cols-1 gap-3 xl:grid-cols-[1.75fr_1fr]">
        <Card className="flex flex-col gap-2 p-3">
          <div className="flex flex-wrap items-center gap-2">
            {markets.length > 0 && (
              <MarketPicker tickerIds={markets.map((m) => m.tickerId)} value={market?.tickerId ?? null} symbolOf={symbols.tickerSymbol} onSelect={setChosen} />
            )}
            {following ? (
              <span className="flex items-center gap-1 text-xs text-emerald-600" data-testid="follow-state">
                <Radio className="size-3.5" aria-hidden /> following the latest candle
              </span>
            ) : (
              <Button size="sm" variant="outline" onClick={() => setWindow(null)}>
                Return to live
              </Button>
            )}
          </div>
          <NetWorthFrame worth={worth} resolution={resolution} quote={quoteSymbol} runId={record.run_id} window={window} onZoomChange={setWindow} />
          <p className="text-xs text-muted-foreground">
            {market && symbol
              ? `${symbol} price and volume, one candle per ${market.interval} as it closes, with the run's orders`
              : 'Live market'}
            {candles.error !== null && candles.candles.length > 0 && ` — showing what was already loaded, ${describeApiError(candles.error)}`}
          </p>
          <CandleFrame
            market={market}
            symbol={symbol}
            candles={candles}
            body={
              <div
                data-testid="live-candles"
                data-count={candles.candles.length}
                data-last-open={last ?? ''}
                data-last-close={lastClose ?? ''}
                className={cn(candles.loading && 'opacity-60')}
              >
                <RunCandleChart
                  candles={candles.candles}
                  resolution={market?.interval ?? '1m'}
                  datasetKey={candles.key ?? ''}
                  zoom={window}
                  onZoomChange={setWindow}
                  onReachEdge={() => {}}
                  hasMore={() => false}
                  markers={markers}
                  selectedOrderId={selectedOrder}
                  onMarkerClick={(ids) => setSelectedOrder(ids[0] ?? null)}
                  accountMarkers={NO_MARKERS}
                  levels={levels}
                />
              </div>
            }
          />
        </Card>
        <div className="flex flex-col gap-3">
          <ActivityFeed orders={orders} error={ordersError} now={now} selected={selectedOrder} onSelect={pickOrder} />
          <RightNow record={record} step={step} titleOf={titleOf} orders={orders ?? []} />
        </div>
      </div>
    </div>
  );
}

function CandleFrame({ market, symbol, candles, body }: { market: LiveMarket | null; symbol: string | null; candles: ReturnType<typeof useLiveCandles>; body: ReactNode }) {
  if (!market) return <p className="text-sm text-muted-foreground">This run reads no live market data.</p>;
  if (candles.error !== null && candles.candles.length === 0)
    return <p className="text-sm text-destructive">The market data could not be loaded. {describeApiError(candles.error)}</p>;
  if (candles.loading && candles.candles.length === 0)
    return (
      <p className="flex items-center gap-1 text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Loading market data...
      </p>
    );
  if (candles.candles.length === 0)
    return (
      <p className="text-sm text-muted-foreground">
        Waiting for the first {market.interval} candle of {symbol}...
      </p>
    );
  return <>{body}</>;
}

const amountText = (v: number) => (Math.abs(v) >= 1 ? formatNumber(v, 2, 2) : formatPrice(v));
const LEVEL_TONES = { negative: 'text-destructive', warning: 'text-amber-600', none: null } as const;

function Tile({ label, tone, children }: { label: string; tone?: string | null; children: string }) {
  return (
    <Card className="flex flex-col gap-0.5 p-2" data-figure={label}>
      <span className="text-xs text-muted-foreground">{label}</span>
      <FadeIn value={children} className={cn('text-sm font-semibold tabular-nums', tone)} />
    </Card>
  );
}

const NO_MORE = () => false;
const NO_EDGE = () => {};

// The run's net worth in percent since it started: the history read at start, then every step.
function NetWorthFrame({
  worth,
  resolution,
  quote,
  runId,
  window,
  onZoomChange,
}: {
  worth: LiveNetWorth;
  resolution: string | null;
  quote: string;
  runId: string;
  window: ZoomWindow | null;
  onZoomChange: (w: ZoomWindow) => void;
}) {
  const series = useMemo(() => [{ id: 'run', name: 'Net worth', points: worth.points.map((p) => [p.at, p.percent] as [number, number | null]) }], [worth.points]);
  let body: ReactNode;
  if (resolution === null) body = <p className="text-sm text-muted-foreground">This run reads no market data to pace it.</p>;
  else if (worth.loading && worth.points.length === 0)
    body = (
      <p className="flex items-center gap-1 text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Loading net worth...
      </p>
    );
  else if (worth.points.length === 0) body = <p className="text-sm text-muted-foreground">Waiting for the first step to value the account...</p>;
  else
    body = (
      <RunPerformanceChart
        series={series}
        resolution={resolution}
        valueType="percent"
        quoteSymbol={quote}
        bars={null}
        datasetKey={`${runId}:${resolution}`}
        zoom={window}
        onZoomChange={onZoomChange}
        onReachEdge={NO_EDGE}
        hasMore={NO_MORE}
      />
    );
  const failed = worth.error !== null && worth.error !== undefined;
  return (
    <div className="flex flex-col gap-1" data-testid="live-net-worth">
      <p className="text-xs text-muted-foreground">
        Net worth since the run started, in {quote}
        {failed && ` — no history, drawing from now on: ${describeApiError(worth.error)}`}
      </p>
      {body}
    </div>
  );
}

function LockedSetup({ simulation, titles }: { simulation: Runner; titles: string[] }) {
  const [open, setOpen] = useState(false);
  const symbols = useSymbols();
  const venues = useGetLiveVenuesQuery(undefined);
  const config = simulation.config;
  const holdings = Object.entries(config.initial_holdings ?? {});
  const fee = (f: number | undefined) => formatMagnitudePercent((f ?? 0) * 100, 4);
  return (
    <Card className="flex flex-col gap-2 p-2">
      <button type="button" className="flex flex-wrap items-center gap-2 text-left text-xs" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Lock className="size-3.5" aria-hidden />
        {Object.values(simulation.data ?? {}).map((s, i) => (
          <span key={i} className="rounded border px-1.5 py-0.5">
            {symbols.tickerSymbol(String(s.ticker))} · {describeDataSource(s, venues.data)}
          </span>
        ))}
        {titles.map((t, i) => (
          <span key={`a${i}`} className="rounded border px-1.5 py-0.5">
            {t}
          </span>
        ))}
        <span className="rounded border px-1.5 py-0.5">
          {holdings.length === 0
            ? 'No starting balance'
            : holdings.map(([a, v]) => `${formatQuantity(v)} ${symbols.assetSymbol(a)}`).join(' + ')}{' '}
          · fees {fee(config.maker_fee)} / {fee(config.taker_fee)}
        </span>
        <span className="ml-auto text-muted-foreground">Setup, locked while running</span>
        {open ? <ChevronDown className="size-4" aria-hidden /> : <ChevronRight className="size-4" aria-hidden />}
      </button>
      {open && (
        <div className="grid grid-cols-1 gap-2 lg:grid-cols-3">
          <SimulationDataCard simulation={simulation} disabled />
          <SimulationAlgorithmsCard simulation={simulation} disabled />
          <SimulationAccountCard simulation={simulation} disabled />
        </div>
      )}
    </Card>
  );
}

const restingPrice = (o: Order) => [o.limit_price, o.trigger_price].find((p) => typeof p === 'number' && Number.isFinite(p)) as number | undefined;
const lower = (t: unknown) => String(t ?? '').replaceAll('_', ' ').toLowerCase();
const titleCase = (t: unknown) => {
  const s = lower(t);
  return s.charAt(0).toUpperCase() + s.slice(1);
};

function ActivityFeed({ orders, error, now, selected, onSelect }: { orders: Order[] | null; error: unknown; now: number; selected: string | null; onSelect: (o: Order) => void }) {
  const entries = activityEntries(orders ?? []);
  return (
    <Card className="flex flex-col gap-2 p-3" aria-label="Activity">
      <div className="flex items-center gap-2">
        <h2 className="text-sm font-semibold">Activity</h2>
        <span className="text-xs text-muted-foreground">{(orders ?? []).length} orders · newest first</span>
      </div>
      {error !== null && error !== undefined && (
        <p className="text-xs text-destructive">
          {entries.length > 0 && 'Showing what was already read — '}
          {describeApiError(error)}
        </p>
      )}
      {orders === null && error === null ? (
        <p className="flex items-center gap-1 text-sm text-muted-foreground">
          <Loader2 className="size-4 animate-spin" aria-hidden /> Reading orders...
        </p>
      ) : entries.length === 0 ? (
        <p className="text-sm text-muted-foreground">No orders yet. The run is watching the market; the first order it places appears here.</p>
      ) : (
        <ul className="flex max-h-80 flex-col gap-1 overflow-auto">
          {entries.map((e) => {
            const o = e.order;
            const price = [o.limit_price, o.trigger_price].find((p) => typeof p === 'number') as number | undefined;
            const filled = typeof o.filled_quantity === 'number' && o.filled_quantity > 0;
            const text =
              e.kind === 'submitted'
                ? price !== undefined
                  ? `${titleCase(o.side)} ${lower(o.order_type)} at ${formatPrice(price)}`
                  : `${titleCase(o.side)} ${lower(o.order_type)} submitted`
                : filled
                  ? `${titleCase(o.side)} ${formatPrice(o.filled_quantity as number)} at ${formatPrice(Number(o.average_fill_price))}`
                  : `${titleCase(o.side)} ${lower(o.order_type)}`;
            const cause = e.kind === 'resolved' && !filled && typeof o.cause === 'string' ? (ORDER_CAUSE_LABELS[o.cause] ?? lower(o.cause)).toLowerCase() : null;
            const levered = typeof o.leverage === 'number' && o.leverage > 1 ? ` · ${o.leverage}x` : '';
            return (
              <li key={`${o.order_id}:${e.kind}`}>
                <button
                  type="button"
                  title={new Date(e.at).toISOString()}
                  onClick={() => onSelect(o)}
                  className={cn(
                    'flex w-full items-center gap-2 rounded px-1.5 py-1 text-left text-xs',
                    now - e.at < FRESH_ENTRY_MS && 'bg-emerald-500/10',
                    selected === o.order_id && 'ring-1 ring-primary',
                  )}
                >
                  <span className="w-8 shrink-0 tabular-nums text-muted-foreground">{shortAge(now - e.at)}</span>
                  <span className={cn('flex-1', cause !== null && 'text-muted-foreground')}>
                    {text}
                    {cause !== null && ` · ${cause}`}
                    {levered}
                  </span>
                  <span className={cn('rounded px-1', e.kind === 'submitted' ? 'bg-blue-500/15 text-blue-700' : (ORDER_STATUS_TONES[String(o.status)] ?? 'bg-blue-500/15 text-blue-700'))}>
                    {e.kind === 'submitted' ? 'Submitted' : titleCase(o.status)}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Card>
  );
}

function RightNow({ record, step, titleOf, orders }: { record: LiveRunInfo; step: LiveStep | undefined; titleOf: (id: string) => string; orders: Order[] }) {
  const instances = Object.keys(record.algorithms ?? {});
  const open = orders.filter(isOpenOrder);
  return (
    <Card className="flex flex-col gap-2 p-3" aria-label="Right now">
      <h2 className="text-sm font-semibold">Right now</h2>
      {instances.map((id) => {
        const s = step?.algorithms[id];
        const warm = record.warm_up?.[id];
        const indicators = Object.entries(s?.indicators ?? {});
        return (
          <div key={id} className="flex flex-col gap-1 text-xs">
            {instances.length > 1 && <span className="font-medium">{titleOf(id)}</span>}
            <span className="text-muted-foreground">
              Indicators {step === undefined ? 'from the next step' : indicators.length === 0 ? 'none declared' : ''}
            </span>
            {indicators.map(([name, v]) => (
              <span key={name} className="flex justify-between">
                <code>{name}</code>
                <FadeIn className="tabular-nums" value={v === null ? 'no value yet' : formatPrice(v)} />
              </span>
            ))}
            {warm && (
              <span className={warm.warm ? 'text-emerald-600' : 'text-amber-600'}>
                Warm-up: {warm.warm ? `warm · ${warm.fed ?? 0} candles fed` : `cold${warm.cold_reason ? ` · ${warm.cold_reason}` : ''}`}
              </span>
            )}
          </div>
        );
      })}
      <span className="text-xs text-muted-foreground">Resting orders</span>
      {open.length === 0 ? (
        <p className="text-xs">None. Nothing is waiting on the book.</p>
      ) : (
        open.map((o) => (
          <span key={o.order_id} className={cn('text-xs', o.side === 'buy' ? 'text-emerald-600' : 'text-destructive')}>
            {titleCase(o.side)} {lower(o.order_type)} {String(o.quantity ?? '')}
            {restingPrice(o) !== undefined ? ` at ${formatPrice(restingPrice(o) as number)}` : ''}
          </span>
        ))
      )}
    </Card>
  );
}
