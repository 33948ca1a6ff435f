// The failure value every request gives its caller, and the sentences pages show for it.

import { apiResponse, type ApiResponseBody } from './records';
import { fits } from './shape';
export type { ApiResponseBody };

export type ApiFailure =
  | { status: number; data: unknown }
  | { status: 'FETCH_ERROR'; error: string }
  | { status: 'TIMEOUT_ERROR'; error: string }
  | { status: 'PARSING_ERROR'; originalStatus: number; data: string; error: string }
  | { status: 'CUSTOM_ERROR'; error: string; data?: unknown };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

export function isApiFailure(value: unknown): value is ApiFailure {
  return isObject(value) && (typeof value.status === 'number' || typeof value.status === 'string') && 'status' in value;
}

export function apiErrorResult(failure: unknown): ApiResponseBody | null {
  if (!isObject(failure)) return null;
  const data = failure.data;
  return fits(apiResponse, data) ? data : null;
}

export function apiErrorStatus(failure: unknown): number | null {
  return isObject(failure) && typeof failure.status === 'number' ? failure.status : null;
}

const STATUS_SENTENCES: Record<number, string> = {
  400: 'The request was rejected as malformed.',
  401: 'Your session is no longer valid.',
  403: 'You are not allowed to do this.',
  404: 'It was not found on the server.',
  409: 'Its current state does not allow this.',
};

function statusSentence(status: number): string {
  if (STATUS_SENTENCES[status]) return STATUS_SENTENCES[status];
  if (status >= 500) return 'The server failed to handle the request.';
  return 'The request failed.';
}

export const TIMEOUT_SENTENCE = 'The engine did not answer in time.';

export function describeApiError(failure: unknown): string {
  if (isObject(failure) && 'status' in failure) {
    const status = failure.status;
    if (status === 'FETCH_ERROR') return 'The server could not be reached.';
    if (status === 'TIMEOUT_ERROR') return TIMEOUT_SENTENCE;
    if (status === 'PARSING_ERROR' || status === 'CUSTOM_ERROR') return String(failure.error ?? '');
    if (typeof status === 'number') {
      let detail = '';
      if (typeof failure.data === 'string') detail = failure.data.trim();
      else {
        const body = apiErrorResult(failure);
        if (body) detail = body.message.trim();
      }
      return `${status}: ${detail || statusSentence(status)}`;
    }
  }
  if (failure instanceof Error) return failure.message;
  return 'Unexpected error.';
}
