// The centre of the run page's detail card: the net worth of one instance, paged through the
// run at the chart's resolution, with the market panel, the run navigator and the journal
// below it on one zoom window, one selected order and one anchor.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useSelector } from 'react-redux';
import { Loader2 } from 'lucide-react';
import { engineApi, useGetAlgorithmsQuery, useGetAssetsQuery, useGetRunPerformanceQuery, useGetTickersQuery } from '@/api/endpoints';
import type { Order, PerformancePage, RunSummary } from '@/api/records';
import { describeApiError } from '@/api/errors';
import { useLinkedZoom, useShownWindowAttribute, type ZoomWindow } from '@/charts/linkedZoom';
import { availableResolutions, overviewResolution } from '@/charts/resolution';
import { NEVER_WHEEL, wheelGuardFor, withAlpha } from '@/charts/theme';
import { useChartTheme } from '@/charts/useChartTheme';
import { useEChart } from '@/charts/useEChart';
import { NativeSelect } from '@/components/ui/overlay';
import { algorithmNameMap, formatPrice, uniqueAlgorithmTitles } from '@/lib/format';
import { ComparedNoun } from '@/overviews/rules';
import { formatMarginLevel } from '@/setup/draft';
import { selectChartZoomGesture } from '@/store/settingsSlice';
import { useAppDispatch } from '@/store/store';
import { chartableTickers, jumpAnchor, pageSizeForWidth, type Direction } from './candles';
import { ChoiceGroup, SearchPicker } from './controls';
import { buildPerformanceOption, formatValue, jumpTarget, levelTone, marginBarsOf, PerformancePager, seriesBaseline, pagePoints, type MarginBars, type PerformanceDataset, type PerformanceRequest, type PerformanceSeries, type Point, type ValueType } from './performance';
import { ChartFrame, RunMarketPanel } from './RunMarketPanel';
import { usePages } from './usePages';
import { RunJournalPanel } from './RunJournalPanel';
import { isNothingRecorded, NOTHING_RECORDED, recordedNothing } from './widgets';

// ---- measuring the chart column ------------------------------------------------------------

export function useMeasuredWidth(): [(element: HTMLElement | null) => void, number | null] {
  const [width, setWidth] = useState<number | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const attach = useCallback((element: HTMLElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!element) return;
    const w = element.getBoundingClientRect().width;
    if (w > 0) setWidth(w);
    if (typeof ResizeObserver === 'undefined') return;
    observer.current = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      if (box && box.width > 0) setWidth(box.width);
    });
    observer.current.observe(element);
  }, []);
  useEffect(() => () => observer.current?.disconnect(), []);
  return [attach, width];
}

// ---- the pages of one dataset --------------------------------------------------------------

export type PerformanceFetcher = (request: PerformanceRequest) => Promise<PerformancePage>;
const newPerformancePager = () => new PerformancePager();

// ---- the net-worth chart -------------------------------------------------------------------

export interface RunPerformanceChartProps {
  series: readonly PerformanceSeries[];
  resolution: string;
  valueType: ValueType;
  quoteSymbol: string | null;
  bars: MarginBars | null;
  datasetKey: string;
  zoom: ZoomWindow | null;
  onZoomChange: (window: ZoomWindow) => void;
  onReachEdge: (direction: Direction) => void;
  hasMore: (direction: Direction) => boolean;
}

export function RunPerformanceChart(props: RunPerformanceChartProps) {
  const theme = useChartTheme();
  const gesture = useSelector(selectChartZoomGesture);
  const host = useEChart(wheelGuardFor(gesture));
  const { series, resolution, valueType, quoteSymbol, bars } = props;
  const option = useMemo(
    () => buildPerformanceOption({ series, resolution, theme, valueType, quoteSymbol, zoomGesture: gesture, bars }),
    [series, resolution, theme, valueType, quoteSymbol, gesture, bars],
  );
  let min = Infinity;
  let max = -Infinity;
  for (const s of series) {
    if (s.points.length === 0) continue;
    min = Math.min(min, s.points[0][0]);
    max = Math.max(max, s.points[s.points.length - 1][0]);
  }
  const bounds = Number.isFinite(min) && Number.isFinite(max) ? { min, max } : null;
  useLinkedZoom({ ...host, option, datasetKey: props.datasetKey, bounds, zoom: props.zoom, onZoomChange: props.onZoomChange, hasMore: props.hasMore, onReachEdge: props.onReachEdge });
  const box = useRef<HTMLDivElement | null>(null);
  const { attach } = host;
  const ref = useCallback(
    (element: HTMLDivElement | null) => {
      box.current = element;
      attach(element);
    },
    [attach],
  );
  useShownWindowAttribute(box, host, bounds, [option, props.zoom?.start, props.zoom?.end]);
  return <div ref={ref} className="h-[20rem] w-full" data-testid="run-performance-chart" data-points={series.reduce((n, s) => n + s.points.length, 0)} />;
}

