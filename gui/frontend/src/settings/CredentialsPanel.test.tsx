import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { TooltipProvider } from '@/components/ui/tooltip';
import { toast } from '@/notifications/toast';
import { acknowledgeCredentialNotice, setApiEndpoint, setCustomApiAddress } from '@/store/settingsSlice';
import type { ApiAddress } from '@/store/settings';
import { makeStore } from '@/store/store';
import { ThemeModeProvider } from '@/theme/ThemeMode';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { BINANCE_FORM } from '../../test/secretForms';
import { SecretFormDialog } from './CredentialsPanel';
import { readSecretForms } from './secretForm';
import { SettingsPage } from './SettingsPage';

// jsdom has no ResizeObserver; a checkbox inside a form measures itself with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const API_KEY = 'vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A';
const PEM = '-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIFmQnU7sdk9e0wq2\n-----END PRIVATE KEY-----';
const KEY_BODY = 'MC4CAQAwBQYDK2VwBCIEIFmQnU7sdk9e0wq2';

// An engine holding Binance credentials or not; PUT and DELETE change what it holds.
let present = false;
let putAnswer: Route | null = null;
const engineRoutes: Record<string, Route> = {
  'GET /v1/secret': (req, res) => json(200, [{ ...BINANCE_FORM, present }])(req, res),
  'PUT /v1/secret/binance.credentials': (req, res) => {
    if (putAnswer) return putAnswer(req, res);
    present = true;
    json(200, { result: 'Success', message: "Stored 'binance.credentials'", timestamp: 'x' })(req, res);
  },
  'DELETE /v1/secret/binance.credentials': (req, res) => {
    present = false;
    json(200, { result: 'Success', message: "Cleared 'binance.credentials'", timestamp: 'x' })(req, res);
  },
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn(engineRoutes);
});
afterAll(async () => {
  await engine.close();
});
afterEach(() => {
  present = false;
  putAnswer = null;
  vi.restoreAllMocks();
  window.localStorage.clear();
});

function renderPanel({ acknowledged = true, address }: { acknowledged?: boolean; address?: ApiAddress } = {}) {
  const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
  store.dispatch(setApiEndpoint('custom'));
  store.dispatch(setCustomApiAddress(address ?? { protocol: 'http', host: '127.0.0.1', port: engine.port }));
  if (acknowledged) store.dispatch(acknowledgeCredentialNotice());
  const router = createMemoryRouter([{ path: '/settings', element: <SettingsPage /> }], { initialEntries: ['/settings?category=credentials'] });
  render(
    <Provider store={store}>
      <ThemeModeProvider>
        <TooltipProvider>
          <RouterProvider router={router} />
        </TooltipProvider>
      </ThemeModeProvider>
    </Provider>,
  );
  return { store, router };
}

const type = (el: HTMLElement, value: string) => fireEvent.change(el, { target: { value } });
const dialog = () => screen.getByRole('dialog');
async function openForm(name = 'Add credentials') {
  fireEvent.click(await screen.findByRole('button', { name }));
  return dialog();
}
function choose(d: HTMLElement, label: string, option: string) {
  fireEvent.focus(within(d).getByLabelText(label));
  fireEvent.mouseDown(within(d).getByRole('option', { name: option }));
}
function fill(d: HTMLElement) {
  type(within(d).getByLabelText('API key'), `  ${API_KEY}  `);
  type(within(d).getByLabelText('Private key'), `\n${PEM}\n`);
  choose(d, 'Key type', 'Ed25519 (recommended by Binance)');
}

