// The overview pages' rules over runner records: kinds, filtering, ordering, which operation a
// status allows, a run's combined return, and the create requests of copies and conversions.
import type { DataSourceDescription, LiveVenue, Runner, RunnerDescription, RunnerKindType, RunnerStatus, RunSummary, TickerRecord } from '@/api/records';
import { balanceTotal } from '@/run/summary';
import { formatCalendarDay, formatCounted } from '@/lib/format';
import type { DateFilter, SimulationFilterState, SimulationSortState } from '@/store/simulationSlices';
import { isStreamableFrom, liveVenueLabel, DEFAULT_LIVE_VENUE } from '@/market/dataRules';
import { newDraftId, type IdSource } from '@/setup/draft';

export type OverviewKind = 'simulation' | 'live';

// ---- kinds -------------------------------------------------------------------------------

export const isLiveSimulation = (r: Pick<Runner, 'type'>) => r.type === 'paper';
export const isSweepSimulation = (r: Pick<Runner, 'sweep'>) => r.sweep === true;
export const isMultiSimulation = (r: Pick<Runner, 'config'>) => r.config.type !== 'simulated';
export const isSingleSimulation = (r: Pick<Runner, 'config'>) => !isMultiSimulation(r);
export const runnerUpdateTag = (type: string): 'simulation' | 'paper' => (type === 'paper' ? 'paper' : 'simulation');
export const comparedNoun = (r: Pick<Runner, 'sweep'>) => (isSweepSimulation(r) ? 'instrument' : 'algorithm');
export const ComparedNoun = (r: Pick<Runner, 'sweep'>) => (isSweepSimulation(r) ? 'Instrument' : 'Algorithm');

export function simulationTypeLabel(r: Pick<Runner, 'type' | 'sweep' | 'config'>): string {
  const several = isMultiSimulation(r);
  if (r.type === 'simulation') return r.sweep ? 'Instrument sweep' : several ? 'Comparison' : 'Single account';
  if (r.type === 'paper') return r.sweep ? 'Live instrument sweep' : several ? 'Live comparison' : 'Live simulation';
  return String(r.type);
}

// ---- filtering and ordering --------------------------------------------------------------

export const isDateFilterActive = (d: DateFilter) => d.mode !== 'any' && (d.from !== null || d.to !== null);

export function satisfiesDate(timestamp: string | null, condition: DateFilter): boolean {
  if (!isDateFilterActive(condition)) return true;
  const day = formatCalendarDay(timestamp);
  if (day === null) return false;
  const { mode, from, to } = condition;
  switch (mode) {
    case 'on':
      return from === null || day === from;
    case 'before':
      return from === null || day < from;
    case 'after':
      return from === null || day > from;
    case 'between':
      return (from === null || from <= day) && (to === null || day <= to);
    default:
      return true;
  }
}

export function filterSimulations<R extends Runner>(runners: readonly R[], f: SimulationFilterState): R[] {
  const q = f.name.trim().toLowerCase();
  return runners.filter(
    (r) =>
      (q === '' || r.name.toLowerCase().includes(q)) &&
      satisfiesDate(r.created_at ?? null, f.createdAt) &&
      satisfiesDate(r.last_run_at ?? null, f.lastRun) &&
      (f.execution === 'all' || (f.execution === 'executed') === (r.last_run_at != null)) &&
      (f.statuses.length === 0 || f.statuses.includes(r.status)) &&
      (f.favorites.length === 0 || f.favorites.includes(r.is_favorite ? 'favorite' : 'not_favorite')),
  );
}

const STATUS_RANK: Record<string, number> = { running: 0, paused: 1, ready: 2, stopped: 3, error: 4 };
const collator = new Intl.Collator(undefined, { sensitivity: 'base' });

function lastRunMs(r: Runner): number | null {
  if (r.last_run_at == null) return null;
  const ms = Date.parse(r.last_run_at);
  return Number.isNaN(ms) ? null : ms;
}

