import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import type { UnknownAction } from '@reduxjs/toolkit';
import { TooltipProvider } from '@/components/ui/tooltip';
import { engineApi } from '@/api/endpoints';
import type { SocketLike } from '@/live/connection';
import { connectRequested } from '@/store/liveSlice';
import { setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import { makeStore, type AppStore } from '@/store/store';
import { ThemeModeProvider } from '@/theme/ThemeMode';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { buildDetailsText, buildLine, readEngineInfo } from './engineInfo';
import { SettingsPage } from './SettingsPage';

const BUILD = {
  name: 'quarvelline',
  version: '0.4.2',
  commit: '0123456789abcdef0123456789abcdef01234567',
  commit_short: '0123456',
  branch: 'main',
  dirty: true,
  commit_date: '2026-03-01T10:00:00Z',
  built_at: 'not a date',
  build_number: 17,
  build_id: 'ci-77',
  profile: 'release',
  target: 'x86_64-unknown-linux-gnu',
  compiler: 'g++ 12.2',
  os: 'Linux',
};

let built: EngineStandIn;
let old: EngineStandIn;
let broken: EngineStandIn;
beforeAll(async () => {
  built = await startEngineStandIn({ 'GET /v1/info': json(200, BUILD), 'GET /v1/runner': json(200, []) });
  old = await startEngineStandIn({});
  broken = await startEngineStandIn({ 'GET /v1/info': json(500, { result: 'Error', message: 'Info broke', timestamp: 'x' }) });
});
afterAll(async () => {
  await Promise.all([built.close(), old.close(), broken.close()]);
});
afterEach(() => {
  delete window.__QUARVELLINE_IPC__;
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  send() {}
  close() {
    this.closed = true;
    this.readyState = 3;
  }
}

interface Rig {
  store: AppStore;
  actions: UnknownAction[];
  sockets: FakeSocket[];
  router: ReturnType<typeof createMemoryRouter>;
}

function renderPage(path: string, port: number | null = null): Rig {
  const actions: UnknownAction[] = [];
  const sockets: FakeSocket[] = [];
  const store = makeStore({
    extraMiddleware: [() => (next) => (action) => (actions.push(action as UnknownAction), next(action))],
    live: {
      connection: {
        target: () => ({ url: 'ws://stand-in/v1/events', token: 'tok' }),
        createSocket: (url) => {
          const s = new FakeSocket(url);
          sockets.push(s);
          return s;
        },
        visibility: null,
        connectivity: null,
      },
    },
  });
  if (port !== null) {
    store.dispatch(setApiEndpoint('custom'));
    store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port }));
  }
  const router = createMemoryRouter([{ path: '/settings', element: <SettingsPage /> }], { initialEntries: [path] });
  render(
    <Provider store={store}>
      <ThemeModeProvider>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </ThemeModeProvider>
    </Provider>,
  );
  return { store, actions, sockets, router };
}

const heading = () => screen.getByRole('heading', { level: 2 }).textContent;
const nav = () => screen.getByRole('navigation', { name: 'Settings categories' });
const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });

