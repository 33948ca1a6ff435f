// What the picked pairs can be read at: the intervals they share, the first day they are all
// served, what each provider can be fetched at, and what the live venues stream.
import type { LiveVenue, TickerRecord } from '@/api/records';
import { daysInRange } from '@/lib/dayRange';

export const INTERVALS = [
  '1s', '1m', '3m', '5m', '15m', '30m', '1h', '2h', '4h', '6h', '8h', '12h', '1d', '3d', '1w', '1mo',
] as const;
export type Interval = (typeof INTERVALS)[number];

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const INTERVAL_MS: Record<Interval, number> = {
  '1s': SECOND, '1m': MINUTE, '3m': 3 * MINUTE, '5m': 5 * MINUTE, '15m': 15 * MINUTE, '30m': 30 * MINUTE,
  '1h': HOUR, '2h': 2 * HOUR, '4h': 4 * HOUR, '6h': 6 * HOUR, '8h': 8 * HOUR, '12h': 12 * HOUR,
  '1d': DAY, '3d': 3 * DAY, '1w': 7 * DAY, '1mo': 30 * DAY,
};

export function isInterval(text: string): text is Interval {
  return (INTERVALS as readonly string[]).includes(text);
}

export function intervalMs(interval: string): number | null {
  return isInterval(interval) ? INTERVAL_MS[interval] : null;
}

export const DEFAULT_LIVE_VENUE = 'binance';
export const DEFAULT_INTERVAL: Interval = '1m';

const PROVIDER_INTERVALS: Record<string, readonly string[]> = {
  binance: INTERVALS,
  eodhd: ['1d'],
  ngnmarket: [],
};
const PROVIDER_NAMES: Record<string, string> = { binance: 'Binance', eodhd: 'EODHD', ngnmarket: 'NGN Market' };

export function providerName(provider: string): string {
  return PROVIDER_NAMES[provider] ?? provider;
}

function fetchableAt(provider: string): readonly string[] {
  return PROVIDER_INTERVALS[provider] ?? [];
}

// The intervals every picked pair with a coverage serves; pairs without one do not restrict.
export function servedIntervals(pairs: readonly TickerRecord[]): Interval[] {
  return INTERVALS.filter((i) => pairs.every((p) => !p.coverage?.intervals || p.coverage.intervals.includes(i)));
}

// The served intervals at which every picked pair's provider can also be fetched.
export function fetchableIntervals(pairs: readonly TickerRecord[]): Interval[] {
  return servedIntervals(pairs).filter((i) => pairs.every((p) => fetchableAt(p.provider).includes(i)));
}

export function fetchProblem(ticker: Pick<TickerRecord, 'provider'>): string | null {
  return fetchableAt(ticker.provider).length > 0
    ? null
    : `Not available yet: ${providerName(ticker.provider)} data cannot be fetched.`;
}

// The interval to use for `wanted` among the offered ones: itself, else the next longer one,
// else the longest offered; none when nothing is offered.
export function servedStep(wanted: string, offered: readonly string[]): string | null {
  if (offered.length === 0) return null;
  if (offered.includes(wanted)) return wanted;
  const length = intervalMs(wanted);
  const byLength = [...offered].sort((a, b) => (intervalMs(a) ?? 0) - (intervalMs(b) ?? 0));
  if (length !== null) {
    const longer = byLength.find((i) => (intervalMs(i) ?? 0) > length);
    if (longer !== undefined) return longer;
  }
  return byLength[byLength.length - 1];
}

// The first day on which every picked pair is served: the latest coverage start among them.
export function earliestServedDay(pairs: readonly TickerRecord[]): string | null {
  let latest: string | null = null;
  for (const p of pairs) {
    const from = p.coverage?.from;
    if (from && (latest === null || from > latest)) latest = from;
  }
  return latest;
}

// Whole intervals in the range's days (both ends included), never below zero.
export function estimatedCandles(start: string, end: string, interval: string): number {
  const length = intervalMs(interval);
  if (length === null) return 0;
  return Math.max(0, Math.floor((daysInRange(start, end) * DAY) / length));
}

export function liveVenueLabel(venueId: string, venues: readonly LiveVenue[] | undefined): string {
  return venues?.find((v) => v.id === venueId)?.name ?? venueId;
}

export function liveVenueMarket(venueId: string, venues: readonly LiveVenue[] | undefined): string | null {
  return venues?.find((v) => v.id === venueId)?.market ?? null;
}

export function isStreamableFrom(
  ticker: Pick<TickerRecord, 'market'>,
  venueId: string,
  venues: readonly LiveVenue[] | undefined,
): boolean {
  const market = liveVenueMarket(venueId, venues);
  return market !== null && market === ticker.market;
}

export function venueName(code: string, venues: readonly { code: string; name: string }[] | undefined): string | null {
  return venues?.find((v) => v.code === code)?.name ?? null;
}
