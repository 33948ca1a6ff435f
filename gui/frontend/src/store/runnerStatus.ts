// The runner statuses the event socket told, each with the sequence number of its event, and
// the middleware that keeps them over older answers: a reply to a runner request that went out
// before a runner's last state change may hold the status from before that change, and lands
// with the event's status instead of its own.
import { createSlice, type Middleware, type PayloadAction, type UnknownAction } from '@reduxjs/toolkit';
import { engineApi } from '@/api/endpoints';
import type { Runner, RunnerStatus } from '@/api/records';

export interface RunnerStatusState {
  // Bumped by every state change; 0 before the first.
  sequence: number;
  // By runner id: the status its last state change told and that change's sequence number.
  told: Record<string, { status: RunnerStatus; sequence: number }>;
}
const initial: RunnerStatusState = { sequence: 0, told: {} };

const runnerStatusSlice = createSlice({
  name: 'runnerStatus',
  initialState: initial,
  reducers: {
    runnerStatusTold: (state, action: PayloadAction<{ id: string; status: RunnerStatus }>) => {
      state.sequence += 1;
      state.told[action.payload.id] = { status: action.payload.status, sequence: state.sequence };
    },
  },
});
export const { runnerStatusTold } = runnerStatusSlice.actions;
export const runnerStatusReducer = runnerStatusSlice.reducer;

type WithRunnerStatus = { runnerStatus: RunnerStatusState };

// A runner as it lands: with the status of a state change told after the request went out.
function newer(runner: Runner, state: RunnerStatusState, sentAt: number): Runner {
  const fact = state.told[runner.id];
  return fact !== undefined && fact.sequence > sentAt && fact.status !== runner.status ? { ...runner, status: fact.status } : runner;
}

const { getSimulation, getSimulations, getLiveSimulations } = engineApi.endpoints;
const isPending = (a: unknown) => getSimulation.matchPending(a) || getSimulations.matchPending(a) || getLiveSimulations.matchPending(a);
const isSettled = (a: unknown) =>
  getSimulation.matchRejected(a) || getSimulations.matchRejected(a) || getLiveSimulations.matchRejected(a);

// Notes the sequence number at each runner request's start and mends its reply before the
// cache takes it. Goes before the query middleware.
export function createRunnerStatusMiddleware(): Middleware {
  const sentAt = new Map<string, number>();
  return (api) => (next) => (action) => {
    const state = (api.getState() as WithRunnerStatus).runnerStatus;
    if (isPending(action)) {
      sentAt.set((action as { meta: { requestId: string } }).meta.requestId, state.sequence);
      return next(action);
    }
    if (isSettled(action)) {
      sentAt.delete((action as { meta: { requestId: string } }).meta.requestId);
      return next(action);
    }
    if (!getSimulation.matchFulfilled(action) && !getSimulations.matchFulfilled(action) && !getLiveSimulations.matchFulfilled(action))
      return next(action);
    const id = (action as { meta: { requestId: string } }).meta.requestId;
    const start = sentAt.get(id);
    sentAt.delete(id);
    if (start === undefined || start === state.sequence) return next(action);
    const payload = (action as UnknownAction & { payload: Runner | Runner[] }).payload;
    const mended = Array.isArray(payload) ? payload.map((r) => newer(r, state, start)) : newer(payload, state, start);
    return next({ ...action, payload: mended });
  };
}