describe('SettingsPage categories and search', () => {
  it('opens General for an unknown category and switches category in place', async () => {
    const { router } = renderPage('/settings?category=nonsense');
    expect(heading()).toBe('General');
    const before = router.state.historyAction;
    fireEvent.click(within(nav()).getByRole('button', { name: /Charts/ }));
    await waitFor(() => expect(heading()).toBe('Charts'));
    expect(router.state.location.search).toBe('?category=charts');
    expect(router.state.historyAction).toBe('REPLACE');
    expect(before).toBe('POP');
    expect(within(nav()).getByRole('button', { name: /Charts/ })).toHaveAttribute('aria-current', 'page');
  });

  // query, listed categories as "label count" texts, the shown heading
  const cases: [string, string[], string | null][] = [
    ['font', ['Appearance1'], 'Appearance'],
    ['zo', ['Appearance1', 'Charts1'], 'Appearance'],
    ['gdpr', ['Privacy'], 'Privacy'],
    ['xylophone', [], null],
  ];
  it.each(cases)('searching %j lists %j', (query, listed, shown) => {
    renderPage('/settings');
    type(screen.getByRole('searchbox', { name: 'Search settings' }), `  ${query} `);
    expect(within(nav()).queryAllByRole('button').map((b) => b.textContent)).toEqual(listed);
    if (shown === null) {
      expect(screen.getByText('No settings found')).toBeInTheDocument();
      expect(screen.getByText(new RegExp(`“${query}”`))).toBeInTheDocument();
    } else expect(heading()).toBe(shown);
  });

  it('highlights the matching setting and dims the others', () => {
    renderPage('/settings?category=appearance');
    type(screen.getByRole('searchbox', { name: 'Search settings' }), 'font');
    const emphasis = (id: string) => document.querySelector(`[data-setting="${id}"]`)?.getAttribute('data-emphasis');
    expect(emphasis('appearance.font-scale')).toBe('highlighted');
    expect(emphasis('appearance.theme-mode')).toBe('dimmed');
    type(screen.getByRole('searchbox', { name: 'Search settings' }), '');
    expect(emphasis('appearance.theme-mode')).toBe('plain');
  });
});

