// Every engine request the pages make, one endpoint each, with its tags and the shape of its
// answer (api/records): an answer that does not have it fails the request like a refusal.
import { baseApi, runListTag, UPLOAD_TIMEOUT_MS } from './baseApi';
import { apiErrorResult } from './errors';
import { checkHistoricalRange } from './rangeCheck';
import {
  accountPage,
  actionsPage,
  algorithmDefinition,
  apiResponse,
  asset,
  dataset,
  dataWindow,
  downloadJob,
  engineInfo,
  liveRunInfo,
  liveVenue,
  performancePage,
  plugin,
  runner,
  runSummary,
  secretForm,
  ticker,
  venue,
  type AccountPage,
  type ActionsPage,
  type AlgorithmChange,
  type AlgorithmDefinition,
  type ApiResponseBody,
  type AssetRecord,
  type DataWindow,
  type EngineDownloadJob,
  type EngineInfo,
  type LiveRunInfo,
  type LiveVenue,
  type PerformancePage,
  type PluginLinkRequest,
  type PluginRegistration,
  type RepositoryInfo,
  type RunSummary,
  type SecretForm,
  type TickerRecord,
  type Venue,
  type AlgorithmDescription,
  type DataSourceDescription,
  type Operation,
  type Runner,
  type RunnerDescription,
  type RunnerUpdate,
} from './records';
import { list, text } from './shape';

export type Query = Record<string, string | number | boolean | undefined>;

const simulationTags = (id: string) => [
  { type: 'Simulation' as const, id },
  { type: 'Simulation' as const, id: 'LIST' },
];
const runnerListTags = (result: Runner[] | undefined) => [
  ...(result ?? []).map((r) => ({ type: 'Simulation' as const, id: r.id })),
  { type: 'Simulation' as const, id: 'LIST' },
];

// The runner id as a JSON string, perhaps with white space around it.
export function bareId(text: string): string {
  const t = text.trim();
  return t.length >= 2 && t.startsWith('"') && t.endsWith('"') ? t.slice(1, -1) : t;
}

// Text-valued parameters sorted by name and form-encoded, or "all": equal searches share one entry.
export function tickerQueryKey(params: Query | undefined): string {
  const entries = Object.entries(params ?? {})
    .filter((e): e is [string, string] => typeof e[1] === 'string')
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  return entries.length === 0 ? 'all' : new URLSearchParams(entries).toString();
}

export const TICKER_SEARCH_LIMIT = 200;
const REFERENCE_KEEP = 3600;

