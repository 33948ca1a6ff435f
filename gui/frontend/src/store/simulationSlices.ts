// The overview's filters, sort and selection, and what the event socket reports about runs:
// progress, margin standing and the latest live step.
import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import type { SortOrder } from './catalogSlices';

export const SIMULATION_STATUSES = ['ready', 'running', 'paused', 'stopped', 'error'] as const;
export type SimulationStatus = (typeof SIMULATION_STATUSES)[number];

export type DateFilterMode = 'any' | 'on' | 'before' | 'after' | 'between';
export interface DateFilter {
  mode: DateFilterMode;
  from: string | null;
  to: string | null;
}
export const ANY_DATE: DateFilter = Object.freeze({ mode: 'any', from: null, to: null }) as DateFilter;
export type ExecutionFilter = 'all' | 'executed' | 'not_executed';
export type FavoriteFilter = 'favorite' | 'not_favorite';
export interface SimulationFilterState {
  name: string;
  createdAt: DateFilter;
  lastRun: DateFilter;
  execution: ExecutionFilter;
  statuses: SimulationStatus[];
  favorites: FavoriteFilter[];
}
const filterInitial: SimulationFilterState = {
  name: '',
  createdAt: { ...ANY_DATE },
  lastRun: { ...ANY_DATE },
  execution: 'all',
  statuses: [],
  favorites: [],
};
const simulationFilterSlice = createSlice({
  name: 'simulationFilter',
  initialState: filterInitial,
  reducers: {
    setSimulationNameFilter: (state, action: PayloadAction<string>) => {
      state.name = action.payload;
    },
    setSimulationFilters: (state, action: PayloadAction<Omit<SimulationFilterState, 'name'>>) => ({
      ...action.payload,
      name: state.name,
    }),
    toggleSimulationFavoritesOnly: (state) => {
      state.favorites = state.favorites.includes('favorite') ? [] : ['favorite'];
    },
    clearSimulationFilters: () => structuredClone(filterInitial),
  },
});
export const { setSimulationNameFilter, setSimulationFilters, toggleSimulationFavoritesOnly, clearSimulationFilters } =
  simulationFilterSlice.actions;
export const simulationFilterReducer = simulationFilterSlice.reducer;
type WithFilter = { simulationFilter: SimulationFilterState };
const dateActive = (d: DateFilter) => d.mode !== 'any' && (d.from !== null || d.to !== null);
export const selectSimulationFilters = (s: WithFilter) => s.simulationFilter;
export const selectHasSimulationFilters = (s: WithFilter) => {
  const f = s.simulationFilter;
  return (
    f.name.trim() !== '' ||
    dateActive(f.createdAt) ||
    dateActive(f.lastRun) ||
    f.execution !== 'all' ||
    f.statuses.length > 0 ||
    f.favorites.length > 0
  );
};
export const selectFavoritesOnly = (s: WithFilter) =>
  s.simulationFilter.favorites.length === 1 && s.simulationFilter.favorites[0] === 'favorite';

export interface ProgressEntry {
  value: number;
  message: string | null;
  observedStartAt: string;
}
type ProgressState = Record<string, ProgressEntry>;
const simulationProgressSlice = createSlice({
  name: 'simulationProgress',
  initialState: {} as ProgressState,
  reducers: {
    simulationProgressReceived: (state, action: PayloadAction<{ id: string; value: number; observedAt: string }>) => {
      const { id, value, observedAt } = action.payload;
      const old = state[id];
      state[id] = { value, message: old?.message ?? null, observedStartAt: old?.observedStartAt ?? observedAt };
    },
    simulationMessageReceived: (
      state,
      action: PayloadAction<{ id: string; message: string | null; observedAt: string }>,
    ) => {
      const { id, message, observedAt } = action.payload;
      const old = state[id];
      state[id] = { value: old?.value ?? 0, message, observedStartAt: old?.observedStartAt ?? observedAt };
    },
    simulationProgressCleared: (state, action: PayloadAction<string>) => {
      delete state[action.payload];
    },
  },
});
export const { simulationProgressReceived, simulationMessageReceived, simulationProgressCleared } =
  simulationProgressSlice.actions;
export const simulationProgressReducer = simulationProgressSlice.reducer;
type WithProgress = { simulationProgress: ProgressState };
export const selectSimulationProgress = (s: WithProgress, id: string) => s.simulationProgress[id] ?? null;
export const selectSimulationMessage = (s: WithProgress, id: string) => s.simulationProgress[id]?.message ?? null;