// The listing's order: bookmarked first, then the chosen field; a stable sort, so runners that
// compare equal keep the engine's order.
export function orderSimulations<R extends Runner>(runners: readonly R[], sort: SimulationSortState): R[] {
  const sign = sort.order === 'desc' ? -1 : 1;
  const compare = (a: R, b: R): number => {
    if (a.is_favorite !== b.is_favorite) return a.is_favorite ? -1 : 1;
    if (sort.field === 'last_run') {
      const x = lastRunMs(a);
      const y = lastRunMs(b);
      if (x === null && y === null) return 0;
      if (x === null) return 1;
      if (y === null) return -1;
      return sign * (x - y);
    }
    if (sort.field === 'status') return sign * ((STATUS_RANK[a.status] ?? 5) - (STATUS_RANK[b.status] ?? 5));
    return sign * collator.compare(a.name, b.name);
  };
  return runners.map((r, i) => [r, i] as const).sort(([a, i], [b, j]) => compare(a, b) || i - j).map(([r]) => r);
}

// ---- operations --------------------------------------------------------------------------

export const OPERATIONS = ['start', 'stop', 'pause', 'resume', 'reset'] as const;
export type OperationName = (typeof OPERATIONS)[number];
const AVAILABLE: Record<RunnerStatus, readonly OperationName[]> = {
  ready: ['start', 'reset'],
  running: ['pause', 'stop'],
  paused: ['resume', 'stop', 'reset'],
  stopped: ['start', 'reset'],
  error: ['reset'],
};

export const isOperationSupported = (op: string): op is OperationName => (OPERATIONS as readonly string[]).includes(op);
export const isOperationAvailable = (status: string, op: string) =>
  (AVAILABLE[status as RunnerStatus] ?? []).includes(op as OperationName);
export const isRunnable = (r: Pick<Runner, 'status'>) => isOperationAvailable(r.status, 'start');
export const isPausable = (r: Pick<Runner, 'status'>) => isOperationAvailable(r.status, 'pause');
export const isResumable = (r: Pick<Runner, 'status'>) => isOperationAvailable(r.status, 'resume');
export const isStoppable = (r: Pick<Runner, 'status'>) => isOperationAvailable(r.status, 'stop');
export const isDestructiveWhilePaused = (status: string, op: string) => status === 'paused' && (op === 'stop' || op === 'reset');
export const canRestoreRun = (status: string) => status !== 'running' && status !== 'paused';
export const isDeletable = (r: Pick<Runner, 'status'>) => canRestoreRun(r.status);

// ---- a run's combined return -------------------------------------------------------------

// (ending − starting) / starting × 100 over every valued algorithm, or null when the run has
// no return (no results, nothing valued, a zero start, or a figure missing).
export function runReturnPercent(run: Pick<RunSummary, 'results'>): number | null {
  const valued = Object.values(run.results?.algorithms ?? {}).flatMap((a) => (a.net_worth ? [a.net_worth] : []));
  if (valued.length === 0) return null;
  const starting = valued.reduce((acc, n) => acc + balanceTotal(n.starting), 0);
  const ending = valued.reduce((acc, n) => acc + balanceTotal(n.ending), 0);
  if (starting === 0) return null;
  const percent = ((ending - starting) / starting) * 100;
  return Number.isFinite(percent) ? percent : null;
}

export interface RunFigures {
  count: number;
  single: number | null;
  best: number | null;
  worst: number | null;
}
export function runFigures(runs: readonly Pick<RunSummary, 'results'>[]): RunFigures {
  const returns = runs.map(runReturnPercent).filter((r): r is number => r !== null);
  if (returns.length === 1) return { count: runs.length, single: returns[0], best: null, worst: null };
  return {
    count: runs.length,
    single: null,
    best: returns.length ? Math.max(...returns) : null,
    worst: returns.length ? Math.min(...returns) : null,
  };
}

// ---- copies and conversions --------------------------------------------------------------

