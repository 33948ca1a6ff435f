// The market panel of the run page: the candles and volume of one market an instance read,
// loaded page by page, with the orders placed on it and the account's margin events.
import { useCallback, useEffect, useMemo, useRef, type ReactNode } from 'react';
import { useSelector } from 'react-redux';
import { Loader2 } from 'lucide-react';
import { engineApi } from '@/api/endpoints';
import type { Candle, Runner } from '@/api/records';
import { describeApiError } from '@/api/errors';
import { useLinkedZoom, useShownWindowAttribute, type ZoomWindow } from '@/charts/linkedZoom';
import { useChartTheme } from '@/charts/useChartTheme';
import { useEChart } from '@/charts/useEChart';
import { wheelGuardFor } from '@/charts/theme';
import { selectChartZoomGesture } from '@/store/settingsSlice';
import { useAppDispatch } from '@/store/store';
import { intervalMs } from '@/market/dataRules';
import { datasetKey, placeAccountMarkers, placeMarkers, sampleMarkers, MAX_DRAWN_MARKERS, type ChartableTicker, type Direction, type AccountMarker, type OrderMarker } from './candles';
import { CandlePager, pageQuery, type PageRequest } from './candlePager';
import { buildCandleOption, clickedOrders, type PriceLevel } from './candleOption';
import { usePages } from './usePages';

export function ChartFrame({ caption, action, children }: { caption: ReactNode; action?: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-md border">
      <header className="flex items-center justify-between gap-2 border-b px-3 py-1.5 text-xs text-muted-foreground">
        <span>{caption}</span>
        {action && <span>{action}</span>}
      </header>
      <div className="p-2">{children}</div>
    </section>
  );
}

const newCandlePager = () => new CandlePager();

export interface RunCandleChartProps {
  candles: readonly Candle[];
  resolution: string;
  datasetKey: string;
  zoom: ZoomWindow | null;
  onZoomChange: (window: ZoomWindow) => void;
  onReachEdge: (direction: Direction) => void;
  hasMore: (direction: Direction) => boolean;
  markers: readonly OrderMarker[];
  selectedOrderId: string | null;
  onMarkerClick?: (orderIds: string[]) => void;
  accountMarkers: readonly AccountMarker[];
  levels?: readonly PriceLevel[];
}

export function RunCandleChart(props: RunCandleChartProps) {
  const theme = useChartTheme();
  const gesture = useSelector(selectChartZoomGesture);
  const host = useEChart(wheelGuardFor(gesture));
  const { candles, resolution, markers, selectedOrderId, accountMarkers, levels, onMarkerClick } = props;
  const option = useMemo(
    () =>
      buildCandleOption({
        theme,
        gesture,
        resolution,
        candles,
        markers,
        selectedOrderId,
        accountMarkers,
        levels: levels ?? [],
      }),
    [theme, gesture, resolution, candles, markers, selectedOrderId, accountMarkers, levels],
  );
  const bounds = candles.length > 0 ? { min: candles[0][0], max: candles[candles.length - 1][0] } : null;
  useLinkedZoom({
    ...host,
    option,
    datasetKey: props.datasetKey,
    bounds,
    zoom: props.zoom,
    onZoomChange: props.onZoomChange,
    hasMore: props.hasMore,
    onReachEdge: props.onReachEdge,
  });
  const box = useRef<HTMLDivElement | null>(null);
  const { attach, on } = host;
  const ref = useCallback(
    (element: HTMLDivElement | null) => {
      box.current = element;
      attach(element);
    },
    [attach],
  );
  useShownWindowAttribute(box, host, bounds, [option, props.zoom?.start, props.zoom?.end]);
  useEffect(
    () =>
      on('click', (params) => {
        const ids = clickedOrders(params);
        if (ids && onMarkerClick) onMarkerClick(ids);
      }),
    [on, onMarkerClick],
  );
  return (
    <div
      ref={ref}
      className="h-[24rem] w-full"
      data-testid="run-candle-chart"
      data-candles={candles.length}
      data-markers={markers.reduce((n, m) => n + m.orderIds.length, 0)}
      data-selected-order={selectedOrderId ?? ''}
    />
  );
}

