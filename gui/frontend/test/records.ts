// Records as the engine answers them, for the page tests to vary.
import type { AssetRecord, PerformancePage, Runner, RunSummary, TickerRecord } from '@/api/records';

// A runner as the engine lists it: a simulation, ready, never run, reading no data and running
// no algorithm, with whatever `fields` say otherwise.
export function runnerRecord(fields: Partial<Runner> = {}): Runner {
  return {
    id: 'r1',
    type: 'simulation',
    name: 'Simulation',
    status: 'ready',
    created_at: '2025-01-01T00:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: { type: 'simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0.001, taker_fee: 0.001, margin: null },
    data: {},
    algorithms: {},
    ...fields,
  };
}

// A broker configuration as the engine writes it: one account, valued in `usdt`, spot.
export function configRecord(fields: Partial<Runner['config']> = {}): Runner['config'] {
  return { type: 'simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0.001, taker_fee: 0.001, margin: null, ...fields };
}

// A run summary as the run routes answer it: a completed run of `runner` without results.
export function runRecord(fields: Partial<RunSummary> = {}): RunSummary {
  return {
    id: 'run-1',
    runner: runnerRecord(),
    outcome: { type: 'completed' },
    started_at: '2025-01-02T00:00:00Z',
    finished_at: '2025-01-02T00:01:00Z',
    steps_completed: 10,
    steps_total: 10,
    label: null,
    tags: [],
    results: null,
    ...fields,
  };
}

// A page of a performance series as the history routes answer it: no points unless given.
export function pageRecord(fields: Partial<PerformancePage> = {}): PerformancePage {
  return { resolution: '1h', algorithm_id: 'a', type: 'percent', points: [], next_cursor: null, prev_cursor: null, ...fields };
}

// A ticker of the catalogue: a Binance pair of `base` and `quote` unless `fields` say otherwise.
export function tickerRecord(fields: Partial<TickerRecord> & Pick<TickerRecord, 'id' | 'symbol'>): TickerRecord {
  return { base: 'btc', quote: 'usdt', market: 'binance', broker: 'binance', provider: 'binance', ...fields };
}

// An asset of the catalogue, named by its symbol unless `fields` say otherwise.
export function assetRecord(fields: Partial<AssetRecord> & Pick<AssetRecord, 'id' | 'symbol'>): AssetRecord {
  return { name: fields.symbol, type: 'crypto', ...fields };
}

// The engine's answer to an action that went through.
export function successRecord(message: string, details: unknown = null) {
  return { result: 'Success', message, details, timestamp: '2025-01-01T00:00:00.000Z' };
}
