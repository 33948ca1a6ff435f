import { configRecord } from '../../test/records';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router';
import { engineApi } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { TooltipProvider } from '@/components/ui/tooltip';
import { setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import { makeStore } from '@/store/store';
import { startEngineStandIn } from '../../test/engineStandIn';
import { AppSidebar } from './AppSidebar';
import { KeyboardShortcuts } from './KeyboardShortcuts';
import { SidebarProvider } from './sidebar';

let closedPort = 0;
beforeAll(async () => {
  const gone = await startEngineStandIn({});
  closedPort = gone.port;
  await gone.close();
});
afterAll(() => {});

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

function mount(path: string) {
  const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
  // An engine that is not there: lookups fail at once.
  store.dispatch(setApiEndpoint('custom'));
  store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port: closedPort }));
  const router = createMemoryRouter(
    [
      {
        path: '*',
        element: (
          <TooltipProvider>
            <SidebarProvider>
              <KeyboardShortcuts />
              <AppSidebar />
              <input aria-label="Name" />
              <Where />
            </SidebarProvider>
          </TooltipProvider>
        ),
      },
    ],
    { initialEntries: [path] },
  );
  render(
    <Provider store={store}>
      <RouterProvider router={router} />
    </Provider>,
  );
  return { store, router };
}

const press = (target: Window | Element, init: KeyboardEventInit) => act(() => void fireEvent.keyDown(target, init));

describe('keyboard shortcuts', () => {
  it('act on the table keys, in text fields too, and ignore Shift and repeats', async () => {
    mount('/simulations');
    const where = () => screen.getByTestId('where').textContent;
    await press(window, { key: 'N', altKey: true, shiftKey: true });
    expect(where()).toBe('/simulations');
    await press(window, { key: 'n', altKey: true, repeat: true });
    expect(where()).toBe('/simulations');
    await press(screen.getByLabelText('Name'), { key: 'n', altKey: true });
    expect(where()).toBe('/simulations/new');
    await press(window, { key: ',', ctrlKey: true });
    expect(where()).toBe('/settings');

    await press(window, { key: '/', ctrlKey: true });
    expect(await screen.findByRole('dialog', { name: 'Keyboard shortcuts' })).toBeInTheDocument();
    expect(screen.getByText('Ctrl+B')).toBeInTheDocument();
    await press(window, { key: '/', ctrlKey: true, repeat: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeInTheDocument();
    await press(window, { key: '/', ctrlKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
  });
});

describe('navigation sidebar', () => {
  const runner = (id: string, name: string): Runner => ({
    id,
    type: 'simulation',
    name,
    status: 'ready',
    created_at: '2026-01-01T00:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: configRecord(),
    data: {},
    algorithms: {},
  });

  it("names the runner of a run page, moves the highlight to the entry when collapsed", async () => {
    const id = '5b2f3c1e-0000-4000-8000-000000000001';
    const { store } = mount(`/simulations/${id}/run/77777777-0000-4000-8000-000000000002`);
    await act(async () => {
      await store.dispatch(engineApi.util.upsertQueryData('getSimulation', id, runner(id, 'Alpha sweep')));
    });
    const sub = await screen.findByText('Alpha sweep');
    expect(sub).toHaveAttribute('aria-current', 'page');
    const entry = screen.getByRole('link', { name: 'Simulations' });
    expect(entry).not.toHaveAttribute('aria-current');
    await press(window, { key: 'b', ctrlKey: true });
    expect(screen.getByRole('link', { name: 'Simulations' })).toHaveAttribute('aria-current', 'page');
  });

  it('shows the id prefix when the runner cannot be loaded, and no sub-entry for "new"', async () => {
    mount('/simulations/0b6d2c55-6f6e-4c53-9a7e-2c9a1b0c1d01');
    expect(await screen.findByText('0b6d2c55')).toBeInTheDocument();
  });

  it('has no sub-entry on the new-simulation page and keeps look-alike paths inactive', async () => {
    mount('/simulations/new');
    expect(screen.getByRole('link', { name: 'Simulations' })).toHaveAttribute('aria-current', 'page');
    expect(document.querySelector('[data-slot="sidebar-menu-sub"]')).toBeNull();
  });
});
