import { configRecord } from '../../test/records';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router';
import { baseApi } from '@/api/baseApi';
import { engineApi } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { liveStatusChanged } from '@/store/liveSlice';
import { hydrateSettings } from '@/store/settingsSlice';
import { coerceSettings } from '@/store/settings';
import { makeStore } from '@/store/store';
import * as toasts from './toast';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { TooltipProvider } from '@/components/ui/tooltip';
import { SimulationPage } from '@/simulation/SimulationPage';
import { NotificationManager } from './NotificationManager';

const ID = '0b6d2c55-6f6e-4c53-9a7e-2c9a1b0c1d01';
let status: Runner['status'] = 'running';
let engine: EngineStandIn;

function runner(s: Runner['status']): Runner {
  return {
    id: ID,
    type: 'simulation',
    name: 'Momentum',
    status: s,
    created_at: '2026-01-01T00:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: configRecord(),
    data: {},
    algorithms: {},
  };
}

const RUN = '0b6d2c55-6f6e-4c53-9a7e-2c9a1b0c1d02';
const REASON = 'Cannot prepare data source d: the month 2024-03 is not in the repository and no data plane is configured';
const failedRun = {
  id: RUN,
  label: null,
  tags: [],
  started_at: '2026-01-02T00:00:00Z',
  finished_at: '2026-01-02T00:00:01Z',
  outcome: { type: 'failed', message: REASON },
  steps_completed: 0,
  steps_total: 100,
  runner: runner('ready'),
  results: null,
};

beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner': (req, res) => json(200, req.url.includes('type=live') ? [] : [runner(status)])(req, res),
    [`GET /v1/runner/${ID}`]: (req, res) => json(200, runner(status))(req, res),
    [`GET /v1/runner/${ID}/run`]: json(200, [failedRun]),
    [`GET /v1/runner/${ID}/run/${RUN}`]: json(200, failedRun),
    'GET /v1/algorithms': json(200, []),
    'GET /v1/asset': json(200, []),
    'GET /v1/ticker': json(200, []),
  });
});
afterAll(() => engine.close());

const shown: { title: string; body: string; instance: { onclick: (() => void) | null } }[] = [];
class FakeNotification {
  static permission = 'granted';
  onclick: (() => void) | null = null;
  constructor(title: string, options: { body: string }) {
    shown.push({ title, body: options.body, instance: this });
  }
  close() {}
}

afterEach(() => {
  shown.length = 0;
  status = 'running';
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function Where() {
  const path = useLocation().pathname;
  return (
    <>
      <output data-testid="where">{path}</output>
      {path === `/simulations/${ID}` && <SimulationPage simulationId={ID} />}
    </>
  );
}

function mount(notifications: Record<string, boolean>, focused: boolean) {
  vi.stubGlobal('Notification', FakeNotification);
  vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
  vi.spyOn(window, 'focus').mockImplementation(() => {});
  const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
  store.dispatch(
    hydrateSettings(
      coerceSettings({
        general: { apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: '127.0.0.1', port: engine.port } },
        notifications,
      }),
    ),
  );
  const router = createMemoryRouter(
    [
      {
        path: '*',
        element: (
          <>
            <NotificationManager />
            <Where />
          </>
        ),
      },
    ],
    { initialEntries: ['/algorithms'] },
  );
  render(
    <Provider store={store}>
      <TooltipProvider>
        <RouterProvider router={router} />
      </TooltipProvider>
    </Provider>,
  );
  return store;
}

// The runner is seen running (the manager follows its topic), then the engine reports it ended
// and the list is fetched again (the manager has drawn that list once it stops following).
async function runEnds(store: ReturnType<typeof mount>, to: Runner['status']) {
  const following = () => store.liveConnection()?.topics.get(ID)?.count ?? 0;
  await waitFor(() => expect(following()).toBe(1));
  status = to;
  await act(async () => {
    store.dispatch(baseApi.util.invalidateTags(['Simulation']));
  });
  await waitFor(() => expect(following()).toBe(0));
  expect(engineApi.endpoints.getSimulations.select()(store.getState()).data?.[0]?.status).toBe(to);
}

describe('NotificationManager', () => {
  it('says nothing while the window has focus', async () => {
    const offer = vi.spyOn(toasts.toast, 'plain');
    const store = mount({ enabled: true, offered: true }, true);
    await runEnds(store, 'ready');
    expect(shown).toEqual([]);
    expect(offer).not.toHaveBeenCalled();
  });

  it('tells of a finished run in the background, and its click opens the runner', async () => {
    const store = mount({ enabled: true, offered: true }, false);
    await runEnds(store, 'ready');
    await waitFor(() => expect(shown.map((s) => s.title)).toEqual(['Momentum finished']));
    expect(shown[0].body).toBe('The run completed. Its results are ready.');
    act(() => shown[0].instance.onclick?.());
    expect(screen.getByTestId('where').textContent).toBe(`/simulations/${ID}`);
  });

  it("tells of a failed run, and its click opens the runner's page with the engine's reason", async () => {
    const store = mount({ enabled: true, offered: true }, false);
    await runEnds(store, 'error');
    await waitFor(() => expect(shown.map((s) => s.title)).toEqual(['Momentum failed']));
    expect(shown[0].body).toBe('The run ended on an error. Open it to see what happened.');
    act(() => shown[0].instance.onclick?.());
    expect(screen.getByTestId('where').textContent).toBe(`/simulations/${ID}`);
    // The newest run is the one shown: the failed one, with why it failed.
    const selected = await screen.findByTestId('selected-run');
    expect(await within(selected).findByText(REASON)).toBeInTheDocument();
  });

  it('keeps a kind that is switched off quiet', async () => {
    const store = mount({ enabled: true, offered: true, runFinished: false }, false);
    await runEnds(store, 'error');
    expect(shown).toEqual([]);
  });

  it('offers notifications once, when the user comes back, instead of showing one', async () => {
    const offer = vi.spyOn(toasts.toast, 'plain');
    const store = mount({ enabled: false, offered: false }, false);
    await runEnds(store, 'stopped');
    expect(shown).toEqual([]);
    expect(offer).not.toHaveBeenCalled();
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    act(() => void window.dispatchEvent(new Event('focus')));
    await waitFor(() => expect(offer).toHaveBeenCalledTimes(1));
    expect(offer.mock.calls[0][0]).toBe('Want to hear when a run finishes?');
    expect(store.getState().settings.notifications.offered).toBe(true);
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(offer).toHaveBeenCalledTimes(1);
  });

  it('tells of a connection lost for a minute and of its return, not of a shorter drop', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const store = mount({ enabled: true, offered: true }, false);
    const to = (s: 'live' | 'reconnecting') => act(() => void store.dispatch(liveStatusChanged({ status: s, attempt: 1, error: null })));
    to('live');
    to('reconnecting');
    await act(async () => void vi.advanceTimersByTime(59_000));
    to('live');
    expect(shown).toEqual([]);
    to('reconnecting');
    await act(async () => void vi.advanceTimersByTime(61_000));
    expect(shown.map((s) => s.title)).toEqual(['Lost the connection to Quarvelline']);
    to('live');
    expect(shown.map((s) => s.title)).toEqual(['Lost the connection to Quarvelline', 'Reconnected to Quarvelline']);
  });
});
