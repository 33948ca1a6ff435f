// The live page's view of a running paper run: candles and account points grown from the
// engine's step events, the window that follows the latest candle, the markets it can chart,
// combined accounts and the activity feed.
import type { Candle, LiveRunInfo, Order } from '@/api/records';
import type { ZoomWindow } from '@/charts/linkedZoom';
import type { LiveAccount, LiveStep } from '@/store/simulationSlices';
import { INTERVALS, intervalMs } from '@/market/dataRules';

export const LIVE_CANDLE_LIMIT = 500;
export const LIVE_POINT_LIMIT = 500;
export const ACTIVITY_LIMIT = 50;
export const FRESH_ENTRY_MS = 150_000;

// The step's candle of a ticker in its interval's bucket (the step time itself without one).
export function stepCandleFor(step: LiveStep, tickerId: string, stepMs: number): Candle | null {
  const c = step.candles[tickerId];
  if (!c) return null;
  const at = stepMs > 0 ? Math.floor(step.timestamp / stepMs) * stepMs : step.timestamp;
  return [at, c.open, c.high, c.low, c.close, c.volume];
}

// A value with the time of an existing one replaces it, else goes before the first later one
// (or last); only the last `max` are kept.
export function insertByTime<T>(list: readonly T[], item: T, timeOf: (item: T) => number, max: number): T[] {
  const at = timeOf(item);
  const out = [...list];
  const same = out.findIndex((x) => timeOf(x) === at);
  if (same >= 0) out[same] = item;
  else {
    const later = out.findIndex((x) => timeOf(x) > at);
    if (later >= 0) out.splice(later, 0, item);
    else out.push(item);
  }
  return out.length > max ? out.slice(out.length - max) : out;
}

export function appendCandle(candles: readonly Candle[], candle: Candle, max: number = LIVE_CANDLE_LIMIT): Candle[] {
  return insertByTime(candles, candle, (c) => c[0], max);
}

// A step's candle folded into the candle of its bucket as the engine folds the steps of its
// live window: the bucket keeps its open, widens its high and low, takes the step's close and
// adds its volume. (Replacing the bucket's candle with the step's would drop the bucket's open,
// high, low and volume whenever a step carries a candle finer than the chart's, and the chart
// would disagree with the window the engine answers for the same steps.) A candle of a new
// bucket goes in its place by time; only the last `max` are kept.
export function foldStepCandle(candles: readonly Candle[], candle: Candle, max: number = LIVE_CANDLE_LIMIT): Candle[] {
  const at = candles.findIndex((c) => c[0] === candle[0]);
  if (at < 0) return appendCandle(candles, candle, max);
  const old = candles[at];
  const out = [...candles];
  out[at] = [old[0], old[1], Math.max(old[2], candle[2]), Math.min(old[3], candle[3]), candle[4], old[5] + candle[5]];
  return out;
}

// Null (everything) stays null; a window that looks at the past, or already reaches the new last
// candle, is left alone; one that reached the previous last candle keeps its width and moves on.
export function followLatest(window: ZoomWindow | null, previousLast: number | null, last: number): ZoomWindow | null {
  if (window === null) return null;
  if (previousLast === null || window.end < previousLast || window.end >= last) return window;
  const width = window.end - window.start;
  return { start: last - width, end: last };
}

// The view follows the market while it shows everything or reaches the last candle.
export function isFollowing(window: ZoomWindow | null, last: number | null): boolean {
  return window === null || last === null || window.end >= last;
}

export interface LiveMarket {
  tickerId: string;
  algorithmId: string;
  interval: string;
}

// For each instance in order and each live source it reads, the first instance reading a
// ticker charts it.
export function liveChartableTickers(record: Pick<LiveRunInfo, 'data' | 'algorithms'>): LiveMarket[] {
  const out: LiveMarket[] = [];
  for (const [algorithmId, instance] of Object.entries(record.algorithms ?? {}))
    for (const sourceId of instance.data_sources ?? []) {
      const source = record.data?.[sourceId];
      if (!source || source.type !== 'live' || typeof source.ticker !== 'string' || typeof source.interval !== 'string') continue;
      if (out.some((m) => m.tickerId === source.ticker)) continue;
      out.push({ tickerId: source.ticker, algorithmId, interval: source.interval });
    }
  return out;
}

// The finest interval among the record's sources; null without one.
export function finestInterval(data: LiveRunInfo['data'] | undefined): string | null {
  let best: number | null = null;
  for (const s of Object.values(data ?? {})) {
    const at = INTERVALS.indexOf(s.interval as (typeof INTERVALS)[number]);
    if (at >= 0 && (best === null || at < best)) best = at;
  }
  return best === null ? null : INTERVALS[best];
}

