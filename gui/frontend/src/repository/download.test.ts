import type { TickerRecord } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { readRepository } from './coverage';
import { bytesPerCandle, candlesIn, describeHeld, downloadRequest, heldIntervals, heldRanges, planDownload, uncoveredMs } from './download';

const BTC = 'a5f4b1c0-0000-4000-8000-000000000001';
const AAPL = 'a5f4b1c0-0000-4000-8000-000000000003';
const held = (ticker: string, interval: string, start: string, end: string, num_records = 744, size_in_bytes = 7440) => ({
  ticker,
  provider: 'binance',
  symbol: 'BTCUSDT',
  interval,
  start: `${start}T00:00:00Z`,
  end: `${end}T00:00:00Z`,
  size_in_bytes,
  num_records,
});
const { ranges } = readRepository([
  held(BTC, '1d', '2022-03-01', '2022-04-01'),
  held(BTC, '1h', '2022-06-01', '2022-07-01'),
  held(BTC, '1h', '2022-01-01', '2022-02-01'),
  held(BTC, '1h', '2022-01-15', '2022-03-01'),
]);
const BTC_TICKER: TickerRecord = { id: BTC, symbol: 'BTCUSDT', base: 'btc', quote: 'usdt', market: 'BINANCE', provider: 'binance' };
const DAILY_ONLY: TickerRecord = {
  id: AAPL,
  symbol: 'AAPL',
  base: 'aapl',
  quote: 'usd',
  market: 'NASDAQ',
  provider: 'eodhd',
  coverage: { from: null, intervals: ['1d'], live: false },
};
const SERVED_LATE: TickerRecord = { ...BTC_TICKER, coverage: { from: '2021-03-01', intervals: null, live: true } };
const UNFETCHABLE: TickerRecord = { ...BTC_TICKER, provider: 'ngnmarket', market: 'NGX' };
const TODAY = '2022-09-15';

describe('coverage the dialog measures', () => {
  it('lists what a ticker holds per interval and in order', () => {
    expect(heldIntervals(ranges, BTC)).toEqual([
      { interval: '1h', start: '2022-01-01T00:00:00Z', end: '2022-07-01T00:00:00Z' },
      { interval: '1d', start: '2022-03-01T00:00:00Z', end: '2022-04-01T00:00:00Z' },
    ]);
    expect(describeHeld(heldIntervals(ranges, BTC))).toBe('Already held: 1h 2022-01-01 → 2022-07-01, 1d 2022-03-01 → 2022-04-01.');
    expect(heldIntervals(ranges, AAPL)).toEqual([]);
    expect(describeHeld([])).toBeNull();
    expect(heldRanges(ranges, BTC, '1h').map((r) => r.dataset.start.slice(0, 10))).toEqual(['2022-01-01', '2022-01-15', '2022-06-01']);
    expect(bytesPerCandle(ranges)).toBe(10);
    expect(bytesPerCandle([])).toBeNull();
  });

  it('measures the time the held ranges leave open between two days', () => {
    const sorted = heldRanges(ranges, BTC, '1h');
    const DAY = 86_400_000;
    const cases: [string, string, number][] = [
      ['2022-01-01', '2022-03-01', 0],
      ['2022-03-01', '2022-03-01', 0],
      ['2022-03-05', '2022-03-01', 0],
      ['2021-12-30', '2022-01-02', 2 * DAY],
      ['2022-02-20', '2022-06-03', (31 + 30 + 31) * DAY],
      ['2022-07-01', '2022-07-11', 10 * DAY],
      ['2023-01-01', '2023-01-03', 2 * DAY],
    ];
    for (const [from, to, want] of cases) expect(uncoveredMs(from, to, sorted), `${from} to ${to}`).toBe(want);
    expect(candlesIn(2 * 86_400_000, '1h')).toBe(48);
    expect(candlesIn(-5, '1h')).toBe(0);
    expect(candlesIn(59_999, '1m')).toBe(0);
    expect(candlesIn(86_400_000 * 60, '1mo')).toBe(2);
  });

  it('sends the chosen days at midnight UTC', () => {
    expect(downloadRequest(BTC, '1h', '2022-07-01', '2022-08-31')).toEqual({
      ticker: BTC,
      interval: '1h',
      start: '2022-07-01T00:00:00.000Z',
      end: '2022-08-31T00:00:00.000Z',
    });
  });
});

