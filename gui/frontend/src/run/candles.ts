// The candles of a run's market in windows: which markets an instance read, the window of the
// next page in either direction, anchors for a jump, and the order and account markers placed
// on the loaded candles.
import type { AccountEvent, Order, Runner } from '@/api/records';
import { intervalMs } from '@/market/dataRules';

// [open time in epoch ms, open, high, low, close, volume]

export interface TimeRange {
  from: number;
  to: number;
}

export interface ChartableTicker extends TimeRange {
  tickerId: string;
  algorithmId: string;
}

import type { Direction } from '@/charts/linkedZoom';
export type { Direction };

export const DEFAULT_PAGE_SIZE = 1000;
export const MIN_PAGE_SIZE = 120;
export const MAX_PAGE_SIZE = 1500;

// The candles per request for a chart column `width` pixels wide: about one every two pixels,
// in steps of 50; null until the column has been measured.
export function pageSizeForWidth(width: number | null | undefined): number | null {
  if (!width || !(width > 0)) return null;
  const t = Math.max(1, Math.floor(width / 6));
  return Math.min(MAX_PAGE_SIZE, Math.max(MIN_PAGE_SIZE, 50 * Math.round((3 * t) / 50)));
}

// The markets the instances read from historical sources, with the range of those sources;
// the first instance reading a market owns its entry.
export function chartableTickers(runner: Pick<Runner, 'data' | 'algorithms'>, instanceIds: readonly string[]): ChartableTicker[] {
  const out: ChartableTicker[] = [];
  for (const instanceId of instanceIds) {
    const instance = runner.algorithms[instanceId];
    if (!instance) continue;
    for (const sourceId of instance.data_sources ?? []) {
      const source = runner.data[sourceId];
      if (!source || source.type !== 'historical' || typeof source.ticker !== 'string') continue;
      const from = typeof source.start === 'string' ? Date.parse(source.start) : NaN;
      const to = typeof source.end === 'string' ? Date.parse(source.end) : NaN;
      if (!Number.isFinite(from) || !Number.isFinite(to) || !(from < to)) continue;
      const known = out.find((t) => t.tickerId === source.ticker);
      if (known) {
        known.from = Math.min(known.from, from);
        known.to = Math.max(known.to, to);
      } else {
        out.push({ tickerId: source.ticker, algorithmId: instanceId, from, to });
      }
    }
  }
  return out;
}

export function pageSpan(resolution: string, pageSize: number): number {
  return (intervalMs(resolution) ?? 0) * Math.max(1, Math.floor(pageSize));
}

// The window of the next page: the first page from the market's start without a loaded range,
// else the page after (forward) or before (backward) it; null when that side is exhausted.
export function nextDataWindow(
  ticker: TimeRange,
  resolution: string,
  loaded: TimeRange | null,
  direction: Direction,
  pageSize: number,
): TimeRange | null {
  const span = pageSpan(resolution, pageSize);
  if (!(span > 0)) return null;
  if (!loaded) return { from: ticker.from, to: Math.min(ticker.from + span, ticker.to) };
  if (direction === 'forward') {
    if (loaded.to >= ticker.to) return null;
    return { from: loaded.to, to: Math.min(loaded.to + span, ticker.to) };
  }
  if (loaded.from <= ticker.from) return null;
  return { from: Math.max(loaded.from - span, ticker.from), to: loaded.from };
}

export function mergeWindows(a: TimeRange | null, b: TimeRange): TimeRange {
  if (!a) return b;
  return { from: Math.min(a.from, b.from), to: Math.max(a.to, b.to) };
}

// The empty range at the anchor, inside the market; loading forward from it starts there.
export function anchoredWindow(ticker: TimeRange, anchor: number): TimeRange {
  const at = Math.max(ticker.from, Math.min(anchor, ticker.to - 1));
  return { from: at, to: at };
}

// Where a page must start to show `time` near its middle: half a page earlier, on the
// resolution's grid, kept inside the market (its start wins when the market is shorter).
export function jumpAnchor(time: number, resolution: string, pageSize: number, ticker: TimeRange): number {
  const step = intervalMs(resolution) ?? 1;
  const span = pageSpan(resolution, pageSize);
  let at = Math.floor((time - span / 2) / step) * step;
  at = Math.min(at, ticker.to - span);
  return Math.max(at, ticker.from);
}

