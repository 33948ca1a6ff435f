// Which time resolutions a run can be drawn at, which one gives an overview of the whole run,
// and how the time axis is labelled at each.
import type { Runner } from '@/api/records';
import { INTERVALS, intervalMs, isInterval, type Interval } from '@/market/dataRules';

// From the coarsest of the instances' finest source intervals on; its first entry is the
// resolution the run recorded. Empty when an instance reads no source with a known interval.
export function availableResolutions(runner: Pick<Runner, 'data' | 'algorithms'>, instanceIds: readonly string[]): Interval[] {
  if (instanceIds.length === 0) return [];
  let coarsest = -1;
  for (const id of instanceIds) {
    const instance = runner.algorithms[id];
    if (!instance) return [];
    let finest = Infinity;
    for (const sourceId of instance.data_sources ?? []) {
      const interval = runner.data[sourceId]?.interval;
      if (typeof interval !== 'string' || !isInterval(interval)) continue;
      finest = Math.min(finest, INTERVALS.indexOf(interval));
    }
    if (!Number.isFinite(finest)) return [];
    coarsest = Math.max(coarsest, finest);
  }
  return INTERVALS.slice(coarsest);
}

function timeOf(text: unknown): number {
  return typeof text === 'string' ? Date.parse(text) : NaN;
}

// The first resolution that draws the instance's whole span in at most `pointLimit` points
// (else the coarsest); the span is that of its historical sources, else `fallbackSpan`.
export function overviewResolution(
  runner: Pick<Runner, 'data' | 'algorithms'>,
  instanceId: string,
  pointLimit: number,
  fallbackSpan: number | null | undefined,
): Interval | null {
  const candidates = availableResolutions(runner, [instanceId]);
  if (candidates.length === 0) return null;
  let start = Infinity;
  let end = -Infinity;
  for (const sourceId of runner.algorithms[instanceId]?.data_sources ?? []) {
    const source = runner.data[sourceId];
    if (!source || source.type !== 'historical') continue;
    start = Math.min(start, timeOf(source.start));
    end = Math.max(end, timeOf(source.end));
  }
  let span: number | null = null;
  if (Number.isFinite(end - start) && end - start > 0) span = end - start;
  else if (fallbackSpan !== null && fallbackSpan !== undefined && fallbackSpan > 0) span = fallbackSpan;
  if (span === null) return candidates[0];
  for (const candidate of candidates) {
    if (span / (intervalMs(candidate) ?? 1) <= pointLimit) return candidate;
  }
  return candidates[candidates.length - 1];
}

export interface AxisTimeFormat {
  year: string;
  month: string;
  day: string;
  hour: string;
  minute: string;
  second: string;
  millisecond: string;
  none: string;
}

// The time axis labels per level: clock times below a day, calendar days from a day on.
export function axisTimeFormat(resolution: string): AxisTimeFormat {
  const length = intervalMs(resolution) ?? 0;
  if (length < (intervalMs('1d') ?? 0)) {
    return {
      year: '{yyyy}',
      month: '{MMM}',
      day: '{MMM} {d}',
      hour: '{HH}:{mm}',
      minute: '{HH}:{mm}',
      second: '{HH}:{mm}:{ss}',
      millisecond: '{HH}:{mm}:{ss}',
      none: '{yyyy}-{MM}-{dd} {HH}:{mm}',
    };
  }
  return {
    year: '{yyyy}',
    month: '{MMM} {yyyy}',
    day: '{MMM} {d}',
    hour: '{MMM} {d}',
    minute: '{MMM} {d}',
    second: '{MMM} {d}',
    millisecond: '{MMM} {d}',
    none: '{yyyy}-{MM}-{dd}',
  };
}
