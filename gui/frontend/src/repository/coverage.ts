// What the repository holds, per pair and interval, on one shared time axis: the search over held
// ranges, the pairs built from them, their filters and sort, the axis and its month ticks.
import type { AssetRecord, RepositoryInfo, TickerRecord, Venue } from '@/api/records';
import { formatCount, formatNumber } from '@/lib/format';
import { INTERVALS, isInterval } from '@/market/dataRules';
import type { RepositoryFilters, RepositoryState } from '@/store/catalogSlices';

export interface CoverageRange {
  dataset: RepositoryInfo;
  startMs: number;
  endMs: number;
}
export interface CoveragePair {
  ticker: string;
  symbol: string;
  provider: string;
  market: string | null;
  base: AssetRecord | null;
  quote: AssetRecord | null;
  ranges: CoverageRange[];
  totalRecords: number;
  totalBytes: number;
  earliestMs: number;
  latestMs: number;
}
export interface Axis {
  startMs: number;
  endMs: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

// An ISO 8601 date-time as milliseconds, or null when it is not one.
export function parseInstant(text: unknown): number | null {
  if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}/.test(text)) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

// The engine's catalogue, read one record at a time: a record that cannot be read (no ticker, a
// date that does not parse, an end before its start) is skipped and counted, and the rest is shown.
export function readRepository(list: unknown): { ranges: CoverageRange[]; skipped: number } {
  const ranges: CoverageRange[] = [];
  let skipped = 0;
  for (const item of Array.isArray(list) ? list : []) {
    const startMs = isObject(item) ? parseInstant(item.start) : null;
    const endMs = isObject(item) ? parseInstant(item.end) : null;
    if (!isObject(item) || typeof item.ticker !== 'string' || item.ticker === '' || startMs === null || endMs === null || endMs < startMs) {
      skipped += 1;
      continue;
    }
    const dataset: RepositoryInfo = {
      ticker: item.ticker,
      provider: typeof item.provider === 'string' ? item.provider : '',
      symbol: typeof item.symbol === 'string' ? item.symbol : '',
      interval: typeof item.interval === 'string' ? item.interval : '',
      start: item.start as string,
      end: item.end as string,
      size_in_bytes: count(item.size_in_bytes),
      num_records: count(item.num_records),
    };
    ranges.push({ dataset, startMs, endMs });
  }
  return { ranges, skipped };
}

// ---- Search ----

export interface SearchContext {
  assets?: readonly AssetRecord[];
  tickers?: readonly TickerRecord[];
  venues?: readonly Venue[];
}

export function parseSearch(text: string): { terms: string[]; intervals: string[] } {
  const tokens = text.trim().toLowerCase().split(/\s+/).filter((t) => t !== '');
  return { terms: tokens.filter((t) => !isInterval(t)), intervals: tokens.filter((t) => isInterval(t)) };
}

function splitSymbol(symbol: string, known: ReadonlySet<string>): { base: string; quote: string } | null {
  const s = symbol.toUpperCase();
  for (let at = s.length - 1; at >= 1; at -= 1) {
    const base = s.slice(0, at);
    const quote = s.slice(at);
    if (known.has(base) && known.has(quote)) return { base, quote };
  }
  return null;
}

export function searchRanges(ranges: readonly CoverageRange[], text: string, ctx: SearchContext = {}): CoverageRange[] {
  const { terms, intervals } = parseSearch(text);
  if (terms.length === 0 && intervals.length === 0) return [...ranges];
  const assets = ctx.assets ?? [];
  const known = new Set(assets.map((a) => a.symbol.toUpperCase()));
  const matching = terms.map(
    (t) => new Set(assets.filter((a) => a.symbol.toLowerCase().includes(t) || a.name.toLowerCase().includes(t)).map((a) => a.symbol.toUpperCase())),
  );
  const tickers = new Map((ctx.tickers ?? []).map((t) => [t.id, t]));
  const venues = new Map((ctx.venues ?? []).map((v) => [v.code, v]));
  return ranges.filter(({ dataset }) => {
    if (intervals.length > 0 && !intervals.includes(dataset.interval.toLowerCase())) return false;
    const split = splitSymbol(dataset.symbol, known);
    const words = [dataset.provider.toLowerCase()];
    const market = tickers.get(dataset.ticker)?.market;
    const venue = market !== undefined ? venues.get(market) : undefined;
    if (venue) words.push(venue.code.toLowerCase(), ...venue.name.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter((w) => w !== ''));
    return terms.every((term, i) => {
      if (words.includes(term)) return true;
      if (split) return matching[i].has(split.base) || matching[i].has(split.quote);
      return matching[i].has(dataset.symbol.toUpperCase()) || dataset.symbol.toLowerCase().includes(term);
    });
  });
}

