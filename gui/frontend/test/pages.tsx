// What the page tests set up around a page: the page's store on a stand-in engine, and a page
// drawn on a route inside the providers the app gives its pages.
import type { ReactElement } from 'react';
import { act, render } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { TooltipProvider } from '@/components/ui/tooltip';
import { ChartFactoryContext, type ChartFactory } from '@/charts/useEChart';
import { handleEvent } from '@/live/dispatch';
import { toast } from '@/notifications/toast';
import { setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import { makeStore, type AppStore } from '@/store/store';

// The page's store with the engine at 127.0.0.1:`port`; its live connection watches neither the
// page's visibility nor the network's.
export function storeOnEngine(port: number): AppStore {
  const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
  store.dispatch(setApiEndpoint('custom'));
  store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port }));
  return store;
}

// `page` at `path` (it answers every path) with the store, tooltips and, when given, `charts`.
export function renderOnRoute(store: AppStore, page: ReactElement, path: string, charts?: ChartFactory) {
  const router = createMemoryRouter([{ path: '*', element: page }], { initialEntries: [path] });
  const routed = <RouterProvider router={router} />;
  render(
    <Provider store={store}>
      <TooltipProvider>{charts ? <ChartFactoryContext.Provider value={charts}>{routed}</ChartFactoryContext.Provider> : routed}</TooltipProvider>
    </Provider>,
  );
  return router;
}

// An event of `topic` reaching the page as the live connection hands it on, published at
// `timestamp` (now when not given).
export function eventTo(store: AppStore, topic: string, payload: unknown, timestamp = new Date().toISOString()) {
  return act(() => handleEvent(topic, timestamp, payload, { dispatch: store.dispatch, getState: store.getState, toast, now: () => new Date() }));
}