export type MarginStanding = null | 'margin_call' | 'liquidated' | 'bankrupt';
export interface MarginAccount {
  event: string;
  standing: MarginStanding;
  marginLevel: number | null;
  equity: number;
  liabilities: number;
  amount: number | null;
  observedAt: string;
}
export interface MarginEvent {
  algorithm: string;
  event: string;
  margin_level: number | null;
  equity: number;
  liabilities: number;
  amount: number | null;
}
type MarginState = Record<string, Record<string, MarginAccount>>;
function nextStanding(previous: MarginStanding, event: string): MarginStanding {
  switch (event) {
    case 'margin_call_cleared':
      return previous === 'margin_call' ? null : previous;
    case 'margin_call':
      return 'margin_call';
    case 'liquidation':
      return 'liquidated';
    case 'bankruptcy':
      return 'bankrupt';
    default:
      return previous;
  }
}
const simulationMarginSlice = createSlice({
  name: 'simulationMargin',
  initialState: {} as MarginState,
  reducers: {
    marginEventReceived: (state, action: PayloadAction<{ id: string; event: MarginEvent; observedAt: string }>) => {
      const { id, event, observedAt } = action.payload;
      const accounts = (state[id] ??= {});
      const previous = accounts[event.algorithm]?.standing ?? null;
      accounts[event.algorithm] = {
        event: event.event,
        standing: nextStanding(previous, event.event),
        marginLevel: event.margin_level,
        equity: event.equity,
        liabilities: event.liabilities,
        amount: event.amount,
        observedAt,
      };
    },
    marginCleared: (state, action: PayloadAction<string>) => {
      delete state[action.payload];
    },
  },
});
export const { marginEventReceived, marginCleared } = simulationMarginSlice.actions;
export const simulationMarginReducer = simulationMarginSlice.reducer;
type WithMargin = { simulationMargin: MarginState };
const EMPTY_ACCOUNTS: Record<string, MarginAccount> = Object.freeze({}) as Record<string, MarginAccount>;
const STANDING_RANK: Record<string, number> = { margin_call: 1, liquidated: 2, bankrupt: 3 };
export const selectMarginAccounts = (s: WithMargin, id: string) => s.simulationMargin[id] ?? EMPTY_ACCOUNTS;
export const selectMarginStanding = (s: WithMargin, id: string): MarginStanding => {
  let worst: MarginStanding = null;
  for (const account of Object.values(s.simulationMargin[id] ?? {})) {
    const standing = account.standing;
    if (standing !== null && (worst === null || STANDING_RANK[standing] > STANDING_RANK[worst])) worst = standing;
  }
  return worst;
};

export interface LiveAccount {
  free: number;
  frozen: number;
  total: number;
  percent: number | null;
  liabilities?: number;
  margin_level?: number | null;
}
export interface LiveInstanceStep {
  indicators: Record<string, number | null>;
  account: LiveAccount;
  decisions: unknown[];
  orders: unknown[];
}
export interface LiveStep {
  kind: 'step';
  run_id: string;
  timestamp: number;
  candles: Record<string, { open: number; high: number; low: number; close: number; volume: number }>;
  algorithms: Record<string, LiveInstanceStep>;
  published_at?: number;
}
type LiveStepState = Record<string, LiveStep>;
const liveStepSlice = createSlice({
  name: 'liveStep',
  initialState: {} as LiveStepState,
  reducers: {
    liveStepReceived: (state, action: PayloadAction<LiveStep>) => {
      state[action.payload.run_id] = action.payload;
    },
    liveStepCleared: (state, action: PayloadAction<string>) => {
      delete state[action.payload];
    },
  },
});
export const { liveStepReceived, liveStepCleared } = liveStepSlice.actions;
export const liveStepReducer = liveStepSlice.reducer;
export const selectLatestLiveStep = (s: { liveStep: LiveStepState }, runId: string | null) =>
  runId === null ? undefined : s.liveStep[runId];

export interface SelectionState {
  active: boolean;
  ids: string[];
}
const simulationSelectionSlice = createSlice({
  name: 'simulationSelection',
  initialState: { active: false, ids: [] } as SelectionState,
  reducers: {
    toggleSelectionMode: (state) => {
      state.active = !state.active;
      if (!state.active) state.ids = [];
    },
    toggleSimulationSelection: (state, action: PayloadAction<string>) => {
      const at = state.ids.indexOf(action.payload);
      if (at >= 0) state.ids.splice(at, 1);
      else state.ids.push(action.payload);
    },
    selectSimulations: (state, action: PayloadAction<string[]>) => {
      for (const id of action.payload) if (!state.ids.includes(id)) state.ids.push(id);
    },
    deselectSimulations: (state, action: PayloadAction<string[]>) => {
      state.ids = state.ids.filter((id) => !action.payload.includes(id));
    },
    clearSimulationSelection: (state) => {
      state.ids = [];
    },
  },
});
export const {
  toggleSelectionMode,
  toggleSimulationSelection,
  selectSimulations,
  deselectSimulations,
  clearSimulationSelection,
} = simulationSelectionSlice.actions;
export const simulationSelectionReducer = simulationSelectionSlice.reducer;
type WithSelection = { simulationSelection: SelectionState };
export const selectIsSelectionMode = (s: WithSelection) => s.simulationSelection.active;
export const selectIsSimulationSelected = (id: string) => (s: WithSelection) => s.simulationSelection.ids.includes(id);
export const selectSelectedSimulationIds = (s: WithSelection) => s.simulationSelection.ids;

export type SimulationSortField = 'name' | 'status' | 'last_run';
export interface SimulationSortState {
  field: SimulationSortField;
  order: SortOrder;
}
const simulationSortSlice = createSlice({
  name: 'simulationSort',
  initialState: { field: 'name', order: 'asc' } as SimulationSortState,
  reducers: {
    setSimulationSort: (_state, action: PayloadAction<SimulationSortState>) => action.payload,
  },
});
export const { setSimulationSort } = simulationSortSlice.actions;
export const simulationSortReducer = simulationSortSlice.reducer;
export const selectSimulationSort = (s: { simulationSort: SimulationSortState }) => s.simulationSort;