export interface AccountPoint extends LiveAccount {
  at: number;
}

// Accounts combined into one: free, frozen and total summed; the percent over the sum of the
// accounts' starting values; liabilities only when every account has them; the lowest margin
// level (null when every one owes nothing), absent when any account lacks one.
export function combineAccounts(accounts: readonly LiveAccount[], singleBroker: boolean): LiveAccount | null {
  if (accounts.length === 0) return null;
  if (singleBroker || accounts.length === 1) return accounts[0];
  let free = 0;
  let frozen = 0;
  let total = 0;
  let starting = 0;
  let percentKnown = true;
  for (const a of accounts) {
    free += a.free;
    frozen += a.frozen;
    total += a.total;
    if (a.percent === null || 1 + a.percent / 100 === 0) percentKnown = false;
    else starting += a.total / (1 + a.percent / 100);
  }
  const out: LiveAccount = {
    free,
    frozen,
    total,
    percent: percentKnown && starting !== 0 ? ((total - starting) / starting) * 100 : null,
  };
  if (accounts.every((a) => a.liabilities !== undefined)) out.liabilities = accounts.reduce((s, a) => s + (a.liabilities as number), 0);
  if (accounts.every((a) => a.margin_level !== undefined)) {
    const levels = accounts.map((a) => a.margin_level).filter((l): l is number => typeof l === 'number');
    out.margin_level = levels.length === 0 ? null : Math.min(...levels);
  }
  return out;
}

// The account of one step, stamped with its time in the resolution's bucket.
export function stepAccountPoint(step: LiveStep, singleBroker: boolean, resolution: string | null): AccountPoint | null {
  const accounts = Object.values(step.algorithms).map((a) => a.account);
  const combined = combineAccounts(singleBroker ? accounts.slice(0, 1) : accounts, singleBroker);
  if (!combined) return null;
  const size = resolution ? (intervalMs(resolution) ?? 0) : 0;
  const at = size > 0 ? Math.floor(step.timestamp / size) * size : step.timestamp;
  return { ...combined, at };
}

// The step is stale when no step came for twice its interval and a quarter minute more.
export function isStale(now: number, lastStep: number | null, stepMs: number | null): boolean {
  return lastStep !== null && stepMs !== null && stepMs > 0 && now - lastStep > 2 * stepMs + 15_000;
}

export function shortAge(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 48 * 3600) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export interface ActivityEntry {
  kind: 'submitted' | 'resolved';
  at: number;
  order: Order;
  index: number;
}

// A resolved entry per order whose resolution time reads, and a submitted entry when its
// submission reads and differs from it; newest first, the later order first on equal times and
// a resolved entry before a submitted one.
export function activityEntries(orders: readonly Order[], limit: number = ACTIVITY_LIMIT): ActivityEntry[] {
  const entries: ActivityEntry[] = [];
  orders.forEach((order, index) => {
    const resolved = typeof order.resolved_at === 'string' ? Date.parse(order.resolved_at) : NaN;
    const submitted = typeof order.submitted_at === 'string' ? Date.parse(order.submitted_at) : NaN;
    if (!Number.isNaN(resolved)) entries.push({ kind: 'resolved', at: resolved, order, index });
    if (!Number.isNaN(submitted) && submitted !== resolved) entries.push({ kind: 'submitted', at: submitted, order, index });
  });
  entries.sort((a, b) => b.at - a.at || b.index - a.index || (a.kind === b.kind ? 0 : a.kind === 'resolved' ? -1 : 1));
  return entries.slice(0, limit);
}

const TERMINAL = new Set(['filled', 'canceled', 'cancelled', 'rejected', 'expired']);
export const isOpenOrder = (order: { status?: unknown }) => typeof order.status === 'string' && !TERMINAL.has(order.status.toLowerCase());

// Centring the charts on a picked order at `time`: inside the loaded candles the window keeps
// its width (120 candles without one), no wider than what is loaded, centred on the time and
// clamped into the loaded span; outside them (or at an unreadable time) nothing moves.
export function centreOnTime(time: number, candles: readonly Candle[], window: ZoomWindow | null, interval: string): ZoomWindow | null {
  if (!Number.isFinite(time) || candles.length === 0) return null;
  const first = candles[0][0];
  const last = candles[candles.length - 1][0];
  if (time < first || time > last || last <= first) return null;
  const width = Math.min(window ? window.end - window.start : 120 * (intervalMs(interval) ?? 0), last - first);
  const start = Math.max(first, Math.min(time - width / 2, last - width));
  return { start, end: start + width };
}
