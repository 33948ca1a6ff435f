// The runs of one simulation as its page lists them: newest first, the selected one, the tag
// filter and the figures of each row.
import type { RunSummary } from '@/api/records';
import { formatCount, formatCountOf, formatPercentOrPlaceholder, PLACEHOLDER } from '@/lib/format';
import { rankRun, summariseActivity, summariseRun, summariseTrades } from '@/run/summary';

function startMs(run: RunSummary): number {
  const t = typeof run.started_at === 'string' ? Date.parse(run.started_at) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

// The run with the greatest start; on equal starts the one listed first.
export function latestRun<R extends RunSummary>(runs: readonly R[]): R | null {
  let best: R | null = null;
  for (const run of runs) if (best === null || startMs(run) > startMs(best)) best = run;
  return best;
}

// Newest first by start; equal starts keep the order the engine listed them in.
export function newestFirst<R extends RunSummary>(runs: readonly R[]): R[] {
  return runs
    .map((run, at) => ({ run, at }))
    .sort((a, b) => startMs(b.run) - startMs(a.run) || a.at - b.at)
    .map((e) => e.run);
}

// The user's pick while it is still listed, else the newest run, else none.
export function selectedRunId(sorted: readonly RunSummary[], picked: string | null): string | null {
  if (picked !== null && sorted.some((r) => r.id === picked)) return picked;
  return sorted[0]?.id ?? null;
}

export function distinctTags(runs: readonly RunSummary[]): string[] {
  const tags = new Set<string>();
  for (const run of runs) for (const tag of run.tags ?? []) tags.add(tag);
  return [...tags].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// Only tags still carried by some run stay selected; a run passes when it carries every one.
export function filterByTags<R extends RunSummary>(runs: readonly R[], selected: readonly string[]): { tags: string[]; runs: R[] } {
  const present = distinctTags(runs);
  const tags = selected.filter((t) => present.includes(t));
  return { tags, runs: runs.filter((r) => tags.every((t) => (r.tags ?? []).includes(t))) };
}

// "at {p}%" for a run that ended before its last step; null for a completed one.
export function outcomeShare(run: RunSummary): string | null {
  if (run.outcome?.type === 'completed') return null;
  const total = run.steps_total;
  if (typeof total !== 'number' || !(total > 0)) return null;
  const p = Math.min(100, Math.round(((run.steps_completed ?? 0) / total) * 100));
  return `at ${p}%`;
}

export function stepsText(run: RunSummary): string {
  const done = run.steps_completed ?? 0;
  return typeof run.steps_total === 'number' ? `${formatCountOf(done, run.steps_total)} steps` : `${formatCount(done)} steps`;
}

export function runDurationMs(run: RunSummary): number | null {
  if (typeof run.started_at !== 'string' || typeof run.finished_at !== 'string') return null;
  const d = Date.parse(run.finished_at) - Date.parse(run.started_at);
  return Number.isFinite(d) ? d : null;
}

export interface RowFigures {
  returnPercent: number | null;
  best: boolean;
  maxDrawdown: number | null;
  winRate: number | null;
  filled: number | null;
  submitted: number | null;
}

// The four figure columns of a run row (and of the selected run's card) as they read.
export interface RowFigureTexts {
  returnPercent: string;
  maxDrawdown: string;
  winRate: string;
  ordersFilled: string;
}

export function rowFigureTexts(figures: RowFigures): RowFigureTexts {
  return {
    returnPercent: formatPercentOrPlaceholder(figures.returnPercent, true),
    maxDrawdown: formatPercentOrPlaceholder(figures.maxDrawdown, false),
    winRate: formatPercentOrPlaceholder(figures.winRate, false, 1),
    ordersFilled: figures.filled !== null ? formatCountOf(figures.filled, figures.submitted) : PLACEHOLDER,
  };
}

const finiteOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The figures of a run row: a single account's totals, or for several accounts the best
// return and the deepest drawdown among them. Null for a run recorded before results existed.
export function runRowFigures(run: RunSummary, single: boolean): RowFigures | null {
  const results = run.results;
  if (!results) return null;
  const trades = summariseTrades(results);
  const activity = summariseActivity(results);
  const common = {
    winRate: trades?.winRate != null ? finiteOrNull(trades.winRate * 100) : null,
    filled: activity?.filled ?? null,
    submitted: activity?.submitted ?? null,
  };
  if (single) {
    const s = summariseRun(results);
    return { returnPercent: finiteOrNull(s?.returnPercent), best: false, maxDrawdown: finiteOrNull(s?.maxDrawdownPercent), ...common };
  }
  const ranking = rankRun(results, Object.keys(results.algorithms ?? {}));
  return {
    returnPercent: finiteOrNull(ranking.best?.result?.return_percent),
    best: ranking.best !== null,
    maxDrawdown: finiteOrNull(ranking.worstDrawdown?.result?.max_drawdown_percent),
    ...common,
  };
}