function kindType(runner: Runner, mode: 'simulation' | 'paper'): RunnerKindType {
  if (isSweepSimulation(runner)) return mode === 'paper' ? 'sweep_paper' : 'sweep_simulation';
  if (isMultiSimulation(runner)) return mode === 'paper' ? 'multi_paper' : 'multi_simulation';
  return mode;
}

export function duplicateRequest(runner: Runner, newId: IdSource = newDraftId): RunnerDescription {
  const renamed = new Map<string, string>();
  const data: Record<string, DataSourceDescription> = {};
  for (const [oldId, description] of Object.entries(runner.data ?? {})) {
    const id = newId();
    renamed.set(oldId, id);
    data[id] = description;
  }
  const algorithms = Object.values(runner.algorithms ?? {}).map((a) => {
    const out: RunnerDescription['algorithms'][number] = {
      id: a.id,
      data_sources: (a.data_sources ?? []).map((s) => renamed.get(s)).filter((s): s is string => s !== undefined),
    };
    if (a.label != null) out.label = a.label;
    if (a.parameters != null) out.parameters = a.parameters;
    return out;
  });
  const config = runner.config;
  const request: RunnerDescription = {
    type: kindType(runner, isLiveSimulation(runner) ? 'paper' : 'simulation'),
    name: `${runner.name} (copy)`,
    primary_quote_asset: config.primary_quote_asset ?? null,
    initial_balances: Object.entries(config.initial_holdings ?? {}).map(([asset, amount]) => ({ asset, amount })),
    maker_fee: config.maker_fee ?? 0,
    taker_fee: config.taker_fee ?? 0,
    data,
    algorithms,
  };
  if (config.margin != null) request.margin = { ...config.margin, interest_rates: config.margin.interest_rates ?? {} };
  return request;
}

export type ConversionPlan = { runner: Runner; request: RunnerDescription } | { runner: Runner; skipped: string };

export function planMoveToLive(
  runners: readonly Runner[],
  tickers: readonly TickerRecord[],
  venues: readonly LiveVenue[],
  newId: IdSource = newDraftId,
): ConversionPlan[] {
  const label = liveVenueLabel(DEFAULT_LIVE_VENUE, venues);
  const byId = new Map(tickers.map((t) => [t.id, t]));
  return runners.map((runner) => {
    if (isLiveSimulation(runner)) return { runner, skipped: 'It is already a live simulation.' };
    const problems: string[] = [];
    for (const source of Object.values(runner.data ?? {})) {
      const ticker = byId.get(String(source.ticker));
      if (!ticker) problems.push('an unknown pair');
      else if (!isStreamableFrom(ticker, DEFAULT_LIVE_VENUE, venues)) problems.push(`${ticker.symbol} (${ticker.market})`);
    }
    if (problems.length > 0) return { runner, skipped: `${label} has no live feed for ${problems.join(', ')}.` };
    const copy = duplicateRequest(runner, newId);
    const data: Record<string, DataSourceDescription> = {};
    for (const [id, d] of Object.entries(copy.data)) {
      data[id] = { type: 'live', ticker: d.ticker, interval: d.interval, venue: DEFAULT_LIVE_VENUE };
    }
    return { runner, request: { ...copy, type: kindType(runner, 'paper'), name: runner.name, data } };
  });
}

export function planMakeSimulation(
  runners: readonly Runner[],
  range: { start: string; end: string },
  newId: IdSource = newDraftId,
): ConversionPlan[] {
  return runners.map((runner) => {
    if (!isLiveSimulation(runner)) return { runner, skipped: 'It is already a simulation.' };
    const copy = duplicateRequest(runner, newId);
    const data: Record<string, DataSourceDescription> = {};
    for (const [id, d] of Object.entries(copy.data)) {
      data[id] = { type: 'historical', start: range.start, end: range.end, interval: d.interval, ticker: d.ticker };
    }
    return { runner, request: { ...copy, type: kindType(runner, 'simulation'), name: runner.name, data } };
  });
}

// "1 simulation" / "3 simulations".
export function countNoun(n: number, noun: string): string {
  return formatCounted(n, noun);
}
