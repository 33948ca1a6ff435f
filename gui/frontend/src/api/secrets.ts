// Storing a credential: the one request that bypasses the cache, so the value is never kept in
// it. It goes to the engine the store's settings name (the one every other request goes to).
import { useCallback } from 'react';
import { useStore } from 'react-redux';
import type { GeneralSettings, Settings } from '@/store/settings';
import { requestTarget } from './address';
import { currentAccessToken } from './token';

export class SecretSubmissionError extends Error {
  readonly status: number | null;
  constructor(message: string, status: number | null = null) {
    super(message);
    this.name = 'SecretSubmissionError';
    this.status = status;
  }
}

export async function storeSecret(general: GeneralSettings, name: string, value: Record<string, unknown>): Promise<void> {
  const { baseUrl, problem } = requestTarget(general);
  if (problem) throw new SecretSubmissionError(problem);
  const url = `${baseUrl.replace(/\/+$/, '')}/secret/${encodeURIComponent(name)}`;
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const token = await currentAccessToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let response: Response;
  try {
    response = await fetch(url, {
      method: 'PUT',
      headers,
      body: JSON.stringify(value),
      cache: 'no-store',
      credentials: 'omit',
      signal: AbortSignal.timeout(30_000),
    });
  } catch {
    throw new SecretSubmissionError('The engine could not be reached.');
  }
  if (response.ok) return;
  let message = '';
  try {
    const body: unknown = JSON.parse(await response.text());
    if (typeof body === 'object' && body !== null && typeof (body as { message?: unknown }).message === 'string')
      message = (body as { message: string }).message.trim();
  } catch {
    // No readable body: the status says it.
  }
  throw new SecretSubmissionError(message || `The credential was refused (${response.status}).`, response.status);
}

// storeSecret bound to the store's settings: the engine every other request goes to.
export function useStoreSecret(): (name: string, value: Record<string, unknown>) => Promise<void> {
  const store = useStore<{ settings: Settings }>();
  return useCallback((name, value) => storeSecret(store.getState().settings.general, name, value), [store]);
}
