// The one client of the engine's HTTP API: an RTK Query cache whose requests carry the access
// token, go to the address the settings name, and always end, with an answer or a failure value.
import { createApi, fetchBaseQuery, type BaseQueryFn, type FetchArgs } from '@reduxjs/toolkit/query/react';
import type { Settings } from '@/store/settings';
import { requestTarget } from './address';
import type { ApiFailure } from './errors';
import { issuePath } from './shape';
import { currentAccessToken } from './token';

export function answerProblem(issues: readonly { message: string; path?: readonly (PropertyKey | { key: PropertyKey })[] }[]): string {
  const first = issues[0];
  if (!first) return "The engine's answer does not have the expected form.";
  const path = (first.path ?? []).map((k) => (typeof k === 'object' ? k.key : k)).map((k) => (typeof k === 'number' ? k : String(k)));
  return `The engine's answer does not have the expected form: ${issuePath(path)} ${first.message}.`;
}

export const TAG_TYPES = ['Simulation', 'Run', 'LiveRun', 'Secret', 'Plugin', 'Algorithm', 'Dataset', 'DownloadJob'] as const;
export type TagType = (typeof TAG_TYPES)[number];

// Every request is given up after this long; uploads get longer (their endpoints say so).
export const REQUEST_TIMEOUT_MS = 30_000;
export const UPLOAD_TIMEOUT_MS = 300_000;

export function runListTag(runnerId: string): { type: 'Run'; id: string } {
  return { type: 'Run', id: `LIST-${runnerId}` };
}

const pipelines = new Map<string, ReturnType<typeof fetchBaseQuery>>();

function pipelineFor(baseUrl: string) {
  let pipeline = pipelines.get(baseUrl);
  if (!pipeline) {
    pipeline = fetchBaseQuery({
      baseUrl,
      timeout: REQUEST_TIMEOUT_MS,
      credentials: 'omit',
      prepareHeaders: async (headers) => {
        const token = await currentAccessToken();
        if (token) headers.set('Authorization', `Bearer ${token}`);
        if (!headers.has('accept')) headers.set('accept', 'application/json');
        return headers;
      },
    });
    pipelines.set(baseUrl, pipeline);
  }
  return pipeline;
}

export type EngineArgs = string | (FetchArgs & { timeout?: number });

const engineBaseQuery: BaseQueryFn<EngineArgs, unknown, ApiFailure> = async (args, api, extra) => {
  const general = (api.getState() as { settings: Settings }).settings.general;
  const { baseUrl, problem } = requestTarget(general);
  if (problem) return { error: { status: 'CUSTOM_ERROR', error: problem } };
  const result = await pipelineFor(baseUrl)(args, api, extra as object);
  if (result.error) return { error: result.error as ApiFailure, meta: result.meta };
  return { data: result.data, meta: result.meta };
};

export const baseApi = createApi({
  reducerPath: 'api',
  baseQuery: engineBaseQuery,
  tagTypes: TAG_TYPES,
  keepUnusedDataFor: 60,
  refetchOnMountOrArgChange: false,
  refetchOnFocus: false,
  refetchOnReconnect: false,
  invalidationBehavior: 'delayed',
  // An answer without the shape of its record fails like a refusal, with the member that
  // does not fit, and is never cached.
  catchSchemaFailure: (failure) => ({ status: 'CUSTOM_ERROR' as const, error: answerProblem(failure.issues), data: failure.value }),
  endpoints: () => ({}),
});