describe('CredentialsPanel', () => {
  it('keeps every form locked until the notice is acknowledged', async () => {
    const { store } = renderPanel({ acknowledged: false });
    expect(screen.getByText('Read and understand the note below to continue.')).toBeInTheDocument();
    expect(await screen.findByRole('button', { name: 'Add credentials' })).toBeDisabled();
    fireEvent.click(screen.getByRole('checkbox'));
    expect(screen.getByRole('button', { name: 'Add credentials' })).toBeEnabled();
    expect(screen.queryByText('Read and understand the note below to continue.')).toBeNull();
    expect(store.getState().settings.secrets.noticeAcknowledged).toBe(true);
  });

  it('marks every required field of an empty form, and an edit re-checks at once', async () => {
    renderPanel();
    const d = await openForm();
    fireEvent.click(within(d).getByRole('button', { name: 'Store credentials' }));
    for (const label of ['API key', 'Private key', 'Key type']) expect(within(d).getByText(`${label} is required.`)).toBeInTheDocument();
    type(within(d).getByLabelText('API key'), 'K');
    expect(within(d).queryByText('API key is required.')).toBeNull();
    choose(d, 'Key type', 'HMAC-SHA256 (deprecated by Binance)');
    type(within(d).getByLabelText('Private key'), PEM);
    expect(within(d).getByText(/This is a PEM private key, but the key type is HMAC/)).toBeInTheDocument();
    expect(engine.received.some((r) => r.method === 'PUT')).toBe(false);
  });

  it('masks the multiline private key until revealed, and filters the choices', async () => {
    renderPanel();
    const d = await openForm();
    const key = within(d).getByLabelText('Private key');
    expect(key).toHaveAttribute('data-masked', 'true');
    expect(key).toHaveAttribute('autocomplete', 'off');
    expect(key).toHaveAttribute('spellcheck', 'false');
    fireEvent.click(within(d).getByRole('button', { name: 'Show' }));
    expect(key).toHaveAttribute('data-masked', 'false');
    fireEvent.click(within(d).getByRole('button', { name: 'Hide' }));
    expect(key).toHaveAttribute('data-masked', 'true');
    const box = within(d).getByLabelText('Key type');
    fireEvent.focus(box);
    type(box, 'rs');
    expect(within(d).getAllByRole('option').map((o) => o.textContent)).toEqual(['RSA']);
    type(box, 'dsa');
    expect(within(d).getByText('No matching option.')).toBeInTheDocument();
  });

  it('stores trimmed values once, outside the store, and finds them present; then clears them', async () => {
    const success = vi.spyOn(toast, 'success');
    const { store, router } = renderPanel();
    expect(await screen.findByText('Not stored')).toBeInTheDocument();
    const d = await openForm();
    fill(d);
    fireEvent.click(within(d).getByRole('button', { name: 'Store credentials' }));
    expect(await screen.findByText('Stored on this machine')).toBeInTheDocument();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(success).toHaveBeenCalledWith('Binance API credentials stored on this machine.');

    const puts = engine.received.filter((r) => r.method === 'PUT');
    expect(puts).toHaveLength(1);
    expect(puts[0].url).toBe('/v1/secret/binance.credentials');
    expect(puts[0].headers['content-type']).toBe('application/json');
    expect(JSON.parse(puts[0].body)).toEqual({ api_key: API_KEY, secret: PEM, key_type: 'ed25519', environment: 'mainnet' });

    const traces = [
      JSON.stringify(store.getState()),
      JSON.stringify({ ...window.localStorage }),
      JSON.stringify({ ...window.sessionStorage }),
      router.state.location.pathname + router.state.location.search + router.state.location.hash,
      window.location.href,
      ...engine.received.map((r) => r.url),
    ];
    for (const trace of traces) {
      expect(trace).not.toContain(API_KEY);
      expect(trace).not.toContain(KEY_BODY);
    }

    // Replacing starts from an empty form.
    const again = await openForm('Replace');
    expect(within(again).getByText(/It cannot be shown first/)).toBeInTheDocument();
    expect(within(again).getByLabelText('API key')).toHaveValue('');
    fireEvent.click(within(again).getByRole('button', { name: 'Cancel' }));

    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    expect(within(dialog()).getByText('Clear binance api credentials?')).toBeInTheDocument();
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Clear credentials' }));
    expect(await screen.findByText('Not stored')).toBeInTheDocument();
    expect(success).toHaveBeenCalledWith('Binance API credentials cleared from this machine.');
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
  });

  // the engine's answer to PUT, the sentence in the dialog
  const failures: [string, Route, string][] = [
    ['500 without a body', (_req, res) => (res.writeHead(500), res.end()), 'The credential was refused (500).'],
    ['a refusal with a message', json(400, { result: 'Error', message: '  The key store could not be reached  ', timestamp: 'x' }), 'The key store could not be reached'],
    ['a dropped connection', (_req, res) => res.socket?.destroy(), 'The engine could not be reached.'],
    ['a body that is not JSON', (_req, res) => (res.writeHead(502), res.end('<html>bad gateway</html>')), 'The credential was refused (502).'],
  ];
  it.each(failures)('keeps the dialog and its values on %s', async (_name, answer, sentence) => {
    putAnswer = answer;
    renderPanel();
    const d = await openForm();
    fill(d);
    fireEvent.click(within(d).getByRole('button', { name: 'Store credentials' }));
    expect(await within(d).findByText(sentence)).toBeInTheDocument();
    expect(within(d).getByLabelText('API key')).toHaveValue(`  ${API_KEY}  `);
    expect(within(d).getByRole('button', { name: 'Store credentials' })).toBeEnabled();
  });

  it('forgets typed values when the dialog is closed', async () => {
    renderPanel();
    const d = await openForm();
    type(within(d).getByLabelText('API key'), API_KEY);
    fireEvent.click(within(d).getByRole('button', { name: 'Close' }));
    const reopened = await openForm();
    expect(within(reopened).getByLabelText('API key')).toHaveValue('');
    expect(within(reopened).getByLabelText('Key type')).toHaveValue('');
    expect(within(reopened).getByLabelText(/^Environment/)).toHaveValue('Binance');
  });
});

describe('SecretFormDialog with an engine on another computer', () => {
  it.each([
    [{ protocol: 'https', host: 'engine.example.org', port: 443 } as ApiAddress, 'warn'],
    [{ protocol: 'http', host: 'engine.example.org', port: 8080 } as ApiAddress, 'refuse'],
    [{ protocol: 'http', host: 'localhost', port: 8080 } as ApiAddress, 'send'],
  ])('%j: %s', async (address, outcome) => {
    const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
    store.dispatch(setApiEndpoint('custom'));
    store.dispatch(setCustomApiAddress(address));
    render(
      <Provider store={store}>
        <SecretFormDialog form={readSecretForms([BINANCE_FORM])[0]} disabled={false} />
      </Provider>,
    );
    const d = await openForm();
    const send = within(d).getByRole('button', { name: 'Store credentials' });
    if (outcome === 'send') {
      expect(send).toBeEnabled();
      expect(within(d).queryByRole('alert')).toBeNull();
    } else if (outcome === 'warn') {
      expect(send).toBeDisabled();
      expect(within(d).getByText(/which is not this computer/)).toBeInTheDocument();
      fireEvent.click(within(d).getByRole('checkbox', { name: /Send the credential to https:\/\/engine\.example\.org/ }));
      expect(send).toBeEnabled();
    } else {
      expect(send).toBeDisabled();
      expect(within(d).getByText(/must be reached over https/)).toBeInTheDocument();
      expect(within(d).queryByRole('checkbox')).toBeNull();
    }
  });
});
