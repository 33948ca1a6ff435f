// The page's single store: its slices in order, the query cache, and the live connection.
import { combineReducers, configureStore, type Middleware, type ThunkDispatch, type UnknownAction } from '@reduxjs/toolkit';
import { useDispatch, useSelector } from 'react-redux';
import { baseApi } from '@/api/baseApi';
import { apiBaseUrlFor } from '@/api/address';
import type { LiveConnection } from '@/live/connection';
import { createLiveConnectionMiddleware, type LiveMiddlewareOptions } from '@/live/middleware';
import { algorithmCatalogReducer, repositoryReducer } from './catalogSlices';
import authReducer from './authSlice';
import downloadJobsReducer from './downloadJobsSlice';
import settingsReducer from './settingsSlice';
import liveReducer from './liveSlice';
import { createRunnerStatusMiddleware, runnerStatusReducer } from './runnerStatus';
import type { Settings } from './settings';
import {
  liveStepReducer,
  simulationFilterReducer,
  simulationMarginReducer,
  simulationProgressReducer,
  simulationSelectionReducer,
  simulationSortReducer,
} from './simulationSlices';

const rootReducer = combineReducers({
  algorithmCatalog: algorithmCatalogReducer,
  auth: authReducer,
  repository: repositoryReducer,
  downloadJobs: downloadJobsReducer,
  settings: settingsReducer,
  simulationFilter: simulationFilterReducer,
  simulationProgress: simulationProgressReducer,
  simulationMargin: simulationMarginReducer,
  liveStep: liveStepReducer,
  runnerStatus: runnerStatusReducer,
  simulationSelection: simulationSelectionReducer,
  simulationSort: simulationSortReducer,
  live: liveReducer,
  [baseApi.reducerPath]: baseApi.reducer,
});
export type RootState = ReturnType<typeof rootReducer>;

// A change of the engine address drops every cached answer (they came from another engine) and
// moves an open event connection to the new engine, keeping its topics.
const engineSwitchMiddleware =
  (connection: () => LiveConnection | null): Middleware =>
  (api) =>
  (next) =>
  (action) => {
    const before = apiBaseUrlFor((api.getState() as { settings: Settings }).settings.general);
    const result = next(action);
    const after = apiBaseUrlFor((api.getState() as { settings: Settings }).settings.general);
    if (before !== after) {
      api.dispatch(baseApi.util.resetApiState());
      const live = connection();
      const status = live?.getStatus();
      if (live && (status === 'connecting' || status === 'live' || status === 'reconnecting')) {
        live.disconnect();
        live.connect();
      }
    }
    return result;
  };

export interface StoreOptions {
  live?: LiveMiddlewareOptions;
  preloadedState?: Partial<RootState>;
  // Runs before the others (tests record the actions with it).
  extraMiddleware?: Middleware[];
}

export function makeStore(options: StoreOptions = {}) {
  const live = createLiveConnectionMiddleware(options.live);
  const store = configureStore({
    reducer: rootReducer,
    preloadedState: options.preloadedState as RootState | undefined,
    middleware: (getDefault) =>
      getDefault({ serializableCheck: false, immutableCheck: false })
        .prepend(...(options.extraMiddleware ?? []))
        .concat(createRunnerStatusMiddleware())
        .concat(baseApi.middleware)
        .concat(live.middleware)
        .concat(engineSwitchMiddleware(live.connection)),
  });
  return Object.assign(store as Omit<typeof store, 'dispatch'> & { dispatch: AppDispatch }, { liveConnection: live.connection });
}

export type AppStore = ReturnType<typeof makeStore>;
export type AppDispatch = ThunkDispatch<RootState, unknown, UnknownAction>;
export const useAppDispatch = useDispatch.withTypes<AppDispatch>();
export const useAppSelector = useSelector.withTypes<RootState>();