export function datasetKey(runId: string, resolution: string, tickerId: string, instanceId: string, anchor: number | null): string {
  return `${runId}:${resolution}:${tickerId}:${instanceId}:${anchor ?? ''}`;
}

// ----- Markers

export interface OrderMarker {
  at: number;
  side: string;
  traded: boolean;
  levered: boolean;
  leverage: number | null;
  price: number | null;
  orderIds: string[];
}

export type AccountMarkerKind = 'margin_call' | 'liquidation' | 'bankruptcy';

export interface AccountMarker {
  at: number;
  kind: AccountMarkerKind;
  count: number;
}

export function orderTime(action: Pick<Order, 'submitted_at'>): number {
  return Date.parse(action.submitted_at);
}

// The latest candle time at or before `time`, or null when it lies before the first candle or
// at or after the last candle's end.
function candleAt(time: number, times: readonly number[], stepMs: number): number | null {
  if (times.length === 0 || !Number.isFinite(time)) return null;
  if (time < times[0] || time >= times[times.length - 1] + stepMs) return null;
  let lo = 0;
  let hi = times.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (times[mid] <= time) lo = mid;
    else hi = mid - 1;
  }
  return times[lo];
}

function priceOf(action: Order): number | null {
  for (const p of [action.average_fill_price, action.limit_price, action.trigger_price]) {
    if (typeof p === 'number' && Number.isFinite(p)) return p;
  }
  return null;
}

export function placeMarkers(actions: readonly Order[], candleTimes: readonly number[], stepMs: number): OrderMarker[] {
  interface Group extends OrderMarker {
    prices: number[];
  }
  const groups = new Map<string, Group>();
  for (const action of actions) {
    const at = candleAt(orderTime(action), candleTimes, stepMs);
    if (at === null) continue;
    const traded = (action.filled_quantity ?? 0) > 0;
    const levered = (action.leverage ?? 0) > 1;
    const key = `${at}|${action.side}|${traded}|${levered}`;
    let group = groups.get(key);
    if (!group) {
      group = { at, side: action.side, traded, levered, leverage: null, price: null, orderIds: [], prices: [] };
      groups.set(key, group);
    }
    group.orderIds.push(action.order_id);
    if (levered) group.leverage = Math.max(group.leverage ?? 0, action.leverage ?? 0);
    const price = priceOf(action);
    if (price !== null) group.prices.push(price);
  }
  return [...groups.values()]
    .map(({ prices, ...marker }) => ({
      ...marker,
      price: prices.length > 0 ? prices.reduce((a, b) => a + b, 0) / prices.length : null,
    }))
    .sort((a, b) => a.at - b.at);
}

// At most this many order markers are drawn on the market chart.
export const MAX_DRAWN_MARKERS = 2000;

// Markers spread evenly over the loaded candles when there are more than `limit`: a marker of
// a busy run's page is a symbol a few pixels wide, and thousands of them only hide each other.
// The marker holding the selected order is always kept.
export function sampleMarkers(markers: readonly OrderMarker[], limit: number, selectedOrderId: string | null): OrderMarker[] {
  if (markers.length <= limit || limit <= 0) return [...markers];
  const out: OrderMarker[] = [];
  const stride = markers.length / limit;
  let next = 0;
  for (let i = 0; i < markers.length; i += 1) {
    const keep = i >= next;
    const selected = selectedOrderId !== null && markers[i].orderIds.includes(selectedOrderId);
    if (keep) next += stride;
    if (keep || selected) out.push(markers[i]);
  }
  return out;
}

const ACCOUNT_KINDS: readonly string[] = ['margin_call', 'liquidation', 'bankruptcy'];

export function placeAccountMarkers(events: readonly AccountEvent[], candleTimes: readonly number[], stepMs: number): AccountMarker[] {
  const groups = new Map<string, AccountMarker>();
  for (const event of events) {
    if (!ACCOUNT_KINDS.includes(event.kind)) continue;
    const at = candleAt(Date.parse(event.timestamp), candleTimes, stepMs);
    if (at === null) continue;
    const key = `${at}|${event.kind}`;
    const known = groups.get(key);
    if (known) known.count += 1;
    else groups.set(key, { at, kind: event.kind as AccountMarkerKind, count: 1 });
  }
  return [...groups.values()].sort((a, b) => a.at - b.at);
}
