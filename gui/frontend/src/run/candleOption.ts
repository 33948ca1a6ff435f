// The option of the market chart: candles over volume on two linked time axes, the last close
// and the given price levels as lines, the orders and the account's margin events as markers.
import { axisTimeFormat } from '@/charts/resolution';
import { axisFontSize, chartGutters, withAlpha, zoomComponents, zoomHint, type ChartTheme } from '@/charts/theme';
import { formatPrice, formatVolume } from '@/lib/format';
import type { ChartZoomGesture } from '@/store/settings';
import type { AccountMarker, Candle, OrderMarker } from './candles';

export const CANDLE_SERIES_ID = '__candles__';
export const VOLUME_SERIES_ID = '__volume__';
export const MARKER_SERIES_ID = '__orders__';
export const ACCOUNT_SERIES_ID = '__account__';

export interface PriceLevel {
  side: 'buy' | 'sell';
  price: number;
}

export interface CandleOptionInput {
  theme: ChartTheme;
  gesture: ChartZoomGesture;
  resolution: string;
  candles: readonly Candle[];
  markers: readonly OrderMarker[];
  selectedOrderId: string | null;
  accountMarkers: readonly AccountMarker[];
  levels: readonly PriceLevel[];
}

const isUp = (c: Candle) => c[4] >= c[1];

export function markerSymbol(marker: OrderMarker): { symbol: string; rotate: number } {
  return { symbol: marker.levered ? 'arrow' : 'triangle', rotate: marker.side === 'sell' ? 180 : 0 };
}

export function markerSize(marker: OrderMarker, selectedOrderId: string | null): number {
  const base = Math.min(16, 9 + marker.orderIds.length);
  return selectedOrderId !== null && marker.orderIds.includes(selectedOrderId) ? base + 6 : base;
}

export function buildCandleOption(input: CandleOptionInput) {
  const { theme, gesture, resolution, candles, markers, selectedOrderId, accountMarkers, levels } = input;
  const f = axisFontSize(theme);
  const gutters = chartGutters(f);
  const byTime = new Map(candles.map((c) => [c[0], c]));
  const last = candles[candles.length - 1];
  const label = {
    position: 'end',
    color: theme.foreground,
    backgroundColor: theme.surface,
    borderColor: theme.border,
    borderWidth: 1,
    borderRadius: 3,
    padding: [2, 4],
    fontSize: f,
  };
  const markLines: Record<string, unknown>[] = [];
  if (last) {
    markLines.push({
      yAxis: last[4],
      lineStyle: { type: 'dashed', color: withAlpha(isUp(last) ? theme.positive : theme.negative, 0.6) },
      label: { ...label, formatter: formatPrice(last[4]) },
    });
  }
  for (const level of levels) {
    markLines.push({
      yAxis: level.price,
      lineStyle: { type: 'dotted', color: level.side === 'buy' ? theme.positive : theme.negative },
      label: { ...label, formatter: `${level.side === 'buy' ? 'Buy' : 'Sell'} ${formatPrice(level.price)}` },
    });
  }
  const orderPoints = markers.map((m) => {
    const selected = selectedOrderId !== null && m.orderIds.includes(selectedOrderId);
    const fill = m.traded ? (m.side === 'buy' ? theme.positive : theme.negative) : theme.surface;
    const border = selected ? theme.foreground : m.traded ? theme.surface : theme.muted;
    return {
      value: [m.at, m.price ?? byTime.get(m.at)?.[4] ?? null],
      ...markerSymbol(m),
      symbolSize: markerSize(m, selectedOrderId),
      itemStyle: { color: fill, borderColor: border, borderWidth: 1.5 },
      orderIds: m.orderIds,
    };
  });
  const accountPoints = accountMarkers
    .filter((m) => byTime.has(m.at))
    .map((m) => ({
      value: [m.at, byTime.get(m.at)![3]],
      itemStyle: {
        color: m.kind === 'margin_call' ? theme.surface : m.kind === 'bankruptcy' ? theme.foreground : theme.negative,
        borderColor: m.kind === 'margin_call' ? theme.negative : theme.surface,
        borderWidth: 1.5,
      },
    }));
  const axisLabel = { color: theme.muted, fontSize: f, hideOverlap: true, formatter: axisTimeFormat(resolution) };
  return {
    animation: theme.animation,
    animationDuration: 300,
    grid: [
      { left: gutters.left, right: gutters.right, top: 8, height: '62%' },
      { left: gutters.left, right: gutters.right, top: '70%', height: '17%' },
    ],
    axisPointer: { link: [{ xAxisIndex: 'all' }] },
    xAxis: [
      { type: 'time', gridIndex: 0, axisLabel: { show: false }, splitLine: { lineStyle: { color: theme.border } } },
      { type: 'time', gridIndex: 1, axisLabel, splitLine: { lineStyle: { color: theme.border } } },
    ],
    yAxis: [
      {
        type: 'value',
        gridIndex: 0,
        scale: true,
        axisLabel: { color: theme.muted, fontSize: f, formatter: (v: number) => formatPrice(v) },
        splitLine: { lineStyle: { color: theme.border } },
      },
      {
        type: 'value',
        gridIndex: 1,
        min: 0,
        splitNumber: 2,
        axisLabel: { color: theme.muted, fontSize: f, formatter: (v: number) => formatVolume(v) },
        splitLine: { lineStyle: { color: theme.border } },
      },
    ],
    dataZoom: zoomComponents(theme, f, gesture, [0, 1]),
    graphic: [zoomHint(theme, f, gesture)],
    series: [
      {
        id: CANDLE_SERIES_ID,
        name: 'Price',
        type: 'candlestick',
        xAxisIndex: 0,
        yAxisIndex: 0,
        barWidth: '70%',
        data: candles.map((c) => [c[0], c[1], c[4], c[3], c[2]]),
        itemStyle: { color: theme.positive, color0: theme.negative, borderColor: theme.positive, borderColor0: theme.negative },
        markLine: { silent: true, symbol: 'none', data: markLines },
      },
      {
        id: VOLUME_SERIES_ID,
        name: 'Volume',
        type: 'bar',
        xAxisIndex: 1,
        yAxisIndex: 1,
        data: candles.map((c) => ({
          value: [c[0], c[5]],
          itemStyle: { color: withAlpha(isUp(c) ? theme.positive : theme.negative, 0.45) },
        })),
      },
      {
        id: MARKER_SERIES_ID,
        name: 'Orders',
        type: 'scatter',
        xAxisIndex: 0,
        yAxisIndex: 0,
        z: 5,
        cursor: 'pointer',
        tooltip: { show: false },
        data: orderPoints,
      },
      {
        id: ACCOUNT_SERIES_ID,
        name: 'Account',
        type: 'scatter',
        xAxisIndex: 0,
        yAxisIndex: 0,
        z: 5,
        silent: true,
        symbol: 'diamond',
        symbolSize: 11,
        symbolOffset: [0, '120%'],
        data: accountPoints,
      },
    ],
  };
}

// The order ids of a clicked point, when it is one of the orders series.
export function clickedOrders(params: unknown): string[] | null {
  const p = params as { seriesId?: string; data?: { orderIds?: string[] } } | null;
  if (!p || p.seriesId !== MARKER_SERIES_ID || !Array.isArray(p.data?.orderIds)) return null;
  return p.data.orderIds;
}
