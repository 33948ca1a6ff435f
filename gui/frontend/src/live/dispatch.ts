// What each event frame does to the page: store actions, cache invalidations and patches,
// toasts. The first rule that claims an event ends the search.
import type { ThunkDispatch, UnknownAction } from '@reduxjs/toolkit';
import { baseApi, runListTag, type TagType } from '@/api/baseApi';
import { engineApi } from '@/api/endpoints';
import type { Runner, RunnerStatus } from '@/api/records';
import { downloadEventApplied } from '@/store/downloadJobsSlice';
import { runnerStatusTold } from '@/store/runnerStatus';
import {
  liveStepCleared,
  liveStepReceived,
  marginCleared,
  marginEventReceived,
  simulationMessageReceived,
  simulationProgressCleared,
  simulationProgressReceived,
} from '@/store/simulationSlices';
import { formatLevel, formatNumber } from '@/lib/format';
import type { Toaster } from '@/notifications/toast';
import type { Frame } from './frames';
import { CATALOG_TOPIC, MARGIN_EVENT_LABELS, parseDataEvent, parseLiveStep, parsePluginEvent } from './payloads';

export interface DispatchContext {
  dispatch: ThunkDispatch<any, unknown, UnknownAction>;
  getState: () => unknown;
  toast: Toaster;
  now: () => Date;
}

// Everything that may have changed while events were missed: fetched again.
export const RESYNC_TAG_GROUPS: readonly (readonly TagType[])[] = [
  ['Simulation', 'Run', 'LiveRun'],
  ['Dataset', 'DownloadJob'],
  ['Plugin', 'Algorithm'],
];

export function resynchronise(ctx: Pick<DispatchContext, 'dispatch'>): void {
  for (const group of RESYNC_TAG_GROUPS) ctx.dispatch(baseApi.util.invalidateTags([...group]));
}

const STATES = new Set<RunnerStatus>(['ready', 'running', 'paused', 'stopped', 'error']);
type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function handleFrame(frame: Frame, ctx: DispatchContext): void {
  if (frame.type === 'error') {
    // The engine dropped events for this session: refetch as after a reconnection.
    if (frame.code === 'lagged') resynchronise(ctx);
    return;
  }
  if (frame.type === 'subscribed') {
    // A download job's events only reach the page from its subscription on: the job list is
    // fetched again (and seeded) so an ending published before it is not missed.
    const jobs = (ctx.getState() as { downloadJobs?: { jobs: Record<string, unknown> } }).downloadJobs?.jobs ?? {};
    if (frame.topics.some((t) => Object.hasOwn(jobs, t))) ctx.dispatch(baseApi.util.invalidateTags(['DownloadJob']));
    return;
  }
  if (frame.type !== 'event') return;
  handleEvent(frame.topic, frame.timestamp, frame.payload, ctx);
}

export function handleEvent(topic: string, timestamp: string, payload: unknown, ctx: DispatchContext): void {
  const state = ctx.getState() as { downloadJobs?: { jobs: Record<string, unknown> } };
  if (state.downloadJobs && Object.hasOwn(state.downloadJobs.jobs, topic)) {
    const event = parseDataEvent(payload);
    if (event) {
      ctx.dispatch(downloadEventApplied({ id: topic, event }));
      if (event.kind === 'complete' || event.kind === 'failed') ctx.dispatch(baseApi.util.invalidateTags(['Dataset', 'DownloadJob']));
    }
    return;
  }
  if (topic === CATALOG_TOPIC) {
    const event = parsePluginEvent(payload);
    if (event) {
      ctx.dispatch(baseApi.util.invalidateTags(['Plugin', 'Algorithm']));
      if (event.kind === 'build_finished') {
        if (event.ok) ctx.toast.success(`Built ${event.name}`, { description: event.message });
        else ctx.toast.error(`The build of ${event.name} failed`, { description: event.message });
      }
    }
    return;
  }
  const step = parseLiveStep(payload);
  if (step) {
    const published = Date.parse(timestamp);
    ctx.dispatch(liveStepReceived(Number.isNaN(published) ? step : { ...step, published_at: published }));
    return;
  }
  handleRunEvent(topic, payload, ctx);
}

function handleRunEvent(id: string, payload: unknown, ctx: DispatchContext): void {
  if (!isObj(payload) || typeof payload.kind !== 'string') return;
  const observedAt = ctx.now().toISOString();
  switch (payload.kind) {
    case 'progress': {
      if (!finite(payload.value)) return;
      const value = Math.min(100, Math.max(0, payload.value));
      ctx.dispatch(simulationProgressReceived({ id, value, observedAt }));
      return;
    }
    case 'pulse':
      return;
    case 'update': {
      const m = payload.message;
      if (m !== null && typeof m !== 'string') return;
      const message = m === null || m.trim() === '' ? null : m.trim();
      ctx.dispatch(simulationMessageReceived({ id, message, observedAt }));
      return;
    }
    case 'margin':
      handleMargin(id, payload, observedAt, ctx);
      return;
    case 'state_change':
      handleStateChange(id, payload, ctx);
      return;
    default:
      return;
  }
}