export interface RunMarketPanelProps {
  runnerId: string;
  runId: string;
  runner: Pick<Runner, 'config'>;
  ticker: ChartableTicker | null;
  symbol: string | null;
  algorithmId: string;
  resolution: string;
  pageSize: number | null;
  anchor: number | null;
  zoom: ZoomWindow | null;
  onZoomChange: (window: ZoomWindow) => void;
  selectedOrderId: string | null;
  onMarkerClick?: (orderIds: string[]) => void;
}

export function RunMarketPanel(props: RunMarketPanelProps) {
  const { runnerId, runId, ticker, algorithmId, resolution, pageSize, anchor } = props;
  const dispatch = useAppDispatch();
  const fetchPage = useCallback(
    async (request: PageRequest) => {
      const pending = dispatch(
        engineApi.endpoints.getRunData.initiate({ runnerId, runId, query: pageQuery(request) }, { subscribe: false }),
      );
      return await pending.unwrap();
    },
    [dispatch, runnerId, runId],
  );
  const key = ticker ? datasetKey(runId, resolution, ticker.tickerId, algorithmId, anchor) : '';
  const dataset = ticker && pageSize !== null ? { key, ticker, algorithmId, resolution, pageSize, anchor } : null;
  const pages = usePages(newCandlePager, dataset, fetchPage);

  const margined = !!props.runner.config.margin;
  const actions = engineApi.useGetRunActionsQuery(
    { runnerId, runId, query: { algorithm: algorithmId, ticker: ticker?.tickerId } },
    { skip: !ticker },
  );
  const account = engineApi.useGetRunAccountQuery({ runnerId, runId, query: { algorithm: algorithmId } }, { skip: !margined });

  const times = useMemo(() => pages.candles.map((c) => c[0]), [pages.candles]);
  const step = intervalMs(resolution) ?? 0;
  const markers = useMemo(
    () => placeMarkers(actions.data?.actions ?? [], times, step),
    [actions.data, times, step],
  );
  const drawnMarkers = useMemo(() => sampleMarkers(markers, MAX_DRAWN_MARKERS, props.selectedOrderId), [markers, props.selectedOrderId]);
  const accountMarkers = useMemo(
    () => placeAccountMarkers(account.data?.events ?? [], times, step),
    [account.data, times, step],
  );

  const symbol = props.symbol ?? ticker?.tickerId.slice(0, 8) ?? '';
  if (!ticker) {
    return (
      <div className="rounded-md border p-4 text-sm text-muted-foreground">
        This algorithm reads no market data, so there is no price history to show.
      </div>
    );
  }
  const hasCandles = pages.candles.length > 0;
  // Until the host has measured the chart's width nothing is asked, and the panel waits.
  const loading = pages.loading || dataset === null;
  let body: ReactNode;
  if (!hasCandles && loading) {
    body = (
      <p className="flex items-center text-sm text-muted-foreground">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Loading market data...
      </p>
    );
  } else if (!hasCandles && pages.error) {
    body = <p className="text-sm">The market data could not be loaded. {describeApiError(pages.error)}</p>;
  } else if (!hasCandles) {
    body = <p className="text-sm text-muted-foreground">This run recorded no candles for {symbol}.</p>;
  } else {
    body = (
      <div className={loading ? 'opacity-60' : undefined}>
        <RunCandleChart
          candles={pages.candles}
          resolution={resolution}
          datasetKey={key}
          zoom={props.zoom}
          onZoomChange={props.onZoomChange}
          onReachEdge={pages.loadMore}
          hasMore={pages.hasMore}
          markers={drawnMarkers}
          selectedOrderId={props.selectedOrderId}
          onMarkerClick={props.onMarkerClick}
          accountMarkers={accountMarkers}
        />
      </div>
    );
  }
  let caption: ReactNode = `${symbol} price and volume, with the orders placed on it`;
  if (pages.error && hasCandles) caption = `Showing what was already loaded — ${describeApiError(pages.error)}`;
  else if (loading || pages.paging) {
    caption = (
      <span className="flex items-center gap-1">
        <Loader2 className="size-3 animate-spin" aria-hidden />
        {pages.paging ? 'Loading more...' : 'Loading...'}
      </span>
    );
  }
  return <ChartFrame caption={caption}>{body}</ChartFrame>;
}