// ---- the run navigator ---------------------------------------------------------------------

export interface RunNavigatorProps {
  runnerId: string;
  run: RunSummary;
  algorithmId: string;
  window: ZoomWindow | null;
  onJump: (time: number) => void;
}

export function runDuration(run: Pick<RunSummary, 'started_at' | 'finished_at'>): number | null {
  const start = Date.parse(run.started_at ?? '');
  const end = Date.parse(run.finished_at ?? '');
  return Number.isNaN(start) || Number.isNaN(end) ? null : end - start;
}

export function RunNavigator({ runnerId, run, algorithmId, window, onJump }: RunNavigatorProps) {
  const theme = useChartTheme();
  const host = useEChart(NEVER_WHEEL);
  const runner = run.runner;
  const resolution = runner ? overviewResolution(runner, algorithmId, 600, runDuration(run)) : null;
  const answer = useGetRunPerformanceQuery(
    { runnerId, runId: run.id, query: { algorithm: algorithmId, resolution: resolution ?? undefined, type: 'percent', direction: 'forward', limit: 1000 } },
    { skip: resolution === null },
  );
  const page = answer.data;
  const points = useMemo(
    () => (page && page.algorithm_id === algorithmId && page.resolution === resolution ? pagePoints(page, 'percent') : []),
    [page, algorithmId, resolution],
  );
  const option = useMemo(() => {
    const series: Record<string, unknown>[] = [
      {
        id: '__navigator__',
        type: 'line',
        silent: true,
        showSymbol: false,
        sampling: 'lttb',
        data: points,
        lineStyle: { width: 1, color: theme.muted },
        areaStyle: { color: withAlpha(theme.muted, 0.12) },
        markArea: window
          ? {
              silent: true,
              itemStyle: { color: withAlpha(theme.foreground, 0.12), borderColor: theme.foreground, borderWidth: 1 },
              data: [[{ xAxis: window.start }, { xAxis: window.end }]],
            }
          : undefined,
      },
    ];
    return {
      animation: false,
      grid: { left: 8, right: 8, top: 4, bottom: 20 },
      xAxis: { type: 'time', axisTick: { show: false }, axisLabel: { color: theme.muted, fontSize: 0.75 * theme.baseFontSize, hideOverlap: true } },
      yAxis: { type: 'value', scale: true, show: false },
      series,
    };
  }, [points, window, theme]);
  const { setOption, instance, attach } = host;
  useEffect(() => setOption(option, { notMerge: true }), [option, setOption]);
  const latest = useRef({ points, onJump });
  latest.current = { points, onJump };
  const onClick = (e: React.MouseEvent<HTMLDivElement>) => {
    const chart = instance();
    const { points: pts, onJump: jump } = latest.current;
    if (!chart?.convertFromPixel || pts.length === 0) return;
    const box = e.currentTarget.getBoundingClientRect();
    const at = chart.convertFromPixel({ gridIndex: 0 }, [e.clientX - box.left, e.clientY - box.top]);
    const t = Array.isArray(at) ? at[0] : at;
    if (typeof t !== 'number' || !Number.isFinite(t)) return;
    jump(Math.max(pts[0][0], Math.min(t, pts[pts.length - 1][0])));
  };
  if (resolution === null) return null;
  return (
    <div>
      <p className="text-xs text-muted-foreground">The whole run — click to move the charts there</p>
      <div ref={attach} onClick={onClick} className="h-[4rem] w-full cursor-pointer" data-testid="run-navigator" data-points={points.length} />
    </div>
  );
}

// ---- the panel -----------------------------------------------------------------------------

export interface RunPerformancePanelProps {
  runnerId: string;
  run: RunSummary;
  algorithmId?: string | null;
  onAlgorithmChange?: (id: string) => void;
}