export const engineApi = baseApi.injectEndpoints({
  endpoints: (build) => ({
    getSimulations: build.query<Runner[], void>({
      query: () => ({ url: 'runner', params: { type: 'simulation' } }),
      responseSchema: list(runner),
      providesTags: runnerListTags,
    }),
    getLiveSimulations: build.query<Runner[], void>({
      query: () => ({ url: 'runner', params: { type: 'live' } }),
      responseSchema: list(runner),
      providesTags: runnerListTags,
    }),
    getSimulation: build.query<Runner, string>({
      query: (id) => `runner/${encodeURIComponent(id)}`,
      responseSchema: runner,
      providesTags: (_r, _e, id) => [{ type: 'Simulation', id }],
    }),
    createSimulation: build.mutation<string, RunnerDescription>({
      // The new id is a JSON string; a refusal is an ApiResponse body, read as JSON so that its
      // message is what the page shows.
      query: (body) => ({ url: 'runner', method: 'POST', body, responseHandler: 'content-type' }),
      transformResponse: (answer: unknown) => bareId(String(answer)),
      responseSchema: text,
      invalidatesTags: [{ type: 'Simulation', id: 'LIST' }],
    }),
    updateSimulation: build.mutation<void, { id: string } & RunnerUpdate>({
      query: ({ id, ...change }) => ({ url: `runner/${encodeURIComponent(id)}`, method: 'PATCH', body: change }),
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    operateSimulation: build.mutation<ApiResponseBody, { id: string; operation: Operation }>({
      responseSchema: apiResponse,
      query: ({ id, operation }) => ({
        url: `runner/${encodeURIComponent(id)}/operate`,
        method: 'POST',
        body: JSON.stringify(operation),
        headers: { 'Content-Type': 'application/json' },
      }),
      invalidatesTags: (_r, _e, { id }) => [...simulationTags(id), runListTag(id)],
    }),
    addSimulationAlgorithm: build.mutation<ApiResponseBody, { id: string; algorithm: AlgorithmDescription }>({
      responseSchema: apiResponse,
      query: ({ id, algorithm }) => ({ url: `runner/${encodeURIComponent(id)}/algorithm`, method: 'POST', body: algorithm }),
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    updateSimulationAlgorithm: build.mutation<void, { id: string; algorithmId: string; change: AlgorithmChange }>({
      query: ({ id, algorithmId, change }) => ({
        url: `runner/${encodeURIComponent(id)}/algorithm/${encodeURIComponent(algorithmId)}`,
        method: 'PATCH',
        body: change,
      }),
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    deleteSimulationAlgorithm: build.mutation<void, { id: string; algorithmId: string }>({
      query: ({ id, algorithmId }) => ({
        url: `runner/${encodeURIComponent(id)}/algorithm/${encodeURIComponent(algorithmId)}`,
        method: 'DELETE',
      }),
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    addSimulationDataSource: build.mutation<null, { id: string; source: DataSourceDescription }>({
      queryFn: async ({ id, source }, _api, _extra, baseQuery) => {
        if (source.type === 'historical') {
          const problem = checkHistoricalRange(source.start, source.end, new Date());
          if (problem) return { error: { status: 'CUSTOM_ERROR', error: problem } };
        }
        const result = await baseQuery({ url: `runner/${encodeURIComponent(id)}/data`, method: 'POST', body: source });
        return result.error ? { error: result.error } : { data: null };
      },
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    updateSimulationDataSource: build.mutation<null, { id: string; sourceId: string; change: { start?: string; end?: string; interval?: string } }>({
      queryFn: async ({ id, sourceId, change }, _api, _extra, baseQuery) => {
        if (change.start !== undefined) {
          const problem = checkHistoricalRange(change.start, change.end, new Date());
          if (problem) return { error: { status: 'CUSTOM_ERROR', error: problem } };
        }
        const result = await baseQuery({
          url: `runner/${encodeURIComponent(id)}/data/${encodeURIComponent(sourceId)}`,
          method: 'PATCH',
          body: change,
        });
        return result.error ? { error: result.error } : { data: null };
      },
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    deleteSimulationDataSources: build.mutation<void, { id: string; sources: string[] }>({
      query: ({ id, sources }) => ({ url: `runner/${encodeURIComponent(id)}/data`, method: 'DELETE', body: sources }),
      invalidatesTags: (_r, _e, { id }) => simulationTags(id),
    }),
    deleteSimulation: build.mutation<void, string>({
      query: (id) => ({ url: `runner/${encodeURIComponent(id)}`, method: 'DELETE' }),
      invalidatesTags: (_r, _e, id) => simulationTags(id),
    }),

    getRuns: build.query<RunSummary[], string>({
      query: (runnerId) => `runner/${encodeURIComponent(runnerId)}/run`,
      responseSchema: list(runSummary),
      providesTags: (result, _e, runnerId) => [
        ...(result ?? []).map((r) => ({ type: 'Run' as const, id: r.id })),
        runListTag(runnerId),
      ],
    }),
    getRun: build.query<RunSummary, { runnerId: string; runId: string }>({
      query: ({ runnerId, runId }) => `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}`,
      responseSchema: runSummary,
      providesTags: (_r, _e, { runId }) => [{ type: 'Run', id: runId }],
    }),
    updateRun: build.mutation<void, { runnerId: string; runId: string; change: { label?: string | null; tags?: string[] } }>({
      query: ({ runnerId, runId, change }) => ({
        url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}`,
        method: 'PATCH',
        body: change,
      }),
      invalidatesTags: (_r, _e, { runnerId, runId }) => [{ type: 'Run', id: runId }, runListTag(runnerId)],
    }),
    deleteRun: build.mutation<void, { runnerId: string; runId: string }>({
      query: ({ runnerId, runId }) => ({
        url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}`,
        method: 'DELETE',
      }),
      invalidatesTags: (_r, _e, { runnerId, runId }) => [{ type: 'Run', id: runId }, runListTag(runnerId)],
    }),
    restoreRun: build.mutation<Runner, { runnerId: string; runId: string }>({
      responseSchema: runner,
      query: ({ runnerId, runId }) => ({
        url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}/restore`,
        method: 'POST',
      }),
      invalidatesTags: (_r, _e, { runnerId }) => simulationTags(runnerId),
    }),
    getRunData: build.query<DataWindow, { runnerId: string; runId: string; query: Query }>({
      responseSchema: dataWindow,
      query: ({ runnerId, runId, query }) => ({ url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}/data`, params: query }),
    }),
    getRunPerformance: build.query<PerformancePage, { runnerId: string; runId: string; query: Query }>({
      responseSchema: performancePage,
      query: ({ runnerId, runId, query }) => ({ url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}/performance`, params: query }),
    }),
    getRunActions: build.query<ActionsPage, { runnerId: string; runId: string; query: Query }>({
      responseSchema: actionsPage,
      query: ({ runnerId, runId, query }) => ({ url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}/actions`, params: query }),
    }),
    getRunAccount: build.query<AccountPage, { runnerId: string; runId: string; query: Query }>({
      responseSchema: accountPage,
      query: ({ runnerId, runId, query }) => ({ url: `runner/${encodeURIComponent(runnerId)}/run/${encodeURIComponent(runId)}/account`, params: query }),
    }),

    getLiveRecord: build.query<LiveRunInfo, string>({
      responseSchema: liveRunInfo,
      query: (runnerId) => `live/${encodeURIComponent(runnerId)}`,
      providesTags: (_r, _e, runnerId) => [{ type: 'LiveRun', id: runnerId }],
    }),
    getLiveData: build.query<DataWindow, { runnerId: string; query: Query }>({
      responseSchema: dataWindow,
      query: ({ runnerId, query }) => ({ url: `live/${encodeURIComponent(runnerId)}/data`, params: query }),
      keepUnusedDataFor: 0,
    }),
    getLivePerformance: build.query<PerformancePage, { runnerId: string; query: Query }>({
      responseSchema: performancePage,
      query: ({ runnerId, query }) => ({ url: `live/${encodeURIComponent(runnerId)}/performance`, params: query }),
      keepUnusedDataFor: 0,
    }),
    getLiveActions: build.query<ActionsPage, { runnerId: string; query: Query }>({
      responseSchema: actionsPage,
      query: ({ runnerId, query }) => ({ url: `live/${encodeURIComponent(runnerId)}/actions`, params: query }),
      keepUnusedDataFor: 0,
    }),

    getAlgorithms: build.query<AlgorithmDefinition[], void>({
      query: () => 'algorithms',
      responseSchema: list(algorithmDefinition),
      providesTags: ['Algorithm'],
    }),
    getAssets: build.query<AssetRecord[], string | undefined>({
      query: (type) => ({ url: 'asset', params: { type } }),
      responseSchema: list(asset),
      serializeQueryArgs: ({ queryArgs, endpointName }) => `${endpointName}(${queryArgs ?? 'all'})`,
      keepUnusedDataFor: REFERENCE_KEEP,
    }),
    getTickers: build.query<TickerRecord[], Query | undefined>({
      query: (params) => ({ url: 'ticker', params: params ?? {} }),
      responseSchema: list(ticker),
      serializeQueryArgs: ({ queryArgs, endpointName }) => `${endpointName}(${tickerQueryKey(queryArgs)})`,
      keepUnusedDataFor: REFERENCE_KEEP,
    }),
    getVenues: build.query<Venue[], void>({ query: () => 'venue', responseSchema: list(venue), keepUnusedDataFor: REFERENCE_KEEP }),
    getLiveVenues: build.query<LiveVenue[], void>({ query: () => 'venue/live', responseSchema: list(liveVenue), keepUnusedDataFor: REFERENCE_KEEP }),
    getEngineInfo: build.query<EngineInfo, void>({ query: () => 'info', responseSchema: engineInfo, keepUnusedDataFor: REFERENCE_KEEP }),

    getDatasets: build.query<RepositoryInfo[], void>({ query: () => 'repository', responseSchema: list(dataset), providesTags: ['Dataset'] }),
    createDataset: build.mutation<string, { ticker: string; interval: string; start: string; end: string }>({
      query: (body) => ({ url: 'repository', method: 'POST', body }),
      rawResponseSchema: apiResponse,
      transformResponse: (answer: ApiResponseBody) => jobTopic(answer.details),
      invalidatesTags: ['DownloadJob'],
    }),
    getRepositoryJobs: build.query<EngineDownloadJob[], void>({ query: () => 'repository/job', responseSchema: list(downloadJob), providesTags: ['DownloadJob'] }),

    getPlugins: build.query<PluginRegistration[], void>({ query: () => 'plugin', responseSchema: list(plugin), providesTags: ['Plugin'] }),
    uploadPlugin: build.mutation<PluginRegistration, { file: File; override?: boolean }>({
      responseSchema: plugin,
      query: ({ file, override }) => {
        const form = new FormData();
        form.append('package', file, file.name);
        return {
          url: 'plugin/upload',
          method: 'POST',
          body: form,
          params: override ? { override: 'true' } : undefined,
          timeout: UPLOAD_TIMEOUT_MS,
        };
      },
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    linkPlugin: build.mutation<PluginRegistration, PluginLinkRequest>({
      responseSchema: plugin,
      query: (body) => ({ url: 'plugin/link', method: 'POST', body, timeout: UPLOAD_TIMEOUT_MS }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    buildPlugin: build.mutation<PluginRegistration, string>({
      responseSchema: plugin,
      query: (id) => ({ url: `plugin/${encodeURIComponent(id)}/build`, method: 'POST', timeout: UPLOAD_TIMEOUT_MS }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    loadPlugin: build.mutation<PluginRegistration, string>({
      responseSchema: plugin,
      query: (id) => ({ url: `plugin/${encodeURIComponent(id)}/load`, method: 'POST' }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    unloadPlugin: build.mutation<PluginRegistration, string>({
      responseSchema: plugin,
      query: (id) => ({ url: `plugin/${encodeURIComponent(id)}/unload`, method: 'POST' }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    reloadPlugin: build.mutation<PluginRegistration, string>({
      responseSchema: plugin,
      query: (id) => ({ url: `plugin/${encodeURIComponent(id)}/reload`, method: 'POST' }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),
    deletePlugin: build.mutation<ApiResponseBody, string>({
      responseSchema: apiResponse,
      query: (id) => ({ url: `plugin/${encodeURIComponent(id)}`, method: 'DELETE' }),
      invalidatesTags: ['Plugin', 'Algorithm'],
    }),

    getSecrets: build.query<SecretForm[], void>({ query: () => 'secret', responseSchema: list(secretForm), providesTags: [{ type: 'Secret', id: 'LIST' }] }),
    clearSecret: build.mutation<void, string>({
      query: (name) => ({ url: `secret/${encodeURIComponent(name)}`, method: 'DELETE' }),
      invalidatesTags: [{ type: 'Secret', id: 'LIST' }],
    }),
  }),
});

export const {
  useGetSimulationsQuery,
  useGetLiveSimulationsQuery,
  useGetSimulationQuery,
  useCreateSimulationMutation,
  useUpdateSimulationMutation,
  useOperateSimulationMutation,
  useAddSimulationAlgorithmMutation,
  useUpdateSimulationAlgorithmMutation,
  useDeleteSimulationAlgorithmMutation,
  useAddSimulationDataSourceMutation,
  useUpdateSimulationDataSourceMutation,
  useDeleteSimulationDataSourcesMutation,
  useDeleteSimulationMutation,
  useGetRunsQuery,
  useGetRunQuery,
  useUpdateRunMutation,
  useDeleteRunMutation,
  useRestoreRunMutation,
  useGetRunDataQuery,
  useGetRunPerformanceQuery,
  useGetRunActionsQuery,
  useGetRunAccountQuery,
  useGetLiveRecordQuery,
  useGetLiveDataQuery,
  useGetLivePerformanceQuery,
  useGetLiveActionsQuery,
  useGetAlgorithmsQuery,
  useGetAssetsQuery,
  useGetTickersQuery,
  useGetVenuesQuery,
  useGetLiveVenuesQuery,
  useGetEngineInfoQuery,
  useGetDatasetsQuery,
  useCreateDatasetMutation,
  useGetRepositoryJobsQuery,
  useGetPluginsQuery,
  useUploadPluginMutation,
  useLinkPluginMutation,
  useBuildPluginMutation,
  useLoadPluginMutation,
  useUnloadPluginMutation,
  useReloadPluginMutation,
  useDeletePluginMutation,
  useGetSecretsQuery,
  useClearSecretMutation,
} = engineApi;

// useRunnersQuery: the runner list of one kind (the other list's query is skipped).
export function useRunnersQuery(kind: 'simulation' | 'live') {
  const simulations = useGetSimulationsQuery(undefined, { skip: kind !== 'simulation' });
  const live = useGetLiveSimulationsQuery(undefined, { skip: kind !== 'live' });
  return kind === 'simulation' ? simulations : live;
}

// The id of a download job, which the engine names as the `topic` of its answer's details.
function jobTopic(details: unknown): string {
  const topic = typeof details === 'object' && details !== null ? (details as { topic?: unknown }).topic : undefined;
  return typeof topic === 'string' ? topic : '';
}

// A refused plug-in request: the engine's reason (`reason` inside the answer's `details`), and
// what it adds (`details` inside that).
function refusalDetails(failure: unknown): Record<string, unknown> | null {
  const body = apiErrorResult(failure);
  const details = body?.details;
  return typeof details === 'object' && details !== null && !Array.isArray(details) ? (details as Record<string, unknown>) : null;
}
export function pluginRefusalReason(failure: unknown): string | null {
  const reason = refusalDetails(failure)?.reason;
  return typeof reason === 'string' ? reason : null;
}
export function pluginRefusalDetails(failure: unknown): unknown {
  return refusalDetails(failure)?.details ?? null;
}
