import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Middleware, UnknownAction } from '@reduxjs/toolkit';
import { engineApi } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { setAccessTokenSource } from '@/api/token';
import { setUnauthenticated } from '@/store/authSlice';
import { downloadStarted } from '@/store/downloadJobsSlice';
import { connectRequested, subscribeRequested } from '@/store/liveSlice';
import { liveStepReceived, marginEventReceived, simulationProgressReceived } from '@/store/simulationSlices';
import { makeStore } from '@/store/store';
import { setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import { json, silent, startEngineStandIn, type Route } from '../../test/engineStandIn';
import { runnerRecord } from '../../test/records';
import type { Toaster } from '@/notifications/toast';
import type { SocketLike } from './connection';
import { handleEvent, handleFrame, RESYNC_TAG_GROUPS, type DispatchContext } from './dispatch';
import { CATALOG_TOPIC } from './payloads';

const RUNNER = '0b6d2c55-6f6e-4c53-9a7e-2c9a1b0c1d01';
const OTHER = '7f0e8c11-1111-4222-8333-944455556666';

function runner(id: string, status: Runner['status'], lastRunAt: string | null = null): Runner {
  return runnerRecord({ id, name: `runner ${id.slice(0, 4)}`, status, created_at: '2026-01-01T00:00:00Z', last_run_at: lastRunAt });
}

function recordingToaster() {
  const shown: [string, string, unknown][] = [];
  const kind = (k: string) => (title: string, o?: { description?: unknown }) => {
    shown.push([k, title, o?.description]);
    return 0;
  };
  const t: Toaster = {
    plain: kind('plain'),
    success: kind('success'),
    info: kind('info'),
    warning: kind('warning'),
    error: kind('error'),
    loading: kind('loading'),
    dismiss: () => 0,
  };
  return { toast: t, shown };
}

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: unknown[] = [];
  send(d: string) {
    this.sent.push(JSON.parse(d));
  }
  close() {
    this.readyState = 3;
  }
}

function setup() {
  const actions: UnknownAction[] = [];
  const recorder: Middleware = () => (next) => (action) => {
    actions.push(action as UnknownAction);
    return next(action);
  };
  const sockets: FakeSocket[] = [];
  const { toast, shown } = recordingToaster();
  const store = makeStore({
    extraMiddleware: [recorder],
    live: {
      toast,
      connection: {
        createSocket: () => {
          const s = new FakeSocket();
          sockets.push(s);
          return s;
        },
        random: () => 0,
        visibility: null,
        connectivity: null,
      },
    },
  });
  const ctx: DispatchContext = { dispatch: store.dispatch, getState: store.getState, toast, now: () => new Date('2026-02-03T04:05:06Z') };
  const invalidations = () =>
    actions.filter((a) => a.type === 'api/invalidateTags').map((a) => a.payload as unknown[]);
  return { store, actions, sockets, shown, ctx, invalidations };
}

// Resolves at the first change of the store after which `holds` is true (at once when it is).
function until(store: { getState: () => unknown; subscribe: (listener: () => void) => () => void }, holds: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    if (holds()) return resolve();
    const stop = store.subscribe(() => {
      if (!holds()) return;
      stop();
      resolve();
    });
  });
}

beforeEach(() => {
  setAccessTokenSource(async () => 'token-1');
});
afterEach(() => {
  setAccessTokenSource(async () => null);
  vi.useRealTimers();
});