function useKeyed<T>(key: string, initial: T): [T, (value: T) => void] {
  const [state, setState] = useState<{ key: string; value: T }>({ key, value: initial });
  const value = state.key === key ? state.value : initial;
  const set = useCallback((v: T) => setState({ key, value: v }), [key]);
  return [value, set];
}

export function RunPerformancePanel({ runnerId, run, algorithmId: controlled, onAlgorithmChange }: RunPerformancePanelProps) {
  const runner = run.runner;
  const dispatch = useAppDispatch();
  const instanceIds = useMemo(() => Object.keys(runner?.algorithms ?? {}), [runner]);
  const [chosen, setChosen] = useKeyed<string | null>(run.id, null);
  const pick = controlled !== undefined && onAlgorithmChange ? controlled : chosen;
  const instance = pick && instanceIds.includes(pick) ? pick : (instanceIds[0] ?? null);
  const setInstance = (id: string) => (onAlgorithmChange && controlled !== undefined ? onAlgorithmChange(id) : setChosen(id));

  const bars = marginBarsOf(runner?.config);
  const offered: ValueType[] = bars ? ['percent', 'asset', 'liabilities', 'margin_level'] : ['percent', 'asset'];
  const [chosenType, setValueType] = useState<ValueType>('percent');
  const valueType = offered.includes(chosenType) ? chosenType : 'percent';
  const resolutions = useMemo(() => (runner && instance ? availableResolutions(runner, [instance]) : []), [runner, instance]);
  const [chosenResolution, setResolution] = useState<string | null>(null);
  const resolution = chosenResolution && (resolutions as string[]).includes(chosenResolution) ? chosenResolution : (resolutions[0] ?? null);

  const [anchor, setAnchor] = useKeyed<number | null>(run.id, null);
  const [measure, width] = useMeasuredWidth();
  const pageSize = pageSizeForWidth(width);
  const zoomKey = `${run.id}:${resolution}:${anchor ?? ''}`;
  const [zoom, setZoom] = useKeyed<ZoomWindow | null>(zoomKey, null);

  const markets = useMemo(() => (runner && instance ? chartableTickers(runner, [instance]) : []), [runner, instance]);
  const [chosenMarket, setMarket] = useState<string | null>(null);
  const market = markets.find((m) => m.tickerId === chosenMarket) ?? markets[0] ?? null;
  const [selectedOrder, setSelectedOrder] = useKeyed<string | null>(`${run.id}:${instance}:${market?.tickerId}`, null);

  const tickers = useGetTickersQuery(undefined).data;
  const assets = useGetAssetsQuery(undefined).data;
  const definitions = useGetAlgorithmsQuery().data;
  const symbolOfTicker = (id: string) => tickers?.find((t) => t.id === id)?.symbol ?? id.slice(0, 8);
  const symbolOfAsset = (id: string) => assets?.find((a) => a.id === id)?.symbol ?? id.slice(0, 8);
  const quoteId = runner.config.primary_quote_asset;
  const quote = quoteId ? symbolOfAsset(quoteId) : null;
  const titles = useMemo(() => uniqueAlgorithmTitles(runner?.algorithms ?? {}, algorithmNameMap(definitions)), [runner, definitions]);
  const noun = runner ? ComparedNoun(runner) : 'Algorithm';

  const datasetKey = `${run.id}:${resolution}:${instance}:${valueType}:${anchor ?? ''}`;
  // A run that ended before its first step has nothing to read: no request is made for it.
  const nothing = recordedNothing(run);
  const dataset: PerformanceDataset | null =
    instance && resolution && pageSize !== null && !nothing ? { key: datasetKey, algorithm: instance, resolution, valueType, anchor, pageSize } : null;
  const fetchPage: PerformanceFetcher = useCallback(
    async (request) => {
      const pending = dispatch(engineApi.endpoints.getRunPerformance.initiate({ runnerId, runId: run.id, query: request.query }, { subscribe: false }));
      return await pending.unwrap();
    },
    [dispatch, runnerId, run.id],
  );
  const pages = usePages(newPerformancePager, dataset, fetchPage);

  const jump = useCallback(
    (t: number) => {
      if (!resolution) return;
      const target = jumpTarget(t, pages.points, zoom, resolution);
      if (target.kind === 'window') setZoom(target.window);
      else if (target.kind === 'anchor' && pageSize !== null && market) setAnchor(jumpAnchor(t, resolution, pageSize, market));
    },
    [resolution, pages.points, zoom, pageSize, market, setZoom, setAnchor],
  );
  const selectOrder = useCallback(
    (order: Order) => {
      setSelectedOrder(order.order_id);
      jump(Date.parse(order.submitted_at));
    },
    [setSelectedOrder, jump],
  );

  if (!runner || !instance || !resolution) {
    return <p className="text-sm text-muted-foreground">This run had no data sources, so there is no net worth to chart.</p>;
  }

  const name = titles.get(instance) ?? instance.slice(0, 8);
  const series: PerformanceSeries[] = [{ id: instance, name, points: pages.points }];
  const newDataset = pages.loading;
  const hasPoints = pages.points.length > 0;

  let frame: ReactNode;
  if (!hasPoints && (nothing || isNothingRecorded(pages.error))) frame = <p className="text-sm text-muted-foreground">{NOTHING_RECORDED.netWorth}</p>;
  else if (pages.error && !hasPoints) frame = <p className="text-sm">The net worth history could not be loaded. {describeApiError(pages.error)}</p>;
  else if (!hasPoints && (pages.loading || dataset === null)) {
    frame = (
      <p className="flex items-center text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Loading net worth...
      </p>
    );
  } else if (!hasPoints) frame = <p className="text-sm text-muted-foreground">This run recorded no net worth history.</p>;
  else {
    frame = (
      <>
        <div className={newDataset ? 'opacity-60' : undefined}>
          <RunPerformanceChart
            series={series}
            resolution={resolution}
            valueType={valueType}
            quoteSymbol={quote}
            bars={bars}
            datasetKey={datasetKey}
            zoom={zoom}
            onZoomChange={setZoom}
            onReachEdge={pages.loadMore}
            hasMore={pages.hasMore}
          />
        </div>
        <Legend series={series} valueType={valueType} quote={quote} bars={bars} />
      </>
    );
  }

  let caption: ReactNode;
  if (pages.error && hasPoints) caption = `Showing what was already loaded — ${describeApiError(pages.error)}`;
  else if (pages.loading || pages.paging) {
    caption = (
      <span className="flex items-center gap-1">
        <Loader2 className="size-3 animate-spin" aria-hidden />
        {pages.paging ? 'Loading more...' : 'Loading...'}
      </span>
    );
  } else if (nothing) caption = 'Net worth';
  else if (valueType === 'percent') caption = `Net worth since the run started, in ${quote ?? ''}`.trimEnd();
  else if (valueType === 'asset') caption = `Net worth, in ${quote ?? ''}`.trimEnd();
  else if (valueType === 'liabilities') caption = `What the account owed, in ${quote ?? ''}`.trimEnd();
  else caption = 'Margin level of the account';

  const valueChoices = [
    { value: 'percent' as const, label: '%', hint: 'Percent change' },
    { value: 'asset' as const, label: quote ?? 'Quote', hint: `Net worth in ${quote ?? 'the quote asset'}` },
    ...(bars
      ? [
          { value: 'liabilities' as const, label: 'Owed', hint: `Liabilities in ${quote ?? 'the quote asset'}` },
          { value: 'margin_level' as const, label: 'Level', hint: 'Margin level' },
        ]
      : []),
  ];

  return (
    <div className="flex flex-col gap-3" data-testid="run-performance-panel">
      <div className="flex flex-wrap items-center gap-2 text-sm">
        <span className="flex items-center gap-1.5">
          <span className="text-xs text-muted-foreground" aria-hidden>
            {noun}
          </span>
          <SearchPicker
            label={noun}
            value={instance}
            options={instanceIds.map((id) => ({ value: id, label: titles.get(id) ?? id.slice(0, 8) }))}
            onSelect={setInstance}
            disabled={instanceIds.length === 0}
            empty={`No matching ${noun.toLowerCase()}.`}
          />
        </span>
        {market && <MarketPicker tickerIds={markets.map((m) => m.tickerId)} value={market.tickerId} symbolOf={symbolOfTicker} onSelect={setMarket} />}
        <ChoiceGroup label="Chart values" value={valueType} onChange={setValueType} choices={valueChoices} />
        <NativeSelect aria-label="Chart resolution" className="h-8" value={resolution} onChange={(e) => setResolution(e.target.value)}>
          {resolutions.map((r, i) => (
            <option key={r} value={r}>
              {i === 0 ? `${r} recorded` : r}
            </option>
          ))}
        </NativeSelect>
      </div>
      <ChartFrame caption={caption}>{frame}</ChartFrame>
      {nothing ? (
        <>
          <ChartFrame caption={market ? `${symbolOfTicker(market.tickerId)} price and volume` : 'Market'}>
            <p className="text-sm text-muted-foreground">{NOTHING_RECORDED.market}</p>
          </ChartFrame>
          <ChartFrame caption="Journal">
            <p className="text-sm text-muted-foreground">{NOTHING_RECORDED.orders}</p>
          </ChartFrame>
        </>
      ) : (
        <div ref={measure} className="flex min-w-0 flex-col gap-3" data-testid="run-chart-column">
          <RunMarketPanel
            runnerId={runnerId}
            runId={run.id}
            runner={runner}
            ticker={market}
            symbol={market ? symbolOfTicker(market.tickerId) : null}
            algorithmId={instance}
            resolution={resolution}
            pageSize={pageSize}
            anchor={anchor}
            zoom={zoom}
            onZoomChange={setZoom}
            selectedOrderId={selectedOrder}
            onMarkerClick={(ids) => ids[0] && setSelectedOrder(ids[0])}
          />
          <RunNavigator
            runnerId={runnerId}
            run={run}
            algorithmId={instance}
            window={zoom ?? (hasPoints ? { start: pages.points[0][0], end: pages.points[pages.points.length - 1][0] } : null)}
            onJump={jump}
          />
          <RunJournalPanel
            runnerId={runnerId}
            runId={run.id}
            margined={!!bars}
            algorithmId={instance}
            ticker={market?.tickerId ?? null}
            symbol={market ? symbolOfTicker(market.tickerId) : ''}
            zoom={zoom}
            selectedOrderId={selectedOrder}
            onSelect={selectOrder}
            onJump={jump}
            symbolOf={symbolOfAsset}
          />
        </div>
      )}
    </div>
  );
}

