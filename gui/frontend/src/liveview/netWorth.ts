// The live page's net worth: the history the engine recorded so far, read once per run and
// resolution for every instance together, then grown by the account of every step. Accounts of
// a multi-account run are combined into one point per time.
import type { PerformancePage } from '@/api/records';
import { useEffect, useRef, useState } from 'react';
import { pagePoints } from '@/run/performance';
import type { LiveAccount, LiveStep } from '@/store/simulationSlices';
import { insertByTime, LIVE_POINT_LIMIT, combineAccounts, stepAccountPoint, type AccountPoint } from './stream';

// The query of one instance's history: every value type the page shows, newest first from the end.
export function livePerformanceQuery(algorithm: string, resolution: string, margin: boolean) {
  return {
    algorithm,
    resolution,
    type: margin ? 'percent,asset,liabilities,margin_level' : 'both',
    direction: 'backward',
    limit: LIVE_POINT_LIMIT,
  };
}

// One instance's account points: a point for each time with a finite asset value, its percent
// at that time (or null) and, with margin, what it owes and its level.
export function instanceAccountPoints(page: PerformancePage, margin: boolean): AccountPoint[] {
  const percent = new Map(pagePoints(page, 'percent').map(([t, v]) => [t, v]));
  const liabilities = margin ? new Map(pagePoints(page, 'liabilities').map(([t, v]) => [t, v])) : null;
  const levels = margin ? new Map(pagePoints(page, 'margin_level').map(([t, v]) => [t, v])) : null;
  const out: AccountPoint[] = [];
  for (const [at, asset] of pagePoints(page, 'asset')) {
    if (asset === null || !Number.isFinite(asset)) continue;
    const point: AccountPoint = { at, free: asset, frozen: 0, total: asset, percent: percent.get(at) ?? null };
    if (liabilities && levels) {
      const owed = liabilities.get(at);
      if (owed !== undefined && owed !== null) point.liabilities = owed;
      point.margin_level = levels.get(at) ?? null;
    }
    out.push(point);
  }
  return out;
}

// The history of the run: the first instance's points alone for one account, else, at each time
// of the first instance's points (ascending) where every instance has a point, their combination.
export function historyPoints(pages: readonly PerformancePage[], singleBroker: boolean, margin: boolean): AccountPoint[] {
  if (pages.length === 0) return [];
  const per = (singleBroker ? pages.slice(0, 1) : pages).map((p) => instanceAccountPoints(p, margin));
  const byTime = per.map((points) => new Map(points.map((p) => [p.at, p])));
  const times = [...new Set(per[0].map((p) => p.at))].sort((a, b) => a - b);
  const out: AccountPoint[] = [];
  for (const at of times) {
    const accounts: LiveAccount[] = [];
    for (const m of byTime) {
      const p = m.get(at);
      if (!p) break;
      accounts.push(p);
    }
    if (accounts.length !== byTime.length) continue;
    const combined = combineAccounts(accounts, singleBroker);
    if (combined) out.push({ ...combined, at });
  }
  return out.slice(-LIVE_POINT_LIMIT);
}

export type LivePerformanceFetcher = (algorithm: string, resolution: string, margin: boolean) => Promise<PerformancePage>;

export interface LiveNetWorth {
  points: AccountPoint[];
  now: AccountPoint | null;
  loading: boolean;
  error: unknown;
}

// The history of the run (for every instance at once, fresh when the run, resolution or
// instances change) and the account of the latest step, which joins the history once the
// history of the current key has been read (or failed: the history then starts from now).
export function useLiveNetWorth(
  runId: string,
  instances: readonly string[],
  resolution: string | null,
  singleBroker: boolean,
  margin: boolean,
  step: LiveStep | undefined,
  fetchPage: LivePerformanceFetcher,
): LiveNetWorth {
  const key = resolution === null ? null : `${runId}:${resolution}:${singleBroker}:${margin}:${instances.join(',')}`;
  const [state, setState] = useState<{ key: string | null; settled: boolean; points: AccountPoint[]; error: unknown }>({
    key: null,
    settled: false,
    points: [],
    error: null,
  });
  const [now, setNow] = useState<{ key: string | null; point: AccountPoint | null }>({ key: null, point: null });
  const fetchRef = useRef(fetchPage);
  fetchRef.current = fetchPage;
  const inputs = useRef({ instances, resolution, singleBroker, margin });
  inputs.current = { instances, resolution, singleBroker, margin };
  const nowRef = useRef<AccountPoint | null>(null);

  useEffect(() => {
    nowRef.current = null;
    setState({ key, settled: false, points: [], error: null });
    const { instances: ids, resolution: res, singleBroker: single, margin: withMargin } = inputs.current;
    if (key === null || res === null) return;
    let current = true;
    Promise.all(ids.map((id) => fetchRef.current(id, res, withMargin))).then(
      (pages) => {
        if (!current) return;
        const asked = pages.filter((p, k) => p?.algorithm_id === ids[k] && p?.resolution === res);
        const points = asked.length === pages.length ? historyPoints(pages, single, withMargin) : [];
        setState((s) => (s.key === key ? { key, settled: true, points: mergeNow(points, nowRef.current), error: null } : s));
      },
      (error: unknown) => {
        if (!current) return;
        setState((s) => (s.key === key ? { key, settled: true, points: mergeNow([], nowRef.current), error } : s));
      },
    );
    return () => {
      current = false;
    };
  }, [key]);

  // Each step object is taken once: it is the account of now, and a point of the history.
  const handled = useRef<LiveStep | undefined>(undefined);
  useEffect(() => {
    if (step === undefined || handled.current === step) return;
    handled.current = step;
    const { resolution: res, singleBroker: single } = inputs.current;
    const point = stepAccountPoint(step, single, res);
    if (point === null) return;
    nowRef.current = point;
    setNow({ key, point });
    setState((s) => (s.key === key && s.settled ? { ...s, points: insertByTime(s.points, point, (p) => p.at, LIVE_POINT_LIMIT) } : s));
  }, [step, key]);

  const own = state.key === key;
  return {
    points: own ? state.points : [],
    now: now.key === key ? now.point : null,
    loading: key !== null && (!own || !state.settled),
    error: own ? state.error : null,
  };
}

// A step that arrived while the history was read goes into it when it is newer than its end.
function mergeNow(points: AccountPoint[], now: AccountPoint | null): AccountPoint[] {
  if (now === null) return points;
  const last = points[points.length - 1];
  return last === undefined || now.at >= last.at ? insertByTime(points, now, (p) => p.at, LIVE_POINT_LIMIT) : points;
}