function handleMargin(id: string, p: Obj, observedAt: string, ctx: DispatchContext): void {
  if (typeof p.algorithm !== 'string' || p.algorithm === '' || typeof p.event !== 'string' || p.event === '') return;
  const level = finite(p.margin_level) ? p.margin_level : null;
  const amount = finite(p.amount) ? p.amount : null;
  ctx.dispatch(
    marginEventReceived({
      id,
      event: {
        algorithm: p.algorithm,
        event: p.event,
        margin_level: level,
        amount,
        equity: finite(p.equity) ? p.equity : NaN,
        liabilities: finite(p.liabilities) ? p.liabilities : NaN,
      },
      observedAt,
    }),
  );
  const title = MARGIN_EVENT_LABELS[p.event] ?? p.event.replaceAll('_', ' ');
  const levelText = level !== null ? `Margin level ${formatLevel(level)}.` : null;
  switch (p.event) {
    case 'margin_call':
      ctx.toast.warning(title, { description: levelText ?? undefined });
      return;
    case 'liquidation':
      ctx.toast.error(title, { description: levelText ?? "The account's exposure was closed at market." });
      return;
    case 'bankruptcy':
      ctx.toast.error(title, {
        description:
          amount === null
            ? 'The liquidation did not cover the loans; the account is frozen.'
            : `${formatNumber(amount, 2)} written off; the account is frozen.`,
      });
      return;
  }
}

function handleStateChange(id: string, p: Obj, ctx: DispatchContext): void {
  if (typeof p.state !== 'string' || !STATES.has(p.state as RunnerStatus)) return;
  const state = p.state as RunnerStatus;
  const runId = typeof p.run_id === 'string' ? p.run_id : null;
  // Before anything refetches: a reply already on its way does not undo this status.
  ctx.dispatch(runnerStatusTold({ id, status: state }));
  if (state !== 'running') {
    ctx.dispatch(simulationProgressCleared(id));
    ctx.dispatch(marginCleared(id));
    if (runId !== null) ctx.dispatch(liveStepCleared(runId));
  }
  ctx.dispatch(baseApi.util.invalidateTags([{ type: 'LiveRun', id }]));
  const ended = state === 'ready' || state === 'stopped' || state === 'error';
  if (ended) ctx.dispatch(baseApi.util.invalidateTags([runListTag(id)]));
  // A start stamps the runner's last_run_at, and a run started by another client is known here
  // only by its events: the record is read again, so that the cards ask for its runs and time
  // it from its own start. An end whose start went unseen (a copy still without last_run_at)
  // reads it again too.
  if (state === 'paused' || state === 'running' || (ended && cachedWithoutLastRun(id, ctx)))
    ctx.dispatch(baseApi.util.invalidateTags([{ type: 'Simulation', id }]));
  patchStatus(id, state, ctx);
}

function cachedWithoutLastRun(id: string, ctx: DispatchContext): boolean {
  const root = ctx.getState() as Parameters<typeof engineApi.util.selectCachedArgsForQuery>[0];
  const lacks = (r: Runner | undefined) => r !== undefined && r.id === id && r.last_run_at == null;
  if (engineApi.util.selectCachedArgsForQuery(root, 'getSimulation').includes(id) && lacks(engineApi.endpoints.getSimulation.select(id)(root as never).data))
    return true;
  for (const list of ['getSimulations', 'getLiveSimulations'] as const)
    for (const arg of engineApi.util.selectCachedArgsForQuery(root, list))
      if ((engineApi.endpoints[list].select(arg)(root as never).data ?? []).some(lacks)) return true;
  return false;
}

function patchStatus(id: string, status: RunnerStatus, ctx: DispatchContext): void {
  const root = ctx.getState() as Parameters<typeof engineApi.util.selectCachedArgsForQuery>[0];
  for (const arg of engineApi.util.selectCachedArgsForQuery(root, 'getSimulation'))
    if (arg === id)
      ctx.dispatch(
        engineApi.util.updateQueryData('getSimulation', arg, (runner: Runner) => {
          runner.status = status;
        }),
      );
  for (const list of ['getSimulations', 'getLiveSimulations'] as const)
    for (const arg of engineApi.util.selectCachedArgsForQuery(root, list))
      ctx.dispatch(
        engineApi.util.updateQueryData(list, arg, (runners: Runner[]) => {
          for (const r of runners) if (r.id === id) r.status = status;
        }),
      );
}