describe('SettingsPage engine address', () => {
  // host, port, the problem line, Apply's state
  const cases: [string, string, string | null, 'enabled' | 'disabled'][] = [
    ['engine.example.org', '8443', null, 'enabled'],
    ['engine.example.org:80', '8080', 'no port and no path', 'disabled'],
    ['engine.example.org/v1', '8080', 'no port and no path', 'disabled'],
    ['', '8080', 'no port and no path', 'disabled'],
    ['  10.0.0.5  ', '8080', null, 'enabled'],
    ['10.0.0.5', '0', 'The port is a number between 1 and 65535.', 'disabled'],
    ['10.0.0.5', '65536', 'The port is a number between 1 and 65535.', 'disabled'],
    ['10.0.0.5', '80a', 'The port is a number between 1 and 65535.', 'disabled'],
  ];
  it.each(cases)('host %j and port %j', (host, port, problem, apply) => {
    renderPage('/settings');
    expect(screen.getByRole('textbox', { name: 'Host' })).toHaveAttribute('readonly');
    fireEvent.click(screen.getByRole('radio', { name: 'Custom' }));
    type(screen.getByRole('textbox', { name: 'Host' }), host);
    type(screen.getByRole('textbox', { name: 'Port' }), port);
    const button = screen.getByRole('button', { name: 'Apply' });
    if (apply === 'enabled') expect(button).toBeEnabled();
    else expect(button).toBeDisabled();
    if (problem) expect(screen.getByText(new RegExp(problem.replace(/[.]/g, '\\.')))).toBeInTheDocument();
    else expect(screen.queryByText(/no port and no path|The port is a number/)).toBeNull();
  });

  it('shows Applied for the stored address, and a protocol change enables Apply', () => {
    const { store } = renderPage('/settings', 9);
    expect(screen.getByRole('radio', { name: 'Custom' })).toHaveAttribute('data-state', 'on');
    fireEvent.click(screen.getByRole('radio', { name: 'Custom' }));
    expect(screen.queryByRole('button', { name: 'Apply' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Applied' })).toBeDisabled();
    fireEvent.change(screen.getByRole('combobox', { name: 'Protocol' }), { target: { value: 'https' } });
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(store.getState().settings.general.customApiAddress).toEqual({ protocol: 'https', host: '127.0.0.1', port: 9 });
    expect(screen.getByText('https://127.0.0.1:9')).toBeInTheDocument();
  });

  it('a new engine origin drops every cached answer and moves the event socket; the same preset does nothing', async () => {
    const { store, actions, sockets } = renderPage('/settings');
    fireEvent.click(screen.getByRole('radio', { name: 'Local machine' }));
    expect(store.getState().settings.general.apiEndpoint).toBe('local');
    const count = actions.length;
    fireEvent.click(screen.getByRole('radio', { name: 'Local machine' }));
    expect(actions.length).toBe(count);

    act(() => void store.dispatch(connectRequested()));
    await waitFor(() => expect(sockets).toHaveLength(1));
    await act(() => store.dispatch(engineApi.endpoints.getSimulations.initiate(undefined, { subscribe: false })));
    expect(Object.keys(store.getState().api.queries)).not.toHaveLength(0);

    fireEvent.click(screen.getByRole('radio', { name: 'Custom' }));
    type(screen.getByRole('textbox', { name: 'Host' }), '127.0.0.1');
    type(screen.getByRole('textbox', { name: 'Port' }), String(built.port));
    fireEvent.click(screen.getByRole('button', { name: 'Apply' }));
    expect(Object.keys(store.getState().api.queries)).toHaveLength(0);
    expect(sockets[0].closed).toBe(true);
    await waitFor(() => expect(sockets).toHaveLength(2));
    expect(screen.getByRole('button', { name: 'Applied' })).toBeDisabled();
  });
});

describe('SettingsPage notifications', () => {
  it('leaves the switch off with the system message when the desktop shell refuses', async () => {
    const asked: string[] = [];
    window.__QUARVELLINE_IPC__ = {
      invoke: async (command) => {
        asked.push(command);
        return command === 'plugin:notification|request_permission' ? 'denied' : false;
      },
      listen: () => () => {},
    };
    const { store } = renderPage('/settings?category=notifications');
    await waitFor(() => expect(asked).toContain('plugin:notification|is_permission_granted'));
    fireEvent.click(screen.getByRole('switch', { name: 'Notifications' }));
    expect(await screen.findByText(/blocked by the system/)).toBeInTheDocument();
    expect(store.getState().settings.notifications.enabled).toBe(false);
    expect(screen.getByRole('switch', { name: 'A run finishes' })).toBeDisabled();
  });

  it('says so when the browser has no notifications', async () => {
    vi.stubGlobal('Notification', undefined);
    renderPage('/settings?category=notifications');
    expect(await screen.findByText('This browser cannot show notifications.')).toBeInTheDocument();
    expect(screen.getByRole('switch', { name: 'Notifications' })).toBeDisabled();
  });
});

describe('SettingsPage About', () => {
  it('shows the build line and facts, and copies them as one block', async () => {
    const written: string[] = [];
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: async (t: string) => void written.push(t) } });
    renderPage('/settings?category=about', built.port);
    expect(await screen.findByTestId('build-line')).toHaveTextContent('quarvelline 0.4.2 (0123456-dirty) release');
    expect(screen.getByText('Uncommitted changes')).toBeInTheDocument();
    expect(screen.getByText('#17 · ci-77')).toBeInTheDocument();
    expect(screen.getByText('not a date')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Copy details' }));
    expect(await screen.findByRole('button', { name: 'Copied' })).toBeInTheDocument();
    expect(written).toEqual([buildDetailsText(readEngineInfo(BUILD))]);
  });

  it('calls a 404 a missing report, without Try again', async () => {
    renderPage('/settings?category=about', old.port);
    expect(await screen.findByText('This engine does not report its build.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
  });

  it('shows any other failure with its description and asks again on Try again', async () => {
    renderPage('/settings?category=about', broken.port);
    expect(await screen.findByText('The engine could not be asked what it is.')).toBeInTheDocument();
    expect(screen.getByText('500: Info broke')).toBeInTheDocument();
    const asked = broken.received.length;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await broken.requestArrived(asked + 1);
  });
});

describe('engine build text', () => {
  it('pads the labels to one width and marks unknown values', () => {
    const info = readEngineInfo({ name: 'quarvelline', version: '1.0.0', dirty: 'yes', build_number: null });
    expect(buildLine(info)).toBe('quarvelline 1.0.0');
    const lines = buildDetailsText(info).split('\n');
    expect(lines.slice(0, 3)).toEqual(['quarvelline 1.0.0', '', 'Version           1.0.0']);
    expect(lines).toContain('Working tree      Unknown');
    expect(lines).toContain('CI build          Unknown');
    expect(lines).toHaveLength(13);
    expect(buildLine(readEngineInfo({ ...BUILD, commit_short: null, dirty: false, profile: null }))).toBe(
      `quarvelline 0.4.2 (${BUILD.commit})`,
    );
  });
});
