import { describe, expect, it } from 'vitest';
import { apiErrorResult, apiErrorStatus, describeApiError } from './errors';

describe('describeApiError', () => {
  const body = (message: string) => ({ result: 'Error', message, timestamp: '2026-01-01T00:00:00Z' });
  const cases: { name: string; failure: unknown; want: string }[] = [
    { name: 'unreachable', failure: { status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, want: 'The server could not be reached.' },
    { name: 'timed out', failure: { status: 'TIMEOUT_ERROR', error: 'AbortError' }, want: 'The engine did not answer in time.' },
    { name: 'parse failure gives the parser message', failure: { status: 'PARSING_ERROR', originalStatus: 200, data: '<html>', error: 'SyntaxError: Unexpected token <' }, want: 'SyntaxError: Unexpected token <' },
    { name: 'custom check', failure: { status: 'CUSTOM_ERROR', error: 'Set a range to add sources.' }, want: 'Set a range to add sources.' },
    { name: '409 with an ApiResponse', failure: { status: 409, data: body('Runner is paused') }, want: '409: Runner is paused' },
    { name: 'message trimmed', failure: { status: 400, data: body('  Invalid query parameter for type \n') }, want: '400: Invalid query parameter for type' },
    { name: 'text body trimmed', failure: { status: 502, data: ' bad gateway ' }, want: '502: bad gateway' },
    { name: '404 with empty body', failure: { status: 404, data: null }, want: '404: It was not found on the server.' },
    { name: '502 with empty body', failure: { status: 502, data: null }, want: '502: The server failed to handle the request.' },
    { name: '401 blank message', failure: { status: 401, data: body('   ') }, want: '401: Your session is no longer valid.' },
    { name: '400 empty', failure: { status: 400, data: '' }, want: '400: The request was rejected as malformed.' },
    { name: '403', failure: { status: 403, data: {} }, want: '403: You are not allowed to do this.' },
    { name: '409 empty', failure: { status: 409, data: null }, want: '409: Its current state does not allow this.' },
    { name: '418', failure: { status: 418, data: null }, want: '418: The request failed.' },
    { name: 'object without result', failure: { status: 500, data: { message: 'no result field' } }, want: '500: The server failed to handle the request.' },
    { name: 'thrown error', failure: new Error('boom'), want: 'boom' },
    { name: 'a number', failure: 42, want: 'Unexpected error.' },
    { name: 'undefined', failure: undefined, want: 'Unexpected error.' },
  ];
  for (const c of cases) it(c.name, () => expect(describeApiError(c.failure)).toBe(c.want));
});

describe('error readers', () => {
  it('reads the body and status only when they are there', () => {
    const refusal = { status: 409, data: { result: 'Error', message: 'plugin in use', details: { reason: 'plugin_in_use' } } };
    expect(apiErrorResult(refusal)?.details).toEqual({ reason: 'plugin_in_use' });
    expect(apiErrorStatus(refusal)).toBe(409);
    expect(apiErrorResult({ status: 'FETCH_ERROR', error: 'x' })).toBeNull();
    expect(apiErrorStatus({ status: 'FETCH_ERROR', error: 'x' })).toBeNull();
    expect(apiErrorResult(null)).toBeNull();
  });
});
