import { describe, expect, it, vi } from 'vitest';
import { render, screen, act } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import * as toasts from '@/notifications/toast';
import { RecordPage } from '@/pages/shellPages';
import { SETTINGS_STORAGE_KEY } from '@/store/settings';
import { makeStore } from '@/store/store';
import { SettingsSync } from './providers';

function newStore() {
  return makeStore({ live: { connection: { visibility: null, connectivity: null } } });
}

describe('SettingsSync', () => {
  it('moves a retired endpoint to this computer, says so once, and writes it back at once', async () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ general: { apiEndpoint: 'cloud' }, appearance: { colorTheme: 'rose', animations: 'no' } }));
    const info = vi.spyOn(toasts.toast, 'info');
    const first = render(
      <Provider store={newStore()}>
        <SettingsSync />
      </Provider>,
    );
    await act(async () => {});
    expect(info).toHaveBeenCalledTimes(1);
    expect(info.mock.calls[0][0]).toBe('Switched to the engine on this computer');
    const stored = JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!);
    expect(stored.general.apiEndpoint).toBe('local');
    expect(stored.appearance).toEqual({ colorTheme: 'rose', fontScale: 'md', animations: true });
    expect(document.documentElement.getAttribute('data-color-theme')).toBe('rose');
    first.unmount();

    render(
      <Provider store={newStore()}>
        <SettingsSync />
      </Provider>,
    );
    await act(async () => {});
    expect(info).toHaveBeenCalledTimes(1);
    localStorage.clear();
  });

  it('never writes the defaults over stored settings before it has read them', async () => {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ charts: { zoomGesture: 'off' } }));
    render(
      <Provider store={newStore()}>
        <SettingsSync />
      </Provider>,
    );
    await act(async () => {});
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!).charts.zoomGesture).toBe('off');
    localStorage.clear();
  });
});

describe('record pages', () => {
  const cases: { path: string; notFound: boolean }[] = [
    { path: '/simulations/abc', notFound: false },
    { path: '/simulations/%E0%A4%A', notFound: true },
    { path: '/simulations/abc/run/%zz', notFound: true },
    { path: '/live/abc/run/def', notFound: false },
  ];
  for (const c of cases)
    it(c.path, async () => {
      const router = createMemoryRouter(
        [
          { path: '/simulations/:id', element: <RecordPage title="Simulation" /> },
          { path: '/simulations/:id/run/:runId', element: <RecordPage title="Run" /> },
          { path: '/live/:id/run/:runId', element: <RecordPage title="Live run" /> },
        ],
        { initialEntries: [c.path] },
      );
      render(
        <Provider store={newStore()}>
          <RouterProvider router={router} />
        </Provider>,
      );
      expect((await screen.findAllByText(/There is nothing here|Simulation|Run/i)).length).toBeGreaterThan(0);
      expect(screen.queryByText('There is nothing here') !== null).toBe(c.notFound);
    });
});
