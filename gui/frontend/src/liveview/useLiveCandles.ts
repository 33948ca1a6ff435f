// The candles of the market the live page charts: the engine's recent window once per market,
// then every step's candle of that market folded into its bucket (or a new one) while that
// window is the current one. Answers and steps of a market left meanwhile are ignored.
import type { Candle, DataWindow } from '@/api/records';
import { useEffect, useRef, useState } from 'react';
import type { LiveStep } from '@/store/simulationSlices';
import { intervalMs } from '@/market/dataRules';
import { foldStepCandle, LIVE_CANDLE_LIMIT, stepCandleFor, type LiveMarket } from './stream';

export type LiveDataFetcher = (market: LiveMarket, limit: number) => Promise<DataWindow>;

export interface LiveCandles {
  key: string | null;
  candles: Candle[];
  loading: boolean;
  error: unknown;
}

export function liveCandleKey(runId: string, market: LiveMarket | null): string | null {
  return market === null ? null : `${runId}:${market.interval}:${market.tickerId}:${market.algorithmId}`;
}

export function useLiveCandles(runId: string, market: LiveMarket | null, step: LiveStep | undefined, fetchData: LiveDataFetcher): LiveCandles {
  const key = liveCandleKey(runId, market);
  const [state, setState] = useState<{ key: string | null; loaded: string | null; candles: Candle[]; loading: boolean; error: unknown }>({
    key: null,
    loaded: null,
    candles: [],
    loading: false,
    error: null,
  });
  const fetchRef = useRef(fetchData);
  fetchRef.current = fetchData;
  const marketRef = useRef(market);
  marketRef.current = market;

  useEffect(() => {
    const m = marketRef.current;
    if (key === null || m === null) {
      setState({ key: null, loaded: null, candles: [], loading: false, error: null });
      return;
    }
    let current = true;
    setState({ key, loaded: null, candles: [], loading: true, error: null });
    fetchRef.current(m, LIVE_CANDLE_LIMIT).then(
      (answer) => {
        if (!current || answer.ticker_id !== m.tickerId) return;
        const rows = Array.isArray(answer.candles) ? answer.candles : [];
        setState((s) => (s.key === key ? { ...s, loaded: key, candles: rows.slice(-LIVE_CANDLE_LIMIT), loading: false } : s));
      },
      (error: unknown) => {
        if (!current) return;
        setState((s) => (s.key === key ? { ...s, loading: false, error } : s));
      },
    );
    return () => {
      current = false;
    };
  }, [key]);

  // Each step object is taken once, and only into the window of the current market.
  const handled = useRef<LiveStep | undefined>(undefined);
  useEffect(() => {
    if (step === undefined || handled.current === step) return;
    handled.current = step;
    const m = marketRef.current;
    if (m === null) return;
    const candle = stepCandleFor(step, m.tickerId, intervalMs(m.interval) ?? 0);
    if (candle === null) return;
    setState((s) => (s.key === key && s.loaded === key ? { ...s, candles: foldStepCandle(s.candles, candle, LIVE_CANDLE_LIMIT) } : s));
  }, [step, key]);

  const own = state.key === key;
  return {
    key,
    candles: own && state.loaded === key ? state.candles : [],
    loading: key !== null && (!own || state.loaded !== key || state.loading),
    error: own ? state.error : null,
  };
}
