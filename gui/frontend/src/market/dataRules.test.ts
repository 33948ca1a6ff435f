import type { TickerRecord } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { earliestServedDay, estimatedCandles, fetchableIntervals, fetchProblem, isStreamableFrom, liveVenueLabel, servedIntervals, servedStep } from '@/market/dataRules';

const pair = (provider: string, coverage: TickerRecord['coverage'] = null, market = 'XBIN'): TickerRecord => ({
  id: `${provider}-${market}`,
  symbol: 'BTCUSDT',
  base: 'btc',
  quote: 'usdt',
  market,
  provider,
  coverage,
});

describe('servedStep', () => {
  const cases: [string, string[], string | null][] = [
    ['1m', [], null],
    ['1m', ['1m', '1h'], '1m'],
    ['1m', ['1d'], '1d'],
    ['5m', ['1m', '15m', '1h'], '15m'],
    ['1w', ['1m', '1d'], '1d'],
    ['1mo', ['1d', '1h', '1w'], '1w'],
    ['bogus', ['1h', '1d'], '1d'],
  ];
  for (const [wanted, offered, want] of cases) it(`${wanted} of [${offered}]`, () => expect(servedStep(wanted, offered)).toBe(want));
});

describe('intervals the picked pairs share', () => {
  it('lets pairs without a coverage restrict nothing', () => {
    expect(servedIntervals([])).toHaveLength(16);
    expect(servedIntervals([pair('binance')])).toHaveLength(16);
    expect(servedIntervals([pair('binance'), pair('binance', { intervals: ['1h', '1d'], from: null })])).toEqual(['1h', '1d']);
  });
  it('narrows to what every provider can be fetched at', () => {
    expect(fetchableIntervals([pair('binance'), pair('eodhd')])).toEqual(['1d']);
    expect(fetchableIntervals([pair('ngnmarket')])).toEqual([]);
    expect(fetchProblem(pair('ngnmarket'))).toBe('Not available yet: NGN Market data cannot be fetched.');
    expect(fetchProblem(pair('eodhd'))).toBeNull();
  });
  it('starts the range on the latest first served day', () => {
    const a = pair('binance', { from: '2020-01-01', intervals: null });
    const b = pair('binance', { from: '2021-08-03', intervals: null });
    expect(earliestServedDay([a, b, pair('binance')])).toBe('2021-08-03');
    expect(earliestServedDay([pair('binance')])).toBeNull();
  });
});

describe('estimatedCandles counts both ends of the range', () => {
  const cases: [string, string, string, number][] = [
    ['2025-06-01', '2025-06-30', '1m', 43_200],
    ['2025-06-01', '2025-06-30', '1d', 30],
    ['2025-06-01', '2025-06-30', '1w', 4],
    ['2025-06-01', '2025-06-01', '1h', 24],
    ['2025-06-02', '2025-06-01', '1d', 0],
    ['2025-06-01', '2025-06-30', 'bogus', 0],
  ];
  for (const [start, end, interval, want] of cases)
    it(`${start}..${end} at ${interval}`, () => expect(estimatedCandles(start, end, interval)).toBe(want));
});

describe('live venues', () => {
  const venues = [{ id: 'binance', name: 'Binance', market: 'XBIN' }];
  it('streams only pairs of the venue market', () => {
    expect(isStreamableFrom(pair('binance', null, 'XBIN'), 'binance', venues)).toBe(true);
    expect(isStreamableFrom(pair('eodhd', null, 'XNAS'), 'binance', venues)).toBe(false);
    expect(isStreamableFrom(pair('binance', null, 'XBIN'), 'binance', [])).toBe(false);
    expect(liveVenueLabel('binance', venues)).toBe('Binance');
    expect(liveVenueLabel('kraken', venues)).toBe('kraken');
  });
});
