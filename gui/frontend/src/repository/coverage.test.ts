import type { AssetRecord, TickerRecord } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { formatBytes } from '@/lib/format';
import type { RepositoryFilters } from '@/store/catalogSlices';
import {
  axisTicks,
  barExtent,
  buildCoverage,
  coverageAxis,
  filterCoverage,
  formatCandles,
  formatTick,
  parseSearch,
  readRepository,
  repositoryFilterOptions,
  searchRanges,
  sortCoverage,
  venueLabel,
  type CoveragePair,
} from './coverage';

const BTC_USDT = 'a5f4b1c0-0000-4000-8000-000000000001';
const ETH_USDT = 'a5f4b1c0-0000-4000-8000-000000000002';
const AAPL = 'a5f4b1c0-0000-4000-8000-000000000003';

const ASSETS: AssetRecord[] = [
  { id: 'btc', symbol: 'BTC', name: 'Bitcoin', type: 'crypto' },
  { id: 'eth', symbol: 'ETH', name: 'Ethereum', type: 'crypto' },
  { id: 'usdt', symbol: 'USDT', name: 'Tether', type: 'crypto' },
  { id: 'aapl', symbol: 'AAPL', name: 'Apple Inc', type: 'stock' },
  { id: 'usd', symbol: 'USD', name: 'US Dollar', type: 'fiat' },
];
const TICKERS: TickerRecord[] = [
  { id: BTC_USDT, symbol: 'BTCUSDT', base: 'btc', quote: 'usdt', market: 'BINANCE', provider: 'binance' },
  { id: ETH_USDT, symbol: 'ETHUSDT', base: 'eth', quote: 'usdt', market: 'BINANCE', provider: 'binance' },
  { id: AAPL, symbol: 'AAPL', base: 'aapl', quote: 'usd', market: 'NASDAQ', provider: 'eodhd' },
];
const VENUES = [
  { code: 'BINANCE', name: 'Binance' },
  { code: 'NASDAQ', name: 'Nasdaq Stock Market' },
];

const record = (ticker: string, symbol: string, provider: string, interval: string, start: string, end: string, num = 100, size = 2048) => ({
  ticker,
  provider,
  symbol,
  interval,
  start: `${start}T00:00:00Z`,
  end: `${end}T00:00:00Z`,
  size_in_bytes: size,
  num_records: num,
});

const CATALOGUE = [
  record(BTC_USDT, 'BTCUSDT', 'binance', '1d', '2021-01-01', '2024-01-01', 1095),
  record(BTC_USDT, 'BTCUSDT', 'binance', '1h', '2023-06-01', '2023-07-01', 720),
  record(BTC_USDT, 'BTCUSDT', 'binance', '1h', '2022-01-01', '2022-02-01', 744),
  record(ETH_USDT, 'ETHUSDT', 'binance', '1m', '2023-01-01', '2023-01-02', 1440),
  record(AAPL, 'AAPL', 'eodhd', '1d', '2020-01-01', '2023-12-31', 1006),
];

describe('reading the catalogue', () => {
  it('skips only the records it cannot read and keeps the rest', () => {
    const damaged = [
      ...CATALOGUE,
      { ...CATALOGUE[0], start: 'last tuesday' },
      { ...CATALOGUE[0], end: '2021-13-45T00:00:00Z' },
      { ...CATALOGUE[0], start: '2024-01-01T00:00:00Z', end: '2021-01-01T00:00:00Z' },
      { ...CATALOGUE[0], ticker: 7 },
      null,
      'text',
    ];
    const { ranges, skipped } = readRepository(damaged);
    expect(skipped).toBe(6);
    expect(ranges).toHaveLength(CATALOGUE.length);
    expect(buildCoverage(ranges, TICKERS, ASSETS).map((p) => p.symbol)).toEqual(['BTCUSDT', 'ETHUSDT', 'AAPL']);
    expect(readRepository({ not: 'a list' })).toEqual({ ranges: [], skipped: 0 });
  });

  it('builds pairs in first-seen order, ranges by interval then start, with totals', () => {
    const [btc] = buildCoverage(readRepository(CATALOGUE).ranges, TICKERS, ASSETS);
    expect(btc.ranges.map((r) => `${r.dataset.interval} ${r.dataset.start.slice(0, 10)}`)).toEqual([
      '1h 2022-01-01',
      '1h 2023-06-01',
      '1d 2021-01-01',
    ]);
    expect(btc.totalRecords).toBe(1095 + 720 + 744);
    expect(btc.totalBytes).toBe(3 * 2048);
    expect(btc.earliestMs).toBe(Date.UTC(2021, 0, 1));
    expect(btc.latestMs).toBe(Date.UTC(2024, 0, 1));
    expect(btc.base?.name).toBe('Bitcoin');
    expect(btc.market).toBe('BINANCE');
    expect(buildCoverage(readRepository(CATALOGUE).ranges)[0].base).toBeNull();
  });
});