// ---- Pairs ----

const intervalRank = (interval: string) => {
  const i = (INTERVALS as readonly string[]).indexOf(interval);
  return i < 0 ? INTERVALS.length : i;
};

function totals(pair: Omit<CoveragePair, 'totalRecords' | 'totalBytes' | 'earliestMs' | 'latestMs'>): CoveragePair {
  return {
    ...pair,
    totalRecords: pair.ranges.reduce((n, r) => n + r.dataset.num_records, 0),
    totalBytes: pair.ranges.reduce((n, r) => n + r.dataset.size_in_bytes, 0),
    earliestMs: Math.min(...pair.ranges.map((r) => r.startMs)),
    latestMs: Math.max(...pair.ranges.map((r) => r.endMs)),
  };
}

export function buildCoverage(ranges: readonly CoverageRange[], tickers: readonly TickerRecord[] = [], assets: readonly AssetRecord[] = []): CoveragePair[] {
  const byTicker = new Map<string, CoverageRange[]>();
  for (const r of ranges) {
    const list = byTicker.get(r.dataset.ticker);
    if (list) list.push(r);
    else byTicker.set(r.dataset.ticker, [r]);
  }
  const tickerById = new Map(tickers.map((t) => [t.id, t]));
  const assetById = new Map(assets.map((a) => [a.id, a]));
  return [...byTicker].map(([ticker, list]) => {
    const first = list[0].dataset;
    const known = tickerById.get(ticker);
    const sorted = [...list].sort((a, b) => intervalRank(a.dataset.interval) - intervalRank(b.dataset.interval) || a.startMs - b.startMs);
    return totals({
      ticker,
      symbol: first.symbol,
      provider: first.provider,
      market: known?.market ?? null,
      base: (known && assetById.get(known.base)) ?? null,
      quote: (known && assetById.get(known.quote)) ?? null,
      ranges: sorted,
    });
  });
}

const dayMs = (day: string) => Date.parse(`${day}T00:00:00Z`);