describe('the download plan', () => {
  it('words the status line for each kind of range', () => {
    const cases: {
      what: string;
      ticker: TickerRecord | null;
      interval?: string;
      start: string | null;
      end: string | null;
      status: string;
      alert: boolean;
      good: boolean;
      interval_?: string;
    }[] = [
      { what: 'nothing set', ticker: null, start: null, end: null, status: 'Set a range to download.', alert: false, good: false },
      {
        what: 'an end in this month',
        ticker: BTC_TICKER,
        start: '2022-08-01',
        end: '2022-09-02',
        status: `Market data is published a month at a time; the latest complete month ends on ${new Date(2022, 7, 31).toLocaleDateString(undefined, { dateStyle: 'long' })}.`,
        alert: true,
        good: false,
      },
      { what: 'inverted', ticker: BTC_TICKER, start: '2022-08-31', end: '2022-07-01', status: 'The end date must not come before the start date.', alert: true, good: false },
      { what: 'before the pair is served', ticker: SERVED_LATE, start: '2021-01-01', end: '2021-05-31', status: 'The provider serves this pair from 2021-03-01.', alert: true, good: false },
      { what: 'a provider the engine cannot fetch', ticker: UNFETCHABLE, start: '2022-07-01', end: '2022-07-31', status: 'Not available yet: NGN Market data cannot be fetched.', alert: true, good: true },
      { what: 'nothing held', ticker: BTC_TICKER, start: '2022-07-01', end: '2022-07-02', status: '2 days · about 48 candles · about 480 B', alert: false, good: true },
      {
        what: 'all of it held',
        ticker: BTC_TICKER,
        start: '2022-06-01',
        end: '2022-06-30',
        status: '30 days · about 720 candles · about 7 KB · the engine fetches about 0 candles of it, the rest is held.',
        alert: false,
        good: true,
      },
      {
        what: 'part of it held',
        ticker: BTC_TICKER,
        start: '2022-06-30',
        end: '2022-07-01',
        status: '2 days · about 48 candles · about 480 B · the engine fetches about 24 candles of it, the rest is held.',
        alert: false,
        good: true,
      },
      { what: 'one day', ticker: BTC_TICKER, interval: '1d', start: '2022-07-01', end: '2022-07-01', status: '1 day · about 1 candle · about 10 B', alert: false, good: true },
    ];
    for (const c of cases) {
      const plan = planDownload({ ticker: c.ticker, interval: c.interval ?? '1h', start: c.start, end: c.end, today: TODAY, ranges });
      expect(plan.status, c.what).toBe(c.status);
      expect(plan.alert, c.what).toBe(c.alert);
      expect(plan.good, c.what).toBe(c.good);
    }
  });

  it('turns an interval the provider does not serve into the one it does', () => {
    const plan = planDownload({ ticker: DAILY_ONLY, interval: '1h', start: null, end: null, today: TODAY, ranges });
    expect(plan.fetchable).toEqual(['1d']);
    expect(plan.interval).toBe('1d');
    expect(plan.served).toBe('Served at 1d only.');
    expect(plan.lastPublished).toBe('2022-08-31');
    const late = planDownload({ ticker: SERVED_LATE, interval: '1h', start: null, end: null, today: TODAY, ranges });
    expect(late.served).toBe('Served from 2021-03-01.');
    expect(late.earliest).toBe('2021-03-01');
    const none = planDownload({ ticker: null, interval: '4h', start: null, end: null, today: TODAY, ranges });
    expect(none.fetchable).toHaveLength(16);
    expect(none.interval).toBe('4h');
    expect(none.served).toBeNull();
  });
});