describe('repository search', () => {
  const ranges = readRepository(CATALOGUE).ranges;
  const ctx = { assets: ASSETS, tickers: TICKERS, venues: VENUES };
  // search text, the ranges that stay as "SYMBOL interval"
  const cases: [string, string[]][] = [
    ['', ['BTCUSDT 1d', 'BTCUSDT 1h', 'BTCUSDT 1h', 'ETHUSDT 1m', 'AAPL 1d']],
    ['bitcoin 1d', ['BTCUSDT 1d']],
    ['BITCOIN', ['BTCUSDT 1d', 'BTCUSDT 1h', 'BTCUSDT 1h']],
    ['1M', ['ETHUSDT 1m']],
    ['1mo', []],
    ['1d 1h', ['BTCUSDT 1d', 'BTCUSDT 1h', 'BTCUSDT 1h', 'AAPL 1d']],
    ['binance', ['BTCUSDT 1d', 'BTCUSDT 1h', 'BTCUSDT 1h', 'ETHUSDT 1m']],
    ['tether 1h', ['BTCUSDT 1h', 'BTCUSDT 1h']],
    ['nasdaq', ['AAPL 1d']],
    ['stock', ['AAPL 1d']],
    ['apple', ['AAPL 1d']],
    ['aap', ['AAPL 1d']],
    ['ethereum bitcoin', []],
    ['eth bitcoin', ['BTCUSDT 1d', 'BTCUSDT 1h', 'BTCUSDT 1h']],
    ['dogecoin', []],
  ];
  it.each(cases)('%j keeps %j', (text, kept) => {
    expect(searchRanges(ranges, text, ctx).map((r) => `${r.dataset.symbol} ${r.dataset.interval}`)).toEqual(kept);
  });

  it('reads interval codes apart from terms, whatever their case', () => {
    expect(parseSearch('  Bitcoin 1D  1M  xmr ')).toEqual({ terms: ['bitcoin', 'xmr'], intervals: ['1d', '1m'] });
  });

  it('without the asset list, matches the symbol text itself', () => {
    expect(searchRanges(ranges, 'btc', {}).map((r) => r.dataset.symbol)).toEqual(['BTCUSDT', 'BTCUSDT', 'BTCUSDT']);
    expect(searchRanges(ranges, 'bitcoin', {})).toEqual([]);
  });
});

describe('filters and sort', () => {
  const pairs = buildCoverage(readRepository(CATALOGUE).ranges, TICKERS, ASSETS);
  const none: RepositoryFilters = { providers: [], intervals: [], quotes: [], covers: null };
  const names = (ps: CoveragePair[]) => ps.map((p) => `${p.symbol}:${p.ranges.length}`);

  it('keeps the ranges that pass and recomputes the totals of a narrowed pair', () => {
    const cases: [Partial<RepositoryFilters>, string[]][] = [
      [{}, ['BTCUSDT:3', 'ETHUSDT:1', 'AAPL:1']],
      [{ intervals: ['1h'] }, ['BTCUSDT:2']],
      [{ providers: ['eodhd'] }, ['AAPL:1']],
      [{ quotes: ['USDT'] }, ['BTCUSDT:3', 'ETHUSDT:1']],
      [{ covers: '2022-01-15' }, ['BTCUSDT:2', 'AAPL:1']],
      [{ covers: '1999-01-01' }, []],
    ];
    for (const [f, expected] of cases) expect(names(filterCoverage(pairs, { ...none, ...f }))).toEqual(expected);
    const [btc] = filterCoverage(pairs, { ...none, intervals: ['1h'] });
    expect(btc.totalRecords).toBe(720 + 744);
    expect(btc.earliestMs).toBe(Date.UTC(2022, 0, 1));
  });

  it('sorts by the field, ties by symbol ascending in both orders', () => {
    const even = buildCoverage(
      readRepository([record(ETH_USDT, 'ETHUSDT', 'binance', '1d', '2022-01-01', '2022-02-01', 5), record(BTC_USDT, 'btcusdt', 'binance', '1d', '2021-01-01', '2022-02-01', 5), record(AAPL, 'AAPL', 'eodhd', '1d', '2020-01-01', '2022-01-01', 9)]).ranges,
    );
    expect(sortCoverage(even, { field: 'records', order: 'desc' }).map((p) => p.symbol)).toEqual(['AAPL', 'btcusdt', 'ETHUSDT']);
    expect(sortCoverage(even, { field: 'records', order: 'asc' }).map((p) => p.symbol)).toEqual(['btcusdt', 'ETHUSDT', 'AAPL']);
    expect(sortCoverage(even, { field: 'symbol', order: 'desc' }).map((p) => p.symbol)).toEqual(['ETHUSDT', 'btcusdt', 'AAPL']);
    expect(sortCoverage(even, { field: 'earliest', order: 'asc' }).map((p) => p.symbol)).toEqual(['AAPL', 'btcusdt', 'ETHUSDT']);
  });

  it('offers the providers, intervals and quotes present', () => {
    expect(repositoryFilterOptions(pairs)).toEqual({ providers: ['binance', 'eodhd'], intervals: ['1m', '1h', '1d'], quotes: ['USD', 'USDT'] });
  });

  it('names venues by code', () => {
    expect(venueLabel('BINANCE', VENUES)).toBe('Binance');
    expect(venueLabel('NASDAQ', VENUES)).toBe('Nasdaq Stock Market (NASDAQ)');
    expect(venueLabel('XETRA', VENUES)).toBe('XETRA');
  });
});