describe('event dispatch', () => {
  it('a state change patches every cached runner list and the runner, and refetches as its state says', async () => {
    // When the runner last started, as the engine's lists tell it (null: never, as far as the
    // page saw).
    let lastRunAt: string | null = null;
    const engine = await startEngineStandIn({
      'GET /v1/runner': (req, res) => {
        const live = req.url.includes('type=live');
        json(200, live ? [runner(RUNNER, 'running', lastRunAt)] : [runner(RUNNER, 'running', lastRunAt), runner(OTHER, 'running')])(req, res);
      },
      [`GET /v1/runner/${OTHER}`]: json(200, runner(OTHER, 'running')),
      [`GET /v1/runner/${RUNNER}`]: silent,
      [`GET /v1/live/${RUNNER}`]: silent,
    });
    try {
      // The record is read again when a run starts (the engine stamps last_run_at), pauses, or
      // ends unseen: a cached copy that never saw a start.
      const earlier = '2026-02-01T00:00:00Z';
      for (const { state, last, runList, record } of [
        { state: 'paused', last: earlier, runList: false, record: true },
        { state: 'ready', last: earlier, runList: true, record: false },
        { state: 'error', last: earlier, runList: true, record: false },
        { state: 'ready', last: null, runList: true, record: true },
        { state: 'stopped', last: null, runList: true, record: true },
        { state: 'running', last: earlier, runList: false, record: true },
        { state: 'running', last: null, runList: false, record: true },
      ] as const) {
        lastRunAt = last;
        const { store, ctx, invalidations, actions } = setup();
        store.dispatch(setApiEndpoint('custom'));
        store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port: engine.port }));
        const held = [
          store.dispatch(engineApi.endpoints.getSimulations.initiate()),
          store.dispatch(engineApi.endpoints.getLiveSimulations.initiate()),
          store.dispatch(engineApi.endpoints.getSimulation.initiate(OTHER)),
        ];
        await Promise.all(held);
        store.dispatch(simulationProgressReceived({ id: RUNNER, value: 40, observedAt: 'x' }));
        store.dispatch(liveStepReceived({ kind: 'step', run_id: 'run-9', timestamp: 1, candles: {}, algorithms: {} }));
        actions.length = 0;

        handleEvent(RUNNER, '2026-02-03T04:05:06Z', { kind: 'state_change', state, run_id: 'run-9' }, ctx);

        // The patch shows at once, before any refetch answers.
        const s = store.getState();
        expect(engineApi.endpoints.getSimulations.select()(s).data?.map((r) => r.status)).toEqual([state, 'running']);
        expect(engineApi.endpoints.getLiveSimulations.select()(s).data?.[0].status).toBe(state);
        expect(engineApi.endpoints.getSimulation.select(OTHER)(s).data?.status).toBe('running');
        const tags = invalidations().flat();
        expect(tags).toContainEqual({ type: 'LiveRun', id: RUNNER });
        expect(tags.some((t) => JSON.stringify(t) === JSON.stringify({ type: 'Run', id: `LIST-${RUNNER}` }))).toBe(runList);
        expect(tags.some((t) => JSON.stringify(t) === JSON.stringify({ type: 'Simulation', id: RUNNER }))).toBe(record);
        const cleared = state !== 'running';
        expect(s.simulationProgress[RUNNER] === undefined).toBe(cleared);
        expect(s.liveStep['run-9'] === undefined).toBe(cleared);
        if (cleared) {
          const types = actions.map((a) => a.type);
          expect(types.indexOf('simulationProgress/simulationProgressCleared')).toBeLessThan(types.indexOf('simulationMargin/marginCleared'));
          expect(types.indexOf('simulationMargin/marginCleared')).toBeLessThan(types.indexOf('liveStep/liveStepCleared'));
          expect(types.indexOf('liveStep/liveStepCleared')).toBeLessThan(types.indexOf('api/invalidateTags'));
        }
        for (const h of held) h.unsubscribe();
      }
    } finally {
      await engine.close();
    }
  });

  it('a reply that went out before a state change does not undo the status it told', async () => {
    // Every runner request is held until the test answers it with the status it names for RUNNER.
    const waiting: ((status: Runner['status']) => void)[] = [];
    const hold =
      (reply: (status: Runner['status']) => unknown): Route =>
      (req, res) =>
        waiting.push((status) => json(200, reply(status))(req, res));
    const engine = await startEngineStandIn({
      'GET /v1/runner': hold((status) => [runner(RUNNER, status), runner(OTHER, 'ready')]),
      [`GET /v1/runner/${RUNNER}`]: hold((status) => runner(RUNNER, status)),
    });
    const { getSimulation, getSimulations, getLiveSimulations } = engineApi.endpoints;
    type Store = ReturnType<typeof setup>['store'];
    type State = ReturnType<Store['getState']>;
    type QueryRef = PromiseLike<unknown> & { unsubscribe: () => void };
    try {
      const cases: { what: string; query: (store: Store) => QueryRef; read: (s: State) => (string | undefined)[] | undefined }[] = [
        { what: 'the runner', query: (st) => st.dispatch(getSimulation.initiate(RUNNER)), read: (s) => [getSimulation.select(RUNNER)(s).data?.status] },
        { what: 'the simulations', query: (st) => st.dispatch(getSimulations.initiate()), read: (s) => getSimulations.select()(s).data?.map((r) => r.status) },
        { what: 'the live runners', query: (st) => st.dispatch(getLiveSimulations.initiate()), read: (s) => getLiveSimulations.select()(s).data?.map((r) => r.status) },
      ];
      for (const c of cases) {
        const { store, ctx } = setup();
        store.dispatch(setApiEndpoint('custom'));
        store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port: engine.port }));
        const others = c.what === 'the runner' ? [] : ['ready'];
        const sent = engine.received.length;
        const query = c.query(store);
        await engine.requestArrived(sent + 1);
        // The runner starts while the answer from before its start is on its way.
        handleEvent(RUNNER, '2026-02-03T04:05:06Z', { kind: 'state_change', state: 'running', run_id: 'run-1' }, ctx);
        waiting.shift()?.('ready');
        await query;
        expect(c.read(store.getState()), c.what).toEqual(['running', ...others]);
        // The reading again that the start asked for went out after it: what it says stands.
        await engine.requestArrived(sent + 2);
        const shown = until(store, () => c.read(store.getState())?.[0] === 'paused');
        waiting.shift()?.('paused');
        await shown;
        expect(c.read(store.getState()), c.what).toEqual(['paused', ...others]);
        query.unsubscribe();
      }
    } finally {
      await engine.close();
    }
  });

  it('the first rule that claims an event ends the search', async () => {
    const { store, ctx, actions, shown, invalidations } = setup();
    store.dispatch(downloadStarted({ id: RUNNER, request: { ticker: 't', interval: '1h', start: 's', end: 'e' } }));
    actions.length = 0;
    // A download job's topic takes the event even when it would read as a run event.
    handleEvent(RUNNER, 'x', { kind: 'progress', value: 50 }, ctx);
    expect(actions).toEqual([]);
    handleEvent(RUNNER, 'x', { kind: 'complete', message: 'done', objects: 4 }, ctx);
    expect(store.getState().downloadJobs.jobs[RUNNER]).toMatchObject({ state: 'completed', completed: 4, total: 4, message: 'done' });
    expect(invalidations()).toEqual([['Dataset', 'DownloadJob']]);

    // The catalogue's topic: claimed even when the payload does not read.
    actions.length = 0;
    handleEvent(CATALOG_TOPIC, 'x', { kind: 'progress', value: 50 }, ctx);
    expect(actions).toEqual([]);
    handleEvent(CATALOG_TOPIC, 'x', { kind: 'build_finished', plugin_id: 'p', name: 'grid', message: 'cargo failed', ok: false }, ctx);
    expect(invalidations()).toEqual([['Plugin', 'Algorithm']]);
    expect(shown).toEqual([['error', 'The build of grid failed', 'cargo failed']]);

    // A live step, with the frame's time as its publication time.
    handleEvent(OTHER, '2026-02-03T04:05:06Z', { kind: 'step', run_id: 'r2', timestamp: 1700, candles: { t: { open: 1, high: 2, low: 0.5, close: 1.5, volume: 9 } } }, ctx);
    expect(store.getState().liveStep.r2).toMatchObject({ timestamp: 1700, published_at: Date.parse('2026-02-03T04:05:06Z') });

    // An unknown job's event falls through to the run rules and, not being a run event, is dropped.
    actions.length = 0;
    handleEvent(OTHER, 'x', { kind: 'complete', message: 'done' }, ctx);
    expect(actions).toEqual([]);
  });

  it('reads run events strictly', () => {
    const { store, ctx, actions } = setup();
    const cases: { payload: unknown; action: string | null }[] = [
      { payload: { kind: 'progress', value: 140 }, action: 'simulationProgress/simulationProgressReceived' },
      { payload: { kind: 'progress', value: '50' }, action: null },
      { payload: { kind: 'progress', value: null }, action: null },
      { payload: { kind: 'pulse', steps: 5 }, action: null },
      { payload: { kind: 'update', message: '  Loading  ' }, action: 'simulationProgress/simulationMessageReceived' },
      { payload: { kind: 'update', message: 5 }, action: null },
      { payload: { kind: 'margin', algorithm: '', event: 'margin_call' }, action: null },
      { payload: { kind: 'state_change', state: 'finished' }, action: null },
      { payload: { kind: 'teleport' }, action: null },
      { payload: 'text', action: null },
    ];
    for (const c of cases) {
      actions.length = 0;
      handleEvent(RUNNER, 'x', c.payload, ctx);
      expect(actions[0]?.type ?? null).toBe(c.action);
    }
    expect(store.getState().simulationProgress[RUNNER]).toMatchObject({ value: 100, message: 'Loading' });
  });

  it('margin events set the standing and toast by event', () => {
    const { store, ctx, shown } = setup();
    handleEvent(RUNNER, 'x', { kind: 'margin', algorithm: 'a1', event: 'margin_call', margin_level: 1.234, equity: 10, liabilities: 'x' }, ctx);
    handleEvent(RUNNER, 'x', { kind: 'margin', algorithm: 'a1', event: 'liquidation' }, ctx);
    handleEvent(RUNNER, 'x', { kind: 'margin', algorithm: 'a2', event: 'bankruptcy', amount: 1500 }, ctx);
    handleEvent(RUNNER, 'x', { kind: 'margin', algorithm: 'a3', event: 'bankruptcy' }, ctx);
    handleEvent(RUNNER, 'x', { kind: 'margin', algorithm: 'a4', event: 'borrowed', amount: 3 }, ctx);
    expect(shown).toEqual([
      ['warning', 'Margin call', 'Margin level 1.23.'],
      ['error', 'Liquidation', "The account's exposure was closed at market."],
      ['error', 'Bankrupt', `${(1500).toLocaleString(undefined, { maximumFractionDigits: 2 })} written off; the account is frozen.`],
      ['error', 'Bankrupt', 'The liquidation did not cover the loans; the account is frozen.'],
    ]);
    const a1 = store.getState().simulationMargin[RUNNER].a1;
    expect(a1.standing).toBe('liquidated');
    expect(Number.isNaN(store.getState().simulationMargin[RUNNER].a2.liabilities)).toBe(true);
    store.dispatch(marginEventReceived({ id: RUNNER, event: { algorithm: 'a1', event: 'margin_call_cleared', margin_level: null, equity: 1, liabilities: 1, amount: null }, observedAt: 'y' }));
    expect(store.getState().simulationMargin[RUNNER].a1.standing).toBe('liquidated');
  });

  it('a lag notice refetches what a reconnection refetches', () => {
    const { ctx, invalidations } = setup();
    handleFrame({ type: 'error', code: 'unknown_topic', message: 'no such topic', retryable: false }, ctx);
    expect(invalidations()).toEqual([]);
    handleFrame({ type: 'error', code: 'lagged', message: 'dropped 12 events', retryable: true }, ctx);
    expect(invalidations()).toEqual(RESYNC_TAG_GROUPS);
  });
});

describe('live connection middleware', () => {
  it('connects with the store settings and token, refetches after a reconnection, and forgets topics on sign-out', async () => {
    vi.useFakeTimers();
    const { store, sockets, invalidations } = setup();
    store.dispatch(subscribeRequested(RUNNER));
    store.dispatch(connectRequested());
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(1);
    const first = sockets[0];
    first.readyState = 1;
    first.onopen?.({});
    expect(first.sent).toEqual([{ action: 'subscribe', topics: [RUNNER] }]);
    expect(store.getState().live).toMatchObject({ status: 'live', attempt: 0 });
    expect(invalidations()).toEqual([]);

    first.readyState = 3;
    first.onclose?.({});
    expect(store.getState().live.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(250);
    const second = sockets[1];
    second.readyState = 1;
    second.onopen?.({});
    expect(invalidations()).toEqual(RESYNC_TAG_GROUPS);
    expect(second.sent).toEqual([{ action: 'subscribe', topics: [RUNNER] }]);

    store.dispatch(setUnauthenticated());
    expect(store.getState().live.status).toBe('offline');
    expect(store.liveConnection()?.topics.size).toBe(0);
  });
});
