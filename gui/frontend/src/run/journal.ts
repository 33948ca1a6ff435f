// The journals of one instance on one market: the orders it placed, the round trips they closed
// and its account's events, with their labels, filters and pages.
import type { AccountEvent, Order, RoundTrip } from '@/api/records';
import type { ZoomWindow } from '@/charts/linkedZoom';

export const ORDER_STATUS_LABELS: Record<string, string> = {
  pending: 'Pending',
  open: 'Open',
  triggered: 'Triggered',
  partially_filled: 'Partially filled',
  filled: 'Filled',
  canceled: 'Cancelled',
  rejected: 'Rejected',
  expired: 'Expired',
};
export const ORDER_SIDE_LABELS: Record<string, string> = { buy: 'Buy', sell: 'Sell' };
export const ORDER_TYPE_LABELS: Record<string, string> = {
  market: 'Market',
  limit: 'Limit',
  stop_market: 'Stop market',
  stop_limit: 'Stop limit',
  take_profit: 'Take profit',
  stop_loss: 'Stop loss',
};
export const ORDER_CAUSE_LABELS: Record<string, string> = {
  submitted: 'Submitted',
  trigger_child: 'Trigger child',
  close_unwind: 'Close unwind',
  rested: 'Rested',
  traded: 'Traded',
  trigger_fired: 'Trigger fired',
  insufficient_collateral: 'Insufficient collateral',
  insufficient_margin: 'Insufficient margin',
  leverage_not_offered: 'Leverage not offered',
  liquidated: 'Liquidated',
  liquidation_unwind: 'Liquidation unwind',
  unknown_ticker: 'Unknown ticker',
  invalid_quantity: 'Invalid quantity',
  settlement_failed: 'Settlement failed',
  time_in_force_expired: 'Time in force expired',
  unfilled_on_arrival: 'Unfilled on arrival',
  parent_died: 'Parent died',
  oco_alternative_traded: 'OCO alternative traded',
  cancel_requested: 'Cancel requested',
  close_requested: 'Close requested',
  internal_error: 'Internal error',
};
export const MARGIN_EVENT_LABELS: Record<string, string> = {
  borrowed: 'Borrowed',
  repaid: 'Repaid',
  interest_charged: 'Interest charged',
  margin_call: 'Margin call',
  margin_call_cleared: 'Margin call cleared',
  liquidation: 'Liquidated',
  bankruptcy: 'Bankrupt',
};

