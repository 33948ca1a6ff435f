// The option of the market chart: candles over volume on two linked time axes, the last close
// and the given price levels as lines, the orders and the account's margin events as markers.
import type { Candle } from '@/api/records';
import { axisTimeFormat } from '@/charts/resolution';
import { axisFontSize, chartGutters, withAlpha, zoomComponents, zoomHint, type ChartTheme } from '@/charts/theme';
import { formatCount, formatDateTime, formatPercent, formatPrice, formatVolume } from '@/lib/format';
import { formatLeverage } from '@/setup/draft';
import type { ChartZoomGesture } from '@/store/settings';
import type { AccountMarker, OrderMarker } from './candles';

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

export interface TooltipRow {
  label: string;
  value: string;
  tone: 'positive' | 'negative' | 'foreground' | null;
}

export interface CandleTooltip {
  time: string;
  change: { text: string; tone: 'positive' | 'negative' } | null;
  rows: TooltipRow[];
}

const ACCOUNT_LABELS: Record<string, string> = { margin_call: 'Margin call', liquidation: 'Liquidated', bankruptcy: 'Bankrupt' };

// What the tooltip card shows for one candle: its time and change, its prices and volume, then
// one row per order marker and per account marker of that candle.
export function candleTooltip(candle: Candle, markers: readonly OrderMarker[], accountMarkers: readonly AccountMarker[]): CandleTooltip {
  const [at, open, high, low, close, volume] = candle;
  const tone = isUp(candle) ? 'positive' : 'negative';
  const change = open === 0 ? null : (((close - open) / open) * 100);
  const rows: TooltipRow[] = [
    { label: 'Open', value: formatPrice(open), tone: null },
    { label: 'High', value: formatPrice(high), tone: null },
    { label: 'Low', value: formatPrice(low), tone: null },
    { label: 'Close', value: formatPrice(close), tone },
    { label: 'Volume', value: formatVolume(volume), tone: null },
  ];
  for (const m of markers) {
    if (m.at !== at) continue;
    const n = m.orderIds.length;
    const label =
      `${n > 1 ? `${n} × ` : ''}${m.side === 'sell' ? 'Sell' : 'Buy'}` +
      `${m.levered && m.leverage !== null ? ` ${formatLeverage(m.leverage)}` : ''}${m.traded ? '' : ', not filled'}`;
    rows.push({ label, value: m.price === null ? '—' : formatPrice(m.price), tone: m.side === 'sell' ? 'negative' : 'positive' });
  }
  for (const a of accountMarkers) {
    if (a.at !== at) continue;
    rows.push({
      label: `${a.count > 1 ? `${formatCount(a.count)} × ` : ''}${ACCOUNT_LABELS[a.kind] ?? a.kind}`,
      value: '',
      tone: a.kind === 'margin_call' ? 'foreground' : 'negative',
    });
  }
  return {
    time: formatDateTime(new Date(at).toISOString()) ?? '',
    change: change === null ? null : { text: formatPercent(change, 2, 2), tone },
    rows,
  };
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function tooltipHtml(card: CandleTooltip, theme: ChartTheme): string {
  const colour = (tone: TooltipRow['tone']) =>
    tone === 'positive' ? theme.positive : tone === 'negative' ? theme.negative : theme.foreground;
  const head =
    `<div style="display:flex;justify-content:space-between;gap:12px"><span>${escapeHtml(card.time)}</span>` +
    (card.change ? `<span style="color:${colour(card.change.tone)}">${escapeHtml(card.change.text)}</span>` : '') +
    '</div>';
  const rows = card.rows
    .map(
      (r) =>
        `<div style="display:flex;justify-content:space-between;gap:12px"><span style="color:${r.tone === null ? theme.muted : colour(r.tone)}">${escapeHtml(r.label)}</span>` +
        `<span style="color:${r.tone === 'positive' || r.tone === 'negative' ? colour(r.tone) : theme.foreground}">${escapeHtml(r.value)}</span></div>`,
    )
    .join('');
  return head + rows;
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
    tooltip: {
      trigger: 'axis',
      backgroundColor: theme.surface,
      borderColor: theme.border,
      textStyle: { color: theme.foreground, fontSize: f },
      formatter: (params: unknown) => {
        const list = (Array.isArray(params) ? params : [params]) as { seriesId?: string; axisValue?: number; value?: unknown[] }[];
        const point = list.find((p) => p.seriesId === CANDLE_SERIES_ID)?.value?.[0];
        const time = typeof point === 'number' ? point : list[0]?.axisValue;
        const candle = typeof time === 'number' ? byTime.get(time) : undefined;
        return candle ? tooltipHtml(candleTooltip(candle, markers, accountMarkers), theme) : '';
      },
    },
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
