import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { TooltipProvider } from '@/components/ui/tooltip';
import { toast } from '@/notifications/toast';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { AlgorithmsBody, AlgorithmToolbar } from './AlgorithmsPage';

// jsdom has no ResizeObserver; the radio cards measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const SMA = '1b7c3a52-0c0e-4f7e-9d1a-00000000a001';
const GRID = '1b7c3a52-0c0e-4f7e-9d1a-00000000a002';
const ECHO = '1b7c3a52-0c0e-4f7e-9d1a-00000000a003';
const GRID_LIB = '2b7c3a52-0c0e-4f7e-9d1a-00000000b001';
const ECHO_LIB = '2b7c3a52-0c0e-4f7e-9d1a-00000000b002';

const ALGORITHMS = [
  {
    id: SMA,
    name: 'SMA Crossover',
    description: 'Two moving averages.',
    category: ['technical_analysis'],
    parameter_schema: { type: 'object', properties: { fast: { type: 'integer', title: 'Fast period', minimum: 1, default: 10 } }, required: ['fast'] },
    indicators: { indicators: [{ kind: 'sma', name: 'fast', label: 'Fast SMA' }] },
    available: true,
  },
  { id: GRID, name: 'Grid', description: '', category: ['stochastic', 'volatility_based', 'test'], parameter_schema: null, available: false },
  { id: ECHO, name: 'Echo', description: 'Says it back.', category: ['test'], parameter_schema: null, available: true },
];
const GRID_REGISTRATION = {
  id: GRID_LIB,
  name: 'grid',
  source: { type: 'linked', project_dir: '/srv/grid', build_command: 'cargo build --release', artifact: null, rebuild: 'manual' },
  state: { kind: 'building' },
  file: '',
  sha256: '',
  generation: 0,
  target: '',
  abi_version: 0,
  sdk_version: '',
  added_at: '2026-02-01T00:00:00Z',
  updated_at: '2026-02-01T00:00:00Z',
  algorithms: [{ id: GRID, name: 'Grid' }],
};
const ECHO_REGISTRATION = {
  ...GRID_REGISTRATION,
  id: ECHO_LIB,
  name: 'echo',
  source: { type: 'uploaded' },
  state: { kind: 'loaded' },
  file: 'libecho.so',
  sha256: 'ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12',
  generation: 2,
  target: 'x86_64-linux',
  abi_version: 2,
  sdk_version: '0.1.0',
  algorithms: [{ id: ECHO, name: 'Echo' }],
};
const refusal = (status: number, reason: string, details: unknown = null, message = 'Refused.'): Route =>
  json(status, { result: 'Error', message, details: { details, reason }, timestamp: 'x' });

let algorithms: unknown[] = ALGORITHMS;
const answers: Record<string, Route> = {};
const routes: Record<string, Route> = {
  'GET /v1/algorithms': (req, res) => json(200, algorithms)(req, res),
  'GET /v1/plugin': (req, res) => json(200, [GRID_REGISTRATION, ECHO_REGISTRATION])(req, res),
  'POST /v1/plugin/upload': (req, res) => (answers.upload ?? json(201, ECHO_REGISTRATION))(req, res),
  'POST /v1/plugin/link': (req, res) => (answers.link ?? json(202, GRID_REGISTRATION))(req, res),
  [`POST /v1/plugin/${ECHO_LIB}/unload`]: (req, res) => (answers.unload ?? json(200, { ...ECHO_REGISTRATION, state: { kind: 'unloaded' } }))(req, res),
  [`DELETE /v1/plugin/${ECHO_LIB}`]: (req, res) =>
    json(200, { result: 'Success', message: 'The plugin was removed.', details: { algorithms: [ECHO], name: 'echo', plugin_id: ECHO_LIB }, timestamp: 'x' })(req, res),
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn(routes);
});
afterAll(async () => {
  await engine.close();
});
afterEach(() => {
  algorithms = ALGORITHMS;
  for (const k of Object.keys(answers)) delete answers[k];
  vi.restoreAllMocks();
});