export function filterCoverage(pairs: readonly CoveragePair[], filters: RepositoryFilters): CoveragePair[] {
  const covers = filters.covers !== null ? dayMs(filters.covers) : null;
  return pairs.flatMap((pair) => {
    if (filters.quotes.length > 0 && !(pair.quote && filters.quotes.includes(pair.quote.symbol.toUpperCase()))) return [];
    const kept = pair.ranges.filter(
      (r) =>
        (filters.providers.length === 0 || filters.providers.includes(r.dataset.provider)) &&
        (filters.intervals.length === 0 || filters.intervals.includes(r.dataset.interval)) &&
        (covers === null || Number.isNaN(covers) || (r.startMs <= covers && covers <= r.endMs)),
    );
    if (kept.length === 0) return [];
    return kept.length === pair.ranges.length ? [pair] : [totals({ ...pair, ranges: kept })];
  });
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
const bySymbol = (a: CoveragePair, b: CoveragePair) => collator.compare(a.symbol, b.symbol) || collator.compare(a.provider, b.provider);

export function sortCoverage(pairs: readonly CoveragePair[], sort: RepositoryState['sort']): CoveragePair[] {
  const sign = sort.order === 'desc' ? -1 : 1;
  const key: Record<RepositoryState['sort']['field'], (p: CoveragePair) => number> = {
    symbol: () => 0,
    earliest: (p) => p.earliestMs,
    latest: (p) => p.latestMs,
    records: (p) => p.totalRecords,
    size: (p) => p.totalBytes,
  };
  return [...pairs].sort((a, b) => {
    if (sort.field === 'symbol') return sign * bySymbol(a, b);
    return sign * (key[sort.field](a) - key[sort.field](b)) || bySymbol(a, b);
  });
}

export function repositoryFilterOptions(pairs: readonly CoveragePair[]): { providers: string[]; intervals: string[]; quotes: string[] } {
  const providers = new Set<string>();
  const intervals = new Set<string>();
  const quotes = new Set<string>();
  for (const p of pairs) {
    for (const r of p.ranges) {
      providers.add(r.dataset.provider);
      intervals.add(r.dataset.interval);
    }
    if (p.quote) quotes.add(p.quote.symbol.toUpperCase());
  }
  return {
    providers: [...providers].sort(),
    intervals: [...intervals].sort((a, b) => intervalRank(a) - intervalRank(b)),
    quotes: [...quotes].sort(),
  };
}

export function describePair(pair: Pick<CoveragePair, 'base' | 'quote'>): string | null {
  if (pair.base && pair.quote) return `${pair.base.name} / ${pair.quote.name}`;
  return pair.base ? pair.base.name : null;
}

export function venueLabel(code: string, venues: readonly Venue[] | undefined): string {
  const venue = venues?.find((v) => v.code === code);
  if (!venue) return code;
  return venue.name.toLowerCase() === code.toLowerCase() ? venue.name : `${venue.name} (${code})`;
}

// ---- Axis ----

export function coverageAxis(pairs: readonly CoveragePair[], jobs: readonly { startMs: number; endMs: number }[]): Axis | null {
  if (pairs.length === 0 && jobs.length === 0) return null;
  return {
    startMs: Math.min(...pairs.map((p) => p.earliestMs), ...jobs.map((j) => j.startMs)),
    endMs: Math.max(...pairs.map((p) => p.latestMs), ...jobs.map((j) => j.endMs)),
  };
}

const clamp01 = (x: number) => Math.min(1, Math.max(0, x));
export function barExtent(range: { startMs: number; endMs: number }, axis: Axis): { left: number; right: number } {
  const span = axis.endMs - axis.startMs;
  if (span <= 0) return { left: 0, right: 1 };
  return { left: clamp01((range.startMs - axis.startMs) / span), right: clamp01((range.endMs - axis.startMs) / span) };
}

const YEARLY_AFTER_MS = 189_216_000_000;
const QUARTERLY_AFTER_MS = 46_656_000_000;
const MAX_TICKS = 12;

export function axisTicks(axis: Axis): number[] {
  const span = axis.endMs - axis.startMs;
  const step = span > YEARLY_AFTER_MS ? 12 : span > QUARTERLY_AFTER_MS ? 3 : 1;
  const start = new Date(axis.startMs);
  let year = start.getUTCFullYear();
  let month = start.getUTCMonth();
  let tick = Date.UTC(year, month, 1);
  while (!(tick > axis.startMs && month % step === 0)) {
    month += 1;
    if (month === 12) {
      month = 0;
      year += 1;
    }
    tick = Date.UTC(year, month, 1);
  }
  const ticks: number[] = [];
  while (tick < axis.endMs && ticks.length < MAX_TICKS) {
    ticks.push(tick);
    month += step;
    year += Math.floor(month / 12);
    month %= 12;
    tick = Date.UTC(year, month, 1);
  }
  return ticks;
}

export function formatTick(ms: number): string {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${String(d.getUTCMonth() + 1).padStart(2, '0')}`;
}

export function utcDay(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

// ---- Figures ----

const grouped = (n: number) => formatCount(n);
const oneDecimal = (x: number) => formatNumber(x, 1);
const candles = (n: number) => (n === 1 ? ' candle' : ' candles');

export function formatCandles(n: number): string {
  let text: string;
  if (n < 10_000) text = grouped(n);
  else if (n < 1_000_000) text = `${formatCount(Math.round(n / 1000))}K`;
  else if (n < 1_000_000_000) text = `${oneDecimal(n / 1_000_000)}M`;
  else text = `${oneDecimal(n / 1_000_000_000)}B`;
  return text + candles(n);
}

export function formatCandlesExact(n: number): string {
  return grouped(n) + candles(n);
}
