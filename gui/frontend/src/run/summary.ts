// The summary figures of a run's results: net worth, activity, fees, trades and margin summed
// over the run's algorithm instances, and the ranking of instances by return.

import type { ActivityResult, AlgorithmResult, Balance, MarginResult, NetWorthResult, RunResults, TradesResult } from '@/api/records';

type Maybe<T> = T | null | undefined;

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function instances(results: Maybe<RunResults>): AlgorithmResult[] {
  return results?.algorithms ? Object.values(results.algorithms) : [];
}

// A figure the engine wrote as null (not finite) counts as not a number.
const value = (v: number | null | undefined): number => (typeof v === 'number' ? v : NaN);

export function balanceTotal(balance: Maybe<Balance>): number {
  if (!balance) return NaN;
  return value(balance.free_collateral) + value(balance.frozen_collateral);
}

export interface RunSummaryFigures {
  starting: number;
  ending: number;
  returnAbsolute: number;
  returnPercent: number | null;
  maxDrawdownPercent: number;
  valued: number;
  algorithms: number;
}

export function summariseRun(results: Maybe<RunResults>): RunSummaryFigures | null {
  const all = instances(results);
  const valued = all.map((a) => a.net_worth).filter((n): n is NetWorthResult => !!n);
  if (valued.length === 0) return null;
  const starting = valued.reduce((s, n) => s + balanceTotal(n.starting), 0);
  const ending = valued.reduce((s, n) => s + balanceTotal(n.ending), 0);
  return {
    starting,
    ending,
    returnAbsolute: valued.reduce((s, n) => s + value(n.return_absolute), 0),
    returnPercent: starting === 0 ? null : ((ending - starting) / starting) * 100,
    maxDrawdownPercent: valued.reduce((m, n) => Math.max(m, finite(n.max_drawdown_percent) ? n.max_drawdown_percent : 0), 0),
    valued: valued.length,
    algorithms: all.length,
  };
}

export function summariseActivity(results: Maybe<RunResults>): { submitted: number; filled: number } | null {
  if (!results) return null;
  const count = (v: unknown) => (finite(v) ? v : 0);
  let submitted = 0;
  let filled = 0;
  for (const a of instances(results)) {
    submitted += count(a.activity?.orders_submitted);
    filled += count(a.activity?.orders_filled);
  }
  return { submitted, filled };
}

// Per-asset sums in first-seen order, finite values only, without zero totals.
function sumPerAsset(maps: readonly Maybe<Record<string, number | null>>[]): { asset: string; amount: number }[] {
  const totals = new Map<string, number>();
  for (const map of maps) {
    for (const [asset, amount] of Object.entries(map ?? {})) {
      if (!finite(amount)) continue;
      totals.set(asset, (totals.get(asset) ?? 0) + amount);
    }
  }
  return [...totals.entries()].filter(([, amount]) => amount !== 0).map(([asset, amount]) => ({ asset, amount }));
}

export function summariseFees(results: Maybe<RunResults>): { asset: string; amount: number }[] | null {
  if (!results) return null;
  return sumPerAsset(instances(results).map((a) => a.fees_paid));
}

export interface TradesSummary {
  roundTrips: number;
  scored: number;
  wins: number;
  realizedPnl: number;
  winRate: number | null;
  best: number | null;
  worst: number | null;
  averageHoldingSteps: number | null;
  reported: number;
  algorithms: number;
}

export function summariseTrades(results: Maybe<RunResults>): TradesSummary | null {
  const all = instances(results);
  const reported = all.map((a) => a.trades).filter((t): t is TradesResult => !!t);
  if (reported.length === 0) return null;
  const sum = (f: (t: TradesResult) => number) => reported.reduce((s, t) => s + f(t), 0);
  const roundTrips = sum((t) => t.round_trips);
  const scored = sum((t) => t.scored);
  const wins = sum((t) => t.wins);
  const bests = reported.map((t) => t.best).filter(finite);
  const worsts = reported.map((t) => t.worst).filter(finite);
  const held = sum((t) => (finite(t.average_holding_steps) ? t.average_holding_steps * t.round_trips : 0));
  return {
    roundTrips,
    scored,
    wins,
    realizedPnl: sum((t) => value(t.realized_pnl)),
    winRate: scored === 0 ? null : wins / scored,
    best: bests.length > 0 ? Math.max(...bests) : null,
    worst: worsts.length > 0 ? Math.min(...worsts) : null,
    averageHoldingSteps: roundTrips === 0 ? null : held / roundTrips,
    reported: reported.length,
    algorithms: all.length,
  };
}

export interface MarginSummary {
  accounts: number;
  algorithms: number;
  peakLeverage: number;
  lowestMarginLevel: number | null;
  marginCalls: number;
  liquidations: number;
  bankruptcies: number;
  interestPaid: { asset: string; amount: number }[];
}

export function summariseMargin(results: Maybe<RunResults>): MarginSummary | null {
  const all = instances(results);
  const margins = all.map((a) => a.margin).filter((m): m is MarginResult => !!m);
  if (margins.length === 0) return null;
  const levels = margins.map((m) => m.lowest_margin_level).filter(finite);
  return {
    accounts: margins.length,
    algorithms: all.length,
    peakLeverage: margins.reduce((p, m) => Math.max(p, finite(m.peak_leverage) ? m.peak_leverage : 1), 1),
    lowestMarginLevel: levels.length > 0 ? Math.min(...levels) : null,
    marginCalls: margins.reduce((s, m) => s + m.margin_calls, 0),
    liquidations: margins.reduce((s, m) => s + m.liquidations, 0),
    bankruptcies: margins.filter((m) => m.bankruptcy !== null && m.bankruptcy !== undefined).length,
    interestPaid: sumPerAsset(margins.map((m) => m.interest_paid)),
  };
}

export interface RankedRow {
  id: string;
  result: NetWorthResult | null;
  activity: ActivityResult | null;
  trades: TradesResult | null;
  rank: number | null;
}

export interface RunRanking {
  rows: RankedRow[];
  best: RankedRow | null;
  worst: RankedRow | null;
  worstDrawdown: RankedRow | null;
}

// The instances by return, highest first (ties keep the given order), numbered from 1; those
// without a finite return follow unranked.
export function rankRun(results: Maybe<RunResults>, instanceIds: readonly string[]): RunRanking {
  const base: RankedRow[] = instanceIds.map((id) => {
    const a = results?.algorithms?.[id];
    return { id, result: a?.net_worth ?? null, activity: a?.activity ?? null, trades: a?.trades ?? null, rank: null };
  });
  const ranked = base
    .filter((r) => finite(r.result?.return_percent))
    .sort((a, b) => (b.result!.return_percent as number) - (a.result!.return_percent as number))
    .map((r, i) => ({ ...r, rank: i + 1 }));
  const unranked = base.filter((r) => !finite(r.result?.return_percent));
  const rows = [...ranked, ...unranked];
  // The deepest drawdown among the rows with a result, the first in the given order on a tie.
  const drawdown = (r: RankedRow) => (finite(r.result?.max_drawdown_percent) ? (r.result!.max_drawdown_percent as number) : 0);
  let worstDrawdown: RankedRow | null = null;
  for (const { id } of base) {
    const row = rows.find((r) => r.id === id)!;
    if (!row.result) continue;
    if (!worstDrawdown || drawdown(row) > drawdown(worstDrawdown)) worstDrawdown = row;
  }
  return {
    rows,
    best: ranked[0] ?? null,
    worst: ranked[ranked.length - 1] ?? null,
    worstDrawdown,
  };
}
