import type { DataWindow } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { parseLiveStep } from '@/live/payloads';
import type { LiveStep } from '@/store/simulationSlices';
import type { LiveMarket } from './stream';
import { useLiveCandles } from './useLiveCandles';

const MIN = 60_000;
const T = (hhmmss: string) => Date.parse(`2025-03-04T${hhmmss}Z`);
const btc: LiveMarket = { tickerId: 'btc', algorithmId: 'a1', interval: '1m' };
const eth: LiveMarket = { tickerId: 'eth', algorithmId: 'a1', interval: '1m' };

function deferred() {
  const asked: { market: LiveMarket; resolve: (a: DataWindow) => void; reject: (e: unknown) => void }[] = [];
  const fetchData = (market: LiveMarket) => new Promise<DataWindow>((resolve, reject) => asked.push({ market, resolve, reject }));
  return { asked, fetchData };
}

const stepAt = (timestamp: number, ticker: string, close: number): LiveStep =>
  parseLiveStep({ kind: 'step', run_id: 'run-1', timestamp, candles: { [ticker]: { open: 100, high: close + 1, low: 99, close, volume: 2 } }, algorithms: {} })!;

describe('the live candle stream of one market', () => {
  it('loads the recent window, updates the open candle in place, rolls over, and ignores other markets', async () => {
    const { asked, fetchData } = deferred();
    const { result, rerender } = renderHook(({ market, step }: { market: LiveMarket | null; step?: LiveStep }) => useLiveCandles('run-1', market, step, fetchData), {
      initialProps: { market: btc as LiveMarket | null, step: undefined as LiveStep | undefined },
    });
    expect(asked).toHaveLength(1);
    expect(result.current.loading).toBe(true);
    expect(result.current.key).toBe('run-1:1m:btc:a1');

    // A step before the window arrived is not merged (the window holds it).
    rerender({ market: btc, step: stepAt(T('12:02:30'), 'btc', 50) });
    expect(result.current.candles).toEqual([]);

    await act(async () => asked[0].resolve({ ticker_id: 'btc', candles: [[T('12:02:00'), 1, 1, 1, 1, 1], [T('12:03:00'), 100, 101, 99, 100, 1]] }));
    expect(result.current.loading).toBe(false);
    expect(result.current.candles).toHaveLength(2);

    rerender({ market: btc, step: stepAt(T('12:03:27'), 'btc', 104) });
    expect(result.current.candles).toHaveLength(2);
    expect(result.current.candles[1]).toEqual([T('12:03:00'), 100, 105, 99, 104, 3]);

    // The same step object again changes nothing; a step of another ticker neither.
    rerender({ market: btc, step: stepAt(T('12:03:40'), 'eth', 7) });
    expect(result.current.candles[1][4]).toBe(104);

    rerender({ market: btc, step: stepAt(T('12:04:01'), 'btc', 106) });
    expect(result.current.candles.map((c) => c[0])).toEqual([T('12:02:00'), T('12:03:00'), T('12:04:00')]);

    // Another market: the old answer would be dropped, the new one asked fresh.
    rerender({ market: eth, step: undefined });
    expect(asked).toHaveLength(2);
    expect(result.current.candles).toEqual([]);
    await act(async () => asked[1].resolve({ ticker_id: 'btc', candles: [[T('12:00:00'), 1, 1, 1, 1, 1]] }));
    expect(result.current.candles).toEqual([]);
    expect(result.current.loading).toBe(true);
  });

  it('keeps the failure of the load and reads nothing without a market', async () => {
    const { asked, fetchData } = deferred();
    const { result, rerender } = renderHook(({ market }: { market: LiveMarket | null }) => useLiveCandles('run-1', market, undefined, fetchData), {
      initialProps: { market: btc as LiveMarket | null },
    });
    await act(async () => asked[0].reject({ status: 404, data: { message: 'Live data not found' } }));
    expect(result.current.error).toEqual({ status: 404, data: { message: 'Live data not found' } });
    rerender({ market: null });
    expect(result.current).toEqual({ key: null, candles: [], loading: false, error: null });
    expect(asked).toHaveLength(1);
  });

  it('keeps only the last 500 candles as steps roll over', async () => {
    const { asked, fetchData } = deferred();
    const { result, rerender } = renderHook(({ step }: { step?: LiveStep }) => useLiveCandles('run-1', btc, step, fetchData), {
      initialProps: { step: undefined as LiveStep | undefined },
    });
    const full = Array.from({ length: 500 }, (_, i) => [i * MIN, 1, 1, 1, 1, 1] as [number, number, number, number, number, number]);
    await act(async () => asked[0].resolve({ ticker_id: 'btc', candles: full }));
    rerender({ step: stepAt(500 * MIN + 5_000, 'btc', 3) });
    expect(result.current.candles).toHaveLength(500);
    expect(result.current.candles[0][0]).toBe(MIN);
    expect(result.current.candles[499][0]).toBe(500 * MIN);
  });
});
