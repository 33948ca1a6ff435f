// The store middleware that owns the page's LiveConnection and maps the live actions to it.
import type { Middleware } from '@reduxjs/toolkit';
import { addressProblem, effectiveAddress, FALLBACK_WEBSOCKET_URL, webSocketUrlFor } from '@/api/address';
import { currentAccessToken } from '@/api/token';
import { setUnauthenticated } from '@/store/authSlice';
import {
  connectRequested,
  disconnectRequested,
  liveStatusChanged,
  subscribeRequested,
  unsubscribeRequested,
} from '@/store/liveSlice';
import { readSettings, type Settings } from '@/store/settings';
import { toast as realToast, type Toaster } from '@/notifications/toast';
import { LiveConnection, NoAccessTokenError, type LiveConnectionOptions } from './connection';
import { handleFrame, resynchronise } from './dispatch';

export interface LiveMiddlewareOptions {
  // Replaces parts of the connection's surroundings (tests: a socket factory, a random source).
  connection?: Partial<LiveConnectionOptions>;
  toast?: Toaster;
}

export function createLiveConnectionMiddleware(options: LiveMiddlewareOptions = {}): {
  middleware: Middleware;
  connection: () => LiveConnection | null;
} {
  let instance: LiveConnection | null = null;
  const middleware: Middleware = (api) => {
    const toast = options.toast ?? realToast;
    const ctx = { dispatch: api.dispatch, getState: api.getState, toast, now: () => new Date() };
    instance = new LiveConnection({
      target: async () => {
        const state = api.getState() as { settings?: Settings };
        const general = state.settings?.general ?? readSettings().general;
        const problem = addressProblem(effectiveAddress(general));
        if (problem) throw new Error(problem);
        const url = webSocketUrlFor(general) ?? FALLBACK_WEBSOCKET_URL;
        const token = await currentAccessToken();
        if (!token) throw new NoAccessTokenError();
        return { url, token };
      },
      createSocket: (url, protocols) => new WebSocket(url, protocols),
      onStatus: (report) => api.dispatch(liveStatusChanged(report)),
      onReady: (reconnected) => {
        if (reconnected) resynchronise(ctx);
      },
      onFrame: (frame) => handleFrame(frame, ctx),
      random: Math.random,
      now: () => new Date(),
      visibility: typeof document !== 'undefined' ? document : null,
      connectivity: typeof window !== 'undefined' ? window : null,
      ...options.connection,
    });
    const connection = instance;
    return (next) => (action) => {
      if (connectRequested.match(action)) connection.connect();
      else if (disconnectRequested.match(action)) connection.disconnect();
      else if (setUnauthenticated.match(action)) connection.disconnect({ forgetTopics: true });
      else if (subscribeRequested.match(action)) connection.subscribe(action.payload);
      else if (unsubscribeRequested.match(action)) connection.unsubscribe(action.payload);
      return next(action);
    };
  };
  return { middleware, connection: () => instance };
}
