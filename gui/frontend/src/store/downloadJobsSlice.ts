import type { DownloadState, EngineDownloadJob } from '@/api/records';
import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { setUnauthenticated } from './authSlice';

export interface DownloadJob {
  id: string;
  ticker: string;
  interval: string;
  start: string;
  end: string;
  state: DownloadState;
  error: string | null;
  startedAt: string;
  completed: number | null;
  total: number | null;
  message: string | null;
}
// One job as the engine lists it.
export interface DownloadRequest {
  ticker: string;
  interval: string;
  start: string;
  end: string;
}
export interface DataEvent {
  kind: string;
  message: string;
  present?: number;
  objects?: number;
  completed?: number;
  total?: number;
  reason?: string;
}
interface DownloadJobsState {
  jobs: Record<string, DownloadJob>;
}

const downloadJobsSlice = createSlice({
  name: 'downloadJobs',
  initialState: { jobs: {} } as DownloadJobsState,
  reducers: {
    downloadJobsSeeded: (state, action: PayloadAction<EngineDownloadJob[]>) => {
      const jobs: Record<string, DownloadJob> = {};
      for (const j of action.payload) {
        const held = state.jobs[j.id];
        if (held && held.state !== 'running' && j.state === 'running') {
          jobs[j.id] = held;
          continue;
        }
        jobs[j.id] = {
          id: j.id,
          ticker: j.ticker,
          interval: j.interval,
          start: j.start,
          end: j.end,
          state: j.state,
          error: j.error,
          startedAt: j.started_at,
          completed: j.completed,
          total: j.total,
          message: j.message,
        };
      }
      state.jobs = jobs;
    },
    downloadStarted: (state, action: PayloadAction<{ id: string; request: DownloadRequest; startedAt?: string }>) => {
      const { id, request } = action.payload;
      state.jobs[id] = {
        id,
        ...request,
        state: 'running',
        error: null,
        startedAt: action.payload.startedAt ?? new Date().toISOString(),
        completed: null,
        total: null,
        message: null,
      };
    },
    downloadEventApplied: (state, action: PayloadAction<{ id: string; event: DataEvent }>) => {
      const job = state.jobs[action.payload.id];
      if (!job) return;
      const e = action.payload.event;
      job.message = e.message;
      switch (e.kind) {
        case 'requested':
          job.completed = e.present ?? null;
          job.total = e.objects ?? null;
          break;
        case 'acquiring':
        case 'downloaded':
          job.completed = e.completed ?? null;
          job.total = e.total ?? null;
          break;
        case 'complete':
          job.completed = e.objects ?? null;
          job.total = e.objects ?? null;
          job.state = 'completed';
          break;
        case 'failed':
          job.state = 'failed';
          job.error = e.reason ?? null;
          break;
      }
    },
    downloadDismissed: (state, action: PayloadAction<string>) => {
      delete state.jobs[action.payload];
    },
  },
  extraReducers: (builder) => {
    builder.addCase(setUnauthenticated, (state) => {
      state.jobs = {};
    });
  },
});

export const { downloadJobsSeeded, downloadStarted, downloadEventApplied, downloadDismissed } = downloadJobsSlice.actions;
export default downloadJobsSlice.reducer;
export const selectDownloadJobs = (s: { downloadJobs: DownloadJobsState }) => s.downloadJobs.jobs;