export function labelOf(table: Record<string, string>, key: string | null | undefined): string {
  if (key === null || key === undefined) return '';
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

export const STATUS_ORDER = ['pending', 'open', 'triggered', 'partially_filled', 'filled', 'canceled', 'rejected', 'expired'] as const;
export const KIND_ORDER = ['borrowed', 'repaid', 'interest_charged', 'margin_call', 'margin_call_cleared', 'liquidation', 'bankruptcy'] as const;
export const ROWS_PER_PAGE = [25, 50, 100] as const;

export function isTerminalStatus(status: string | undefined): boolean {
  return status === 'triggered' || status === 'filled' || status === 'canceled' || status === 'rejected' || status === 'expired';
}

// The values present, in the fixed order first, then others in first-seen order.
function present(values: Iterable<string>, fixed: readonly string[]): string[] {
  const seen = new Set<string>();
  const others: string[] = [];
  for (const v of values) {
    if (seen.has(v)) continue;
    seen.add(v);
    if (!fixed.includes(v)) others.push(v);
  }
  return [...fixed.filter((v) => seen.has(v)), ...others];
}

export function statusesPresent(actions: readonly Order[]): string[] {
  return present(
    actions.map((a) => a.status ?? ''),
    STATUS_ORDER,
  );
}

export function kindsPresent(events: readonly AccountEvent[]): string[] {
  return present(
    events.map((e) => e.kind),
    KIND_ORDER,
  );
}

// The parsed times of a list's entries, once per list: a journal of a hundred thousand orders
// is filtered again on every zoom, and parsing its times each time would take most of it.
const parsedTimes = new WeakMap<readonly object[], Float64Array>();
function timesOf<T extends object>(list: readonly T[], timeOf: (entry: T) => string | null | undefined): Float64Array {
  let times = parsedTimes.get(list);
  if (!times) {
    times = new Float64Array(list.length);
    for (let i = 0; i < list.length; i += 1) {
      const text = timeOf(list[i]);
      times[i] = typeof text === 'string' ? Date.parse(text) : NaN;
    }
    parsedTimes.set(list, times);
  }
  return times;
}

// Inside the window (inclusive); a time that does not parse is always kept.
function inWindow(t: number, window: ZoomWindow | null | undefined): boolean {
  if (!window || Number.isNaN(t)) return true;
  return t >= window.start && t <= window.end;
}

export function filterActions(actions: readonly Order[], { statuses, window }: { statuses?: readonly string[]; window?: ZoomWindow | null }): Order[] {
  const wanted = statuses && statuses.length > 0 ? new Set(statuses) : null;
  if (!wanted && !window) return [...actions];
  const times = timesOf(actions, (a) => a.submitted_at);
  return actions.filter((a, i) => (!wanted || wanted.has(a.status ?? '')) && inWindow(times[i], window));
}

export function filterTrades(trips: readonly RoundTrip[], window: ZoomWindow | null | undefined): RoundTrip[] {
  if (!window) return [...trips];
  const times = timesOf(trips, (t) => t.opened_at);
  return trips.filter((_t, i) => inWindow(times[i], window));
}

export function filterAccountEvents(events: readonly AccountEvent[], { kinds, window }: { kinds?: readonly string[]; window?: ZoomWindow | null }): AccountEvent[] {
  const wanted = kinds && kinds.length > 0 ? new Set(kinds) : null;
  if (!wanted && !window) return [...events];
  const times = timesOf(events, (e) => e.timestamp);
  return events.filter((e, i) => (!wanted || wanted.has(e.kind)) && inWindow(times[i], window));
}

export function pageCount(n: number, size: number): number {
  if (size <= 0) return 1;
  return Math.max(1, Math.ceil(n / size));
}

// The rows of one page (numbered from 1), the page clamped into range.
export function pageOf<T>(list: readonly T[], page: number, size: number): T[] {
  if (size <= 0) return [...list];
  const p = Math.min(Math.max(1, page), pageCount(list.length, size));
  return list.slice((p - 1) * size, p * size);
}

// The page links: every page up to 10, else the first, the neighbours of the current page and
// the last, with an ellipsis where pages are left out.
export function pageLinks(current: number, count: number): (number | 'ellipsis')[] {
  if (count <= 10) return Array.from({ length: count }, (_, i) => i + 1);
  const from = Math.max(2, current - 1);
  const to = Math.min(count - 1, current + 1);
  const out: (number | 'ellipsis')[] = [1];
  if (from > 2) out.push('ellipsis');
  for (let p = from; p <= to; p += 1) out.push(p);
  if (to < count - 1) out.push('ellipsis');
  out.push(count);
  return out;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function orderPrice(order: Order): { price: number; kind: 'limit' | 'trigger' } | null {
  if (finite(order.limit_price)) return { price: order.limit_price, kind: 'limit' };
  if (finite(order.trigger_price)) return { price: order.trigger_price, kind: 'trigger' };
  return null;
}

export function orderLeverage(order: Order): number | null {
  return finite(order.leverage) ? order.leverage : null;
}

export function isLevered(order: Order): boolean {
  return (orderLeverage(order) ?? 0) > 1;
}

export function submissionMarginLevel(order: Order): number | 'nothing owed' | null {
  if (order.margin_level === null) return 'nothing owed';
  return finite(order.margin_level) ? order.margin_level : null;
}

export function tradeDurationMs(trip: RoundTrip): number | null {
  const opened = Date.parse(trip.opened_at ?? '');
  const closed = Date.parse(trip.closed_at ?? '');
  if (Number.isNaN(opened) || Number.isNaN(closed)) return null;
  return Math.max(0, closed - opened);
}

export type AccountAmount = { kind: 'level' | 'shortfall' | 'quantity'; value: number };

export function accountAmount(event: AccountEvent): AccountAmount | null {
  if (!finite(event.amount)) return null;
  if (event.kind === 'liquidation') return { kind: 'level', value: event.amount };
  if (event.kind === 'bankruptcy') return { kind: 'shortfall', value: event.amount };
  return { kind: 'quantity', value: event.amount };
}

// Where the selected order sits in a filtered list: the index of its first row, or -1.
export function indexOfOrder<T>(list: readonly T[], orderId: string | null, idOf: (row: T) => string | null | undefined): number {
  if (orderId === null) return -1;
  return list.findIndex((row) => idOf(row) === orderId);
}
