import type { Candle } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { CandlePager, type Dataset, type PageAnswer, type PageRequest } from './candlePager';
import { usePages } from './usePages';

const useCandlePages = (dataset: Dataset | null, fetchPage: (r: PageRequest) => Promise<PageAnswer>) => usePages(() => new CandlePager(), dataset, fetchPage);

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const ticker = { tickerId: 'btc', algorithmId: 'x', from: T0, to: T0 + 720 * HOUR };

// A fetcher whose answers the test gives, request by request.
function deferredFetcher() {
  const asked: { request: PageRequest; resolve: (a: PageAnswer) => void; reject: (e: unknown) => void }[] = [];
  const fetchPage = (request: PageRequest) =>
    new Promise<PageAnswer>((resolve, reject) => asked.push({ request, resolve, reject }));
  return { asked, fetchPage };
}

const rows = (from: number, count: number): Candle[] => Array.from({ length: count }, (_, i) => [from + i * HOUR, 1, 1, 1, 1, 1]);
const answerFor = (r: PageRequest, n: number): PageAnswer => ({ interval: r.interval, ticker_id: r.ticker, candles: rows(r.window.from, n) });

describe('candle pages', () => {
  it('waits for the page size, asks one page at a time and drops the page of a market left meanwhile', async () => {
    const { asked, fetchPage } = deferredFetcher();
    const dataset = (key: string, tickerId = 'btc'): Dataset => ({
      key, ticker: { ...ticker, tickerId }, algorithmId: 'x', resolution: '1h', pageSize: 120, anchor: null,
    });
    const { result, rerender } = renderHook(({ s }: { s: Dataset | null }) => useCandlePages(s, fetchPage), {
      initialProps: { s: null as Dataset | null },
    });
    expect(asked).toEqual([]);
    expect(result.current.loading).toBe(false);

    rerender({ s: dataset('k1') });
    expect(asked.length).toBe(1);
    expect(result.current.loading).toBe(true);
    // Re-rendering with an equal dataset asks nothing more.
    rerender({ s: dataset('k1') });
    expect(asked.length).toBe(1);
    await act(async () => asked[0].resolve(answerFor(asked[0].request, 120)));
    expect(result.current.candles.length).toBe(120);
    expect(result.current.loading).toBe(false);
    expect(result.current.hasMore('forward')).toBe(true);

    act(() => result.current.loadMore('forward'));
    act(() => result.current.loadMore('forward'));
    expect(asked.length).toBe(2); // one page in flight
    expect(result.current.paging).toBe(true);

    // Another market while the page is in flight: its answer is dropped.
    rerender({ s: dataset('k2', 'eth') });
    expect(asked.length).toBe(3);
    await act(async () => asked[1].resolve(answerFor(asked[1].request, 120)));
    expect(result.current.candles.length).toBe(120);
    expect(result.current.key).toBe('k2');
    await act(async () => asked[2].reject({ status: 500 }));
    expect(result.current.error).toEqual({ status: 500 });
    expect(result.current.loading).toBe(false);
  });
});