// The legend's figure of one series: its last value in the view's format and its tone.
export function legendEntry(
  points: readonly Point[],
  valueType: ValueType,
  quote: string | null,
  bars: MarginBars | null,
): { text: string; tone: 'positive' | 'negative' | 'warning' | null } {
  if (valueType === 'margin_level') {
    const final = points[points.length - 1]?.[1] ?? null;
    return { text: final === null ? 'nothing owed' : formatMarginLevel(final), tone: levelTone(final, bars) };
  }
  let last: number | null = null;
  for (let i = points.length - 1; i >= 0 && last === null; i -= 1) last = points[i][1];
  if (last === null) return { text: '—', tone: null };
  const text = valueType === 'percent' ? formatValue(last, 'percent') : `${formatPrice(last)} ${quote ?? ''}`.trimEnd();
  if (valueType === 'liabilities') return { text, tone: null };
  return { text, tone: last >= (seriesBaseline(points, valueType) ?? 0) ? 'positive' : 'negative' };
}

const LEGEND_TONES = { positive: 'text-[var(--success)]', negative: 'text-destructive', warning: 'text-[var(--warning)]' } as const;

function Legend({ series, valueType, quote, bars }: { series: readonly PerformanceSeries[]; valueType: ValueType; quote: string | null; bars: MarginBars | null }) {
  return (
    <ul className="flex flex-wrap gap-3 pt-1 text-xs" aria-label="Legend">
      {series.map((s) => {
        const { text, tone } = legendEntry(s.points, valueType, quote, bars);
        return (
          <li key={s.id} className="flex items-center gap-1">
            <span className="font-medium">{s.name}</span>
            <span className={tone ? LEGEND_TONES[tone] : undefined} data-testid="legend-value">
              {text}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

// The market an instance's charts show, searched by symbol.
export function MarketPicker({
  tickerIds,
  value,
  symbolOf,
  onSelect,
}: {
  tickerIds: readonly string[];
  value: string | null;
  symbolOf: (tickerId: string) => string;
  onSelect: (tickerId: string) => void;
}) {
  return (
    <span className="flex items-center gap-1.5">
      <span className="text-xs text-muted-foreground" aria-hidden>
        Market
      </span>
      <SearchPicker
        label="Market"
        value={value}
        options={tickerIds.map((id) => ({ value: id, label: symbolOf(id) }))}
        onSelect={onSelect}
        disabled={tickerIds.length < 2}
        empty="No matching market."
      />
    </span>
  );
}
