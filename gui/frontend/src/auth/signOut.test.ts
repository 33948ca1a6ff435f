import { describe, expect, it, vi } from 'vitest';

// The identity client's sign-out, made to fail: the page must still end signed out.
vi.mock('aws-amplify/auth', async (original) => ({
  ...(await original<typeof import('aws-amplify/auth')>()),
  signOut: vi.fn(async () => {
    throw new Error('The user pool could not be reached.');
  }),
}));

import { engineApi } from '@/api/endpoints';
import { setAuthenticated } from '@/store/authSlice';
import { downloadStarted } from '@/store/downloadJobsSlice';
import { makeStore } from '@/store/store';
import { signOutSession } from './identity';

describe('signOutSession', () => {
  it('empties the store and the cache even when the identity client fails, then reports the failure', async () => {
    const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
    store.dispatch(setAuthenticated({ username: 'u', email: 'u@example.com', name: 'U', lastName: 'V', pictureUrl: null }));
    store.dispatch(downloadStarted({ id: 'job-1', request: { ticker: 't', interval: '1h', start: 's', end: 'e' } }));
    await store.dispatch(engineApi.util.upsertQueryData('getVenues', undefined, [{ code: 'XBIN', name: 'Binance' }]));
    expect(engineApi.endpoints.getVenues.select()(store.getState()).data).toHaveLength(1);

    const failure = await signOutSession(store.dispatch).catch((e: Error) => e);

    expect((failure as Error).message).toBe('The user pool could not be reached.');
    const state = store.getState();
    expect(state.auth).toEqual({ status: 'unauthenticated', user: null });
    expect(state.downloadJobs.jobs).toEqual({});
    expect(engineApi.endpoints.getVenues.select()(state).data).toBeUndefined();
    expect(state.live.status).toBe('offline');
  });
});
