// What the download dialog works out before it asks the engine for a range: what the pair is
// already held at, how much of the range is missing, and the one status line that says whether
// the range can be fetched and about how much it is.
import type { TickerRecord } from '@/api/records';
import { dayRangeMessage, dayRangeProblem, daysInRange, lastPublishedDay, nextCalendarDay, type DayRangeProblem } from '@/lib/dayRange';
import { calendarDayToApiDate, formatBytes, formatCounted, formatIsoDay } from '@/lib/format';
import { earliestServedDay, estimatedCandles, fetchableIntervals, fetchProblem, INTERVALS, intervalMs, servedStep } from '@/market/dataRules';
import { formatCandles, type CoverageRange } from './coverage';

// What the dialog starts from: nothing (the toolbar), or a held range to extend.
export interface DownloadPrefill {
  ticker: string | null;
  interval: string;
  start: string | null;
  end: string | null;
}
export const EMPTY_PREFILL: DownloadPrefill = { ticker: null, interval: '1h', start: null, end: null };

export interface HeldInterval {
  interval: string;
  start: string;
  end: string;
}

const rank = (interval: string) => {
  const i = (INTERVALS as readonly string[]).indexOf(interval);
  return i < 0 ? INTERVALS.length : i;
};

// Each interval held for the ticker, in interval order, with its earliest start and latest end
// (ISO texts compare in time order).
export function heldIntervals(ranges: readonly CoverageRange[], ticker: string): HeldInterval[] {
  const by = new Map<string, HeldInterval>();
  for (const { dataset: d } of ranges) {
    if (d.ticker !== ticker) continue;
    const held = by.get(d.interval);
    if (!held) by.set(d.interval, { interval: d.interval, start: d.start, end: d.end });
    else {
      if (d.start < held.start) held.start = d.start;
      if (d.end > held.end) held.end = d.end;
    }
  }
  return [...by.values()].sort((a, b) => rank(a.interval) - rank(b.interval));
}

export function heldRanges(ranges: readonly CoverageRange[], ticker: string, interval: string): CoverageRange[] {
  return ranges.filter((r) => r.dataset.ticker === ticker && r.dataset.interval === interval).sort((a, b) => a.startMs - b.startMs);
}

// Bytes on disk per candle over everything held; null when nothing is held.
export function bytesPerCandle(ranges: readonly CoverageRange[]): number | null {
  let bytes = 0;
  let candles = 0;
  for (const { dataset } of ranges) {
    bytes += dataset.size_in_bytes;
    candles += dataset.num_records;
  }
  return candles > 0 ? bytes / candles : null;
}

const dayStartMs = (day: string) => Date.parse(`${day}T00:00:00Z`);

// The time between two days (each at 00:00 UTC) that the sorted ranges leave uncovered.
export function uncoveredMs(startDay: string, endDay: string, sorted: readonly { startMs: number; endMs: number }[]): number {
  const from = dayStartMs(startDay);
  const to = dayStartMs(endDay);
  if (!(to > from)) return 0;
  let cursor = from;
  let open = 0;
  for (const r of sorted) {
    if (r.endMs < cursor) continue;
    if (r.startMs > to) break;
    if (r.startMs > cursor) open += r.startMs - cursor;
    cursor = Math.max(cursor, Math.min(r.endMs, to));
    if (cursor >= to) break;
  }
  return open + Math.max(0, to - cursor);
}

// Whole candles of the interval in a span of time, never negative.
export function candlesIn(ms: number, interval: string): number {
  const length = intervalMs(interval);
  if (length === null || !(ms > 0)) return 0;
  return Math.floor(ms / length);
}

export interface DownloadPlan {
  fetchable: string[];
  fetchProblem: string | null;
  // The interval the engine is asked for: the chosen one, or the next coarser one it serves.
  interval: string;
  earliest: string | null;
  lastPublished: string;
  problem: DayRangeProblem | null;
  tooEarly: boolean;
  // A range with no problem that does not start before the pair is served.
  good: boolean;
  held: HeldInterval[];
  estimate: { days: number; total: number; fetched: number; bytes: number | null } | null;
  status: string;
  // The status line is an alert (red) rather than a note.
  alert: boolean;
  served: string | null;
}

export function planDownload(input: {
  ticker: TickerRecord | null;
  interval: string;
  start: string | null;
  end: string | null;
  today: string;
  ranges: readonly CoverageRange[];
}): DownloadPlan {
  const { ticker, start, end, today, ranges } = input;
  const fetchable = ticker ? fetchableIntervals([ticker]) : [...INTERVALS];
  const problemOfFetch = ticker ? fetchProblem(ticker) : null;
  const interval = servedStep(input.interval, fetchable) ?? input.interval;
  const earliest = ticker ? earliestServedDay([ticker]) : null;
  const tooEarly = start !== null && earliest !== null && start < earliest;
  const problem = dayRangeProblem(start, end, today);
  const good = problem === null && !tooEarly;
  const held = ticker ? heldIntervals(ranges, ticker.id) : [];

  let estimate: DownloadPlan['estimate'] = null;
  if (good && start !== null && end !== null) {
    const days = daysInRange(start, end);
    const total = estimatedCandles(start, end, interval);
    // The picked end day is included, as it is in the estimate: the uncovered time runs to the
    // midnight after it.
    const open = ticker ? uncoveredMs(start, nextCalendarDay(end), heldRanges(ranges, ticker.id, interval)) : dayStartMs(nextCalendarDay(end)) - dayStartMs(start);
    const fetched = Math.min(total, candlesIn(open, interval));
    const perCandle = bytesPerCandle(ranges);
    estimate = { days, total, fetched, bytes: perCandle === null ? null : Math.round(total * perCandle) };
  }

  let status: string;
  if (problemOfFetch !== null) status = problemOfFetch;
  else if (estimate !== null) {
    status = `${formatCounted(estimate.days, 'day')} · about ${formatCandles(estimate.total)}`;
    if (estimate.bytes !== null) status += ` · about ${formatBytes(estimate.bytes)}`;
    if (estimate.fetched < estimate.total) status += ` · the engine fetches about ${formatCandles(estimate.fetched)} of it, the rest is held.`;
  } else if (tooEarly) status = `The provider serves this pair from ${earliest}.`;
  else status = dayRangeMessage(problem ?? 'incomplete', today).replace('to add sources', 'to download');
  const alert = problemOfFetch !== null || tooEarly || (problem !== null && problem !== 'incomplete');

  let served: string | null = null;
  if (ticker) {
    if (earliest !== null) served = `Served from ${earliest}${fetchable.length === 1 ? `, at ${fetchable[0]} only.` : '.'}`;
    else if (fetchable.length === 1) served = `Served at ${fetchable[0]} only.`;
  }

  return {
    fetchable,
    fetchProblem: problemOfFetch,
    interval,
    earliest,
    lastPublished: lastPublishedDay(today),
    problem,
    tooEarly,
    good,
    held,
    estimate,
    status,
    alert,
    served,
  };
}

export function describeHeld(held: readonly HeldInterval[]): string | null {
  if (held.length === 0) return null;
  return `Already held: ${held.map((h) => `${h.interval} ${formatIsoDay(h.start) ?? h.start} → ${formatIsoDay(h.end) ?? h.end}`).join(', ')}.`;
}

// The engine's request: the chosen days at 00:00 UTC. The engine fetches every month the two
// instants touch, so the end day's month is included.
export function downloadRequest(ticker: string, interval: string, start: string, end: string) {
  return { ticker, interval, start: calendarDayToApiDate(start), end: calendarDayToApiDate(end) };
}