describe('axis', () => {
  const axis = (start: string, end: string) => ({ startMs: Date.parse(start), endMs: Date.parse(end) });
  // axis, the month ticks
  const cases: [string, string, string[]][] = [
    ['2023-01-15T00:00:00Z', '2023-05-02T00:00:00Z', ['2023-02', '2023-03', '2023-04', '2023-05']],
    ['2023-01-01T00:00:00Z', '2023-03-01T00:00:00Z', ['2023-02']],
    ['2021-02-10T00:00:00Z', '2024-02-10T00:00:00Z', ['2021-04', '2021-07', '2021-10', '2022-01', '2022-04', '2022-07', '2022-10', '2023-01', '2023-04', '2023-07', '2023-10', '2024-01']],
    ['2014-06-01T00:00:00Z', '2024-06-01T00:00:00Z', ['2015-01', '2016-01', '2017-01', '2018-01', '2019-01', '2020-01', '2021-01', '2022-01', '2023-01', '2024-01']],
    ['2000-01-01T00:00:00Z', '2024-06-01T00:00:00Z', ['2001-01', '2002-01', '2003-01', '2004-01', '2005-01', '2006-01', '2007-01', '2008-01', '2009-01', '2010-01', '2011-01', '2012-01']],
    ['2023-12-20T00:00:00Z', '2024-02-15T00:00:00Z', ['2024-01', '2024-02']],
    ['2023-03-01T00:00:00Z', '2023-03-01T00:00:00Z', []],
  ];
  it.each(cases)('from %s to %s', (start, end, ticks) => {
    expect(axisTicks(axis(start, end)).map(formatTick)).toEqual(ticks);
  });

  it('places bars as fractions of the axis, clamped', () => {
    const a = axis('2023-01-01T00:00:00Z', '2023-01-11T00:00:00Z');
    const cases: [string, string, { left: number; right: number }][] = [
      ['2023-01-01T00:00:00Z', '2023-01-11T00:00:00Z', { left: 0, right: 1 }],
      ['2023-01-03T12:00:00Z', '2023-01-06T00:00:00Z', { left: 0.25, right: 0.5 }],
      ['2022-12-01T00:00:00Z', '2023-02-01T00:00:00Z', { left: 0, right: 1 }],
    ];
    for (const [s, e, extent] of cases) expect(barExtent({ startMs: Date.parse(s), endMs: Date.parse(e) }, a)).toEqual(extent);
    expect(barExtent({ startMs: 5, endMs: 5 }, { startMs: 5, endMs: 5 })).toEqual({ left: 0, right: 1 });
  });

  it('spans the pairs and the shown jobs, and is absent with neither', () => {
    const pairs = buildCoverage(readRepository(CATALOGUE).ranges);
    expect(coverageAxis(pairs, [{ startMs: Date.UTC(2025, 0, 1), endMs: Date.UTC(2025, 5, 1) }])).toEqual({
      startMs: Date.UTC(2020, 0, 1),
      endMs: Date.UTC(2025, 5, 1),
    });
    expect(coverageAxis([], [])).toBeNull();
  });
});

describe('figures', () => {
  it('writes candle counts and sizes', () => {
    const candles: [number, string][] = [
      [1, '1 candle'],
      [9999, `${(9999).toLocaleString()} candles`],
      [10_000, '10K candles'],
      [1_500_000, '1.5M candles'],
      [2_000_000, '2M candles'],
      [3_250_000_000, '3.3B candles'],
    ];
    for (const [n, text] of candles) expect(formatCandles(n)).toBe(text);
    const bytes: [number, string][] = [
      [1023, '1023 B'],
      [1024, '1 KB'],
      [1_048_575, '1024 KB'],
      [1_572_864, '1.5 MB'],
      [1_073_741_824, '1.00 GB'],
    ];
    for (const [n, text] of bytes) expect(formatBytes(n)).toBe(text);
  });
});