function renderPage() {
  const store = storeOnEngine(engine.port);
  render(
    <Provider store={store}>
      <TooltipProvider>
        <AlgorithmToolbar />
        <AlgorithmsBody />
      </TooltipProvider>
    </Provider>,
  );
  return store;
}

const rows = (section: string) =>
  within(screen.getByRole('listbox', { name: section }))
    .getAllByRole('option')
    .map((o) => o.getAttribute('aria-label'));
const sent = (method: string, path: string) => engine.received.filter((r) => r.method === method && r.url.split('?')[0] === path);

function chooseFile(name: string, size: number) {
  const file = new File([new Uint8Array(size)], name, { type: 'application/octet-stream' });
  fireEvent.change(screen.getByTestId('package-input'), { target: { files: [file] } });
}

describe('AlgorithmsPage', () => {
  it('lists the two groups and tells everything about the selected algorithm', async () => {
    const store = renderPage();
    await waitFor(() => expect(rows('Your algorithms')).toEqual(['Echo', 'Grid']));
    expect(rows('Built-in')).toEqual(['SMA Crossover']);
    expect(screen.getByText('Select an algorithm to read about it.')).toBeInTheDocument();
    const grid = screen.getByRole('option', { name: 'Grid' });
    expect(within(grid).getByRole('img', { name: 'Building' })).toBeInTheDocument();
    expect(within(grid).getByText('No description provided.')).toBeInTheDocument();
    expect(within(grid).getByText('Stochastic')).toBeInTheDocument();
    expect(within(grid).getByText('+1')).toBeInTheDocument();

    fireEvent.click(grid);
    expect(store.getState().algorithmCatalog.selectedId).toBe(GRID);
    const detail = screen.getByTestId('algorithm-detail');
    expect(within(detail).getByTestId('availability-badge')).toHaveTextContent('Building');
    expect(within(detail).getByText('The engine is building the project. The outcome follows shortly.')).toBeInTheDocument();
    expect(within(detail).getByText('Test')).toBeInTheDocument();
    expect(within(detail).getByText('Linked project')).toBeInTheDocument();
    expect(within(detail).getByText('Not built yet')).toBeInTheDocument();
    expect(within(detail).getByText('/srv/grid')).toBeInTheDocument();
    expect(within(detail).getByText('Takes no configuration.')).toBeInTheDocument();
    expect(within(detail).getByRole('button', { name: 'Reload' })).toBeDisabled();
    expect(within(detail).getByRole('button', { name: 'Build' })).toBeDisabled();

    // The keys move along one section's rows, and Enter selects.
    const sma = screen.getByRole('option', { name: 'SMA Crossover' });
    act(() => sma.focus());
    fireEvent.keyDown(sma, { key: 'Enter' });
    const pane = screen.getByTestId('algorithm-detail');
    expect(within(pane).getByText('Ships with')).toBeInTheDocument();
    expect(within(pane).getByText('integer · default 10 · ≥ 1')).toBeInTheDocument();
    expect(within(pane).getByLabelText('required')).toBeInTheDocument();
    expect(within(pane).getByText('Fast SMA')).toBeInTheDocument();
    const echo = screen.getByRole('option', { name: 'Echo' });
    const last = screen.getByRole('option', { name: 'Grid' });
    act(() => echo.focus());
    fireEvent.keyDown(echo, { key: 'End' });
    expect(last).toHaveFocus();
    fireEvent.keyDown(last, { key: 'ArrowDown' });
    expect(last).toHaveFocus();
    fireEvent.keyDown(last, { key: 'ArrowUp' });
    expect(echo).toHaveFocus();
  });

  it('narrows by search to nothing and clears back with the box emptied', async () => {
    renderPage();
    await waitFor(() => expect(rows('Your algorithms')).toEqual(['Echo', 'Grid']));
    const box = screen.getByRole('searchbox', { name: 'Search algorithms' });
    fireEvent.change(box, { target: { value: 'fast period' } });
    expect(rows('Built-in')).toEqual(['SMA Crossover']);
    expect(screen.getByText('No algorithms of your own yet. Upload a package or link a project to add one.')).toBeInTheDocument();
    fireEvent.change(box, { target: { value: 'nothing like it' } });
    expect(screen.getByText('No matching algorithms')).toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Clear Filters' }));
    expect(box).toHaveValue('');
    expect(rows('Your algorithms')).toEqual(['Echo', 'Grid']);
  });

  it('shows an engine with no algorithms with only the add and refresh tools', async () => {
    algorithms = [];
    renderPage();
    expect(await screen.findByText('No algorithms')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Add Algorithm' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Refresh' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Filter' })).toBeNull();
    expect(screen.queryByRole('searchbox')).toBeNull();
  });

  it('uploads a package, and replaces the plugin of that name when the engine says it is taken', async () => {
    answers.upload = refusal(409, 'plugin_exists', { hint: 'remove it first' }, 'A plugin named echo is already in the catalog.');
    const success = vi.spyOn(toast, 'success');
    const store = renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Add Algorithm' }));
    const dialog = await screen.findByRole('dialog', { name: 'Add algorithm' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    chooseFile('echo.zip', 10);
    expect(within(dialog).getByRole('alert')).toHaveTextContent('Not a package the engine can load. Choose one of .dll, .so, .dylib.');
    expect(within(dialog).getByRole('button', { name: 'Next' })).toBeDisabled();
    chooseFile('LIBECHO.SO', 2048);
    expect(within(dialog).getByTestId('chosen-package')).toHaveTextContent('2 KB · Native library');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    expect(within(dialog).getByText('LIBECHO.SO · 2 KB')).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add algorithm' }));
    expect(await within(dialog).findByText('The name is taken.')).toBeInTheDocument();
    expect(sent('POST', '/v1/plugin/upload').at(-1)?.url).toBe('/v1/plugin/upload');

    answers.upload = json(201, ECHO_REGISTRATION);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Replace it' }));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Added Echo', { description: 'echo is loaded and the algorithm is available.' }));
    const upload = sent('POST', '/v1/plugin/upload').at(-1)!;
    expect(upload.url).toBe('/v1/plugin/upload?override=true');
    expect(upload.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    // (The test environment's form data names every file "blob"; a browser sends its own name.)
    expect(upload.body).toContain('Content-Disposition: form-data; name="package"; filename=');
    expect(store.getState().algorithmCatalog.selectedId).toBe(ECHO);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('links only an absolute project folder and says when its name is taken', async () => {
    answers.link = refusal(409, 'plugin_exists', { hint: 'remove it first', plugin_id: GRID_LIB }, 'A plugin named grid is already in the catalog.');
    const error = vi.spyOn(toast, 'error');
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Add Algorithm' }));
    const dialog = await screen.findByRole('dialog', { name: 'Add algorithm' });
    fireEvent.click(within(dialog).getByRole('radio', { name: 'Link a project' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    const folder = within(dialog).getByRole('textbox', { name: 'Project directory' });
    fireEvent.change(folder, { target: { value: 'dev/grid' } });
    expect(within(dialog).getByTestId('project-dir-help')).toHaveTextContent('An absolute path on the machine the engine runs on');
    fireEvent.blur(folder);
    expect(within(dialog).getByTestId('project-dir-help')).toHaveTextContent('Must be an absolute path on the machine the engine runs on.');
    expect(within(dialog).getByRole('button', { name: 'Next' })).toBeDisabled();
    fireEvent.change(folder, { target: { value: '  /srv/grid ' } });
    fireEvent.change(within(dialog).getByRole('textbox', { name: 'Artifact' }), { target: { value: 'target/release/libgrid.so' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    expect(within(dialog).getByText('cargo build --release → target/release/libgrid.so')).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add algorithm' }));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith('Could not link the project', {
        description: "A plugin with this project's package name is already in the catalog. Build it from its menu, or remove it first.",
      }),
    );
    expect(JSON.parse(sent('POST', '/v1/plugin/link').at(-1)!.body)).toEqual({
      project_dir: '/srv/grid',
      build_command: 'cargo build --release',
      artifact: 'target/release/libgrid.so',
      rebuild: 'manual',
    });
    expect(screen.getByRole('dialog', { name: 'Add algorithm' })).toBeInTheDocument();
  });

  it('reports a library bound by runs, and removing it clears the selection', async () => {
    const hint = 'stop the runs first; a run in flight keeps the code it bound';
    const run = (n: number) => ({ run_id: `3b7c3a52-0c0e-4f7e-9d1a-00000000c00${n}`, runner_id: `4b7c3a52-0c0e-4f7e-9d1a-00000000d00${n}` });
    answers.unload = refusal(409, 'plugin_in_use', { hint, runs: [run(1), run(2), run(3)] }, 'echo is bound by 3 run(s) in flight.');
    const error = vi.spyOn(toast, 'error');
    const success = vi.spyOn(toast, 'success');
    const store = renderPage();
    // Echo is a library's algorithm once the plug-in list has arrived.
    await waitFor(() => expect(rows('Your algorithms')).toEqual(['Echo', 'Grid']));
    fireEvent.click(screen.getByRole('option', { name: 'Echo' }));
    const detail = screen.getByTestId('algorithm-detail');
    expect(within(detail).getByText('Generation 2 · ab12cd34ef56')).toBeInTheDocument();
    expect(within(detail).getByText('0.1.0 · ABI 2')).toBeInTheDocument();
    expect(within(detail).queryByRole('button', { name: 'Load' })).toBeNull();
    fireEvent.click(within(detail).getByRole('button', { name: 'Unload' }));
    await waitFor(() =>
      expect(error).toHaveBeenCalledWith('Could not unload the library', {
        description: '3 runs in flight are using this plugin. Stop them first; a run keeps the code it started with.',
      }),
    );

    fireEvent.click(within(detail).getByRole('button', { name: 'Remove library…' }));
    const dialog = await screen.findByRole('dialog', { name: 'Remove this library?' });
    expect(within(dialog).getByText('Removes "Echo".')).toBeInTheDocument();
    expect(within(dialog).getByText(/· libecho\.so/)).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Library removed', { description: 'echo is unloaded and its files are gone.' }));
    expect(store.getState().algorithmCatalog.selectedId).toBeNull();
    expect(await screen.findByText('Select an algorithm to read about it.')).toBeInTheDocument();
    expect(sent('DELETE', `/v1/plugin/${ECHO_LIB}`)).toHaveLength(1);
  });

  it('moves the detail between the aside and a sheet across 1024 pixels and keeps the selection', async () => {
    // A viewport whose width the test sets, told to the page as the media query's changes.
    let wide = false;
    const listeners = new Set<() => void>();
    vi.stubGlobal('matchMedia', (query: string) => ({
      get matches() {
        return query === '(min-width: 1024px)' ? wide : false;
      },
      media: query,
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
    }));
    const resize = (to: boolean) =>
      act(() => {
        wide = to;
        for (const l of listeners) l();
      });
    try {
      const store = renderPage();
      fireEvent.click(await screen.findByRole('option', { name: 'Echo' }));
      const sheet = await screen.findByRole('dialog', { name: 'Algorithm details' });
      expect(within(sheet).getByText('Everything the catalogue knows about the selected algorithm.')).toBeInTheDocument();
      expect(within(sheet).getByTestId('algorithm-detail')).toHaveTextContent('Says it back.');
      expect(screen.queryByRole('complementary', { name: 'Algorithm details' })).toBeNull();

      resize(true);
      expect(screen.queryByRole('dialog')).toBeNull();
      const aside = screen.getByRole('complementary', { name: 'Algorithm details' });
      expect(within(aside).getByTestId('algorithm-detail')).toHaveTextContent('Says it back.');
      expect(store.getState().algorithmCatalog.selectedId).toBe(ECHO);

      resize(false);
      const again = await screen.findByRole('dialog', { name: 'Algorithm details' });
      fireEvent.keyDown(again, { key: 'Escape' });
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      expect(store.getState().algorithmCatalog.selectedId).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
