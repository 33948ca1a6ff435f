import { assetRecord, successRecord, tickerRecord } from '../../test/records';
import '@testing-library/jest-dom/vitest';
import type { ReactNode } from 'react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { TooltipProvider } from '@/components/ui/tooltip';
import { engineApi, useGetSimulationQuery } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { describeApiError } from '@/api/errors';
import { toast } from '@/notifications/toast';
import { GROUP_ALGORITHM_ID, groupParameters } from '@/setup/draft';
import { startEngineStandIn, type EngineStandIn, type Received, type Route } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { useDataSourceEdits } from './cards';
import { sweepSetup } from './sweep';
import { SweepAlgorithmsCard } from './SweepAlgorithmsCard';
import { useSweepWrites } from './sweepWrites';

const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';
const RSI = 'a1b2c3d4-0000-4000-8000-00000000000b';
const TICKERS = [
  tickerRecord({ id: 't-btc', symbol: 'BTCUSDT', base: 'btc' }),
  tickerRecord({ id: 't-eth', symbol: 'ETHUSDT', base: 'eth' }),
  tickerRecord({ id: 't-sol', symbol: 'SOLUSDT', base: 'sol' }),
  tickerRecord({ id: 't-ada', symbol: 'ADAUSDT', base: 'ada' }),
];
const range = { type: 'historical' as const, interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z' };
const p = { fast_period: 3, slow_period: 9 };
const integer = (title: string, value: number) => ({ type: 'integer', title, minimum: 1, default: value });
const DEFINITIONS = [
  { id: SMA, name: 'SMA Crossover', description: 'Two averages', category: [], parameter_schema: { type: 'object', properties: { fast_period: integer('Fast period', 3), slow_period: integer('Slow period', 9) } } },
  { id: RSI, name: 'RSI Threshold', description: 'One oscillator', category: [], parameter_schema: null },
];

function sweepRunner(instruments: number, algorithms: Runner['algorithms']): Runner {
  const data: Runner['data'] = {};
  TICKERS.slice(0, instruments).forEach((t, i) => (data[`d${i + 1}`] = { ...range, ticker: t.id }));
  return {
    id: 'r1',
    type: 'simulation',
    name: 'Sweep',
    status: 'ready',
    created_at: '2025-01-01T00:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: true,
    config: { type: 'multi_simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0, taker_fee: 0 },
    data,
    algorithms,
  };
}
// Instances a1..an of one setup, one per instrument, labelled by the symbols.
function held(instruments: number, id = SMA, parameters: Record<string, unknown> | null = p): Runner['algorithms'] {
  const out: Runner['algorithms'] = {};
  for (let i = 1; i <= instruments; i += 1) out[`a${i}`] = { id, label: TICKERS[i - 1].symbol, parameters, data_sources: [`d${i}`] };
  return out;
}

// The engine's runner as the routes change it; `refuse` picks the requests answered 409.
const engineState: { runner: Runner; next: number; refuse: (r: Received) => boolean; open: number; mostOpen: number } = {
  runner: sweepRunner(1, {}),
  next: 0,
  refuse: () => false,
  open: 0,
  mostOpen: 0,
};
const answer = (res: Parameters<Route>[1], status: number, body?: unknown) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body === undefined ? '' : JSON.stringify(body));
};
const stateful =
  (change: (req: Received, res: Parameters<Route>[1]) => void): Route =>
  (req, res) => {
    if (engineState.refuse(req)) answer(res, 409, { result: 'Error', message: 'Runner is paused', timestamp: 'x' });
    else change(req, res);
  };

// The page's algorithm writes still unanswered, counted where the page sends them: a client
// that sends several at once has them all open before the first answer can arrive.
function countOpenWrites() {
  const send = globalThis.fetch;
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const request = input instanceof Request ? input : new Request(input, init);
    const counted = request.method !== 'GET' && new URL(request.url).pathname.includes('/algorithm');
    if (counted) engineState.mostOpen = Math.max(engineState.mostOpen, (engineState.open += 1));
    try {
      return await send(input, init);
    } finally {
      if (counted) engineState.open -= 1;
    }
  });
}
const instanceOf = (url: string) => decodeURIComponent(url.split('/').pop()!);

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1': (_req, res) => answer(res, 200, engineState.runner),
    'GET /v1/algorithms': (_req, res) => answer(res, 200, DEFINITIONS),
    'GET /v1/ticker': (_req, res) => answer(res, 200, TICKERS),
    'GET /v1/asset': (_req, res) => answer(res, 200, [assetRecord({ id: 'usdt', symbol: 'USDT' })]),
    'POST /v1/runner/r1/algorithm': stateful((req, res) => {
      const id = `n${(engineState.next += 1)}`;
      engineState.runner = { ...engineState.runner, algorithms: { ...engineState.runner.algorithms, [id]: JSON.parse(req.body) } };
      answer(res, 201, successRecord('Algorithm added to runner.', { algorithm_instance_id: id, runner_id: 'r1' }));
    }),
    'PATCH /v1/runner/r1/algorithm/*': stateful((req, res) => {
      const id = instanceOf(req.url);
      const body = JSON.parse(req.body) as { params: Record<string, unknown> };
      const algorithms = { ...engineState.runner.algorithms, [id]: { ...engineState.runner.algorithms[id], parameters: body.params } };
      engineState.runner = { ...engineState.runner, algorithms };
      answer(res, 204);
    }),
    'DELETE /v1/runner/r1/algorithm/*': stateful((req, res) => {
      const algorithms = { ...engineState.runner.algorithms };
      delete algorithms[instanceOf(req.url)];
      engineState.runner = { ...engineState.runner, algorithms };
      answer(res, 204);
    }),
    'POST /v1/runner/r1/data': stateful((req, res) => {
      const id = `d${Object.keys(engineState.runner.data).length + 1}`;
      engineState.runner = { ...engineState.runner, data: { ...engineState.runner.data, [id]: JSON.parse(req.body) } };
      answer(res, 201, successRecord('Algorithm added to runner.', { algorithm_instance_id: id, runner_id: 'r1' }));
    }),
    'DELETE /v1/runner/r1/data': stateful((req, res) => {
      const data = { ...engineState.runner.data };
      for (const id of JSON.parse(req.body) as string[]) delete data[id];
      engineState.runner = { ...engineState.runner, data };
      answer(res, 204);
    }),
  });
});
afterAll(async () => {
  await engine.close();
});
beforeEach(() => {
  engine.received.length = 0;
  engineState.next = 0;
  engineState.refuse = () => false;
  engineState.mostOpen = 0;
  engineState.open = 0;
  countOpenWrites();
});

// The writes the page made, in the order the engine received them.
const writes = () =>
  engine.received.filter((r) => r.method !== 'GET').map((r) => ({ method: r.method, path: r.url.replace('/v1/runner/r1', ''), body: r.body ? JSON.parse(r.body) : null }));

function storeForEngine() {
  return storeOnEngine(engine.port);
}

// The card over the engine's runner, drawn again from the cache each time it refetches.
function CardOnRunner() {
  const { data } = useGetSimulationQuery('r1');
  return data ? <SweepAlgorithmsCard simulation={data} disabled={false} /> : null;
}
async function renderCard(runner: Runner) {
  engineState.runner = runner;
  const store = storeForEngine();
  render(
    <Provider store={store}>
      <TooltipProvider>
        <CardOnRunner />
      </TooltipProvider>
    </Provider>,
  );
  await screen.findByRole('heading', { name: /^Algorithms?$/ });
  // The definitions name the rows and give the parameter forms.
  await waitFor(() => expect(engineApi.endpoints.getAlgorithms.select()(store.getState()).data).toBeDefined());
  // And the card is drawn again with them: the store holding them is not yet the rows named.
  await waitFor(() => expect(within(card()).queryAllByText(SMA.slice(0, 8))).toEqual([]));
}
function hookOnEngine<T>(hook: () => T) {
  const store = storeForEngine();
  const wrapper = ({ children }: { children: ReactNode }) => <Provider store={store}>{children}</Provider>;
  return renderHook(hook, { wrapper }).result;
}
// A button waits out the refetch that follows a write before it takes a press.
async function pressWhenEnabled(button: HTMLElement) {
  await waitFor(() => expect(button).toBeEnabled());
  fireEvent.click(button);
}
const card = () => screen.getByRole('heading', { name: /^Algorithms?$/ }).closest<HTMLElement>('[aria-label="Algorithms"]')!;
const pick = async (dialogName: string, algorithm: RegExp) => {
  const dialog = await screen.findByRole('dialog', { name: dialogName });
  fireEvent.click(await within(dialog).findByRole('option', { name: algorithm }));
  return dialog;
};

describe('sweep writes', () => {
  it('go one at a time, additions, then reconfigurations, then removals, counting every failure', async () => {
    engineState.runner = sweepRunner(4, held(4));
    // The second addition and the first removal are refused; the rest still go.
    let posts = 0;
    let deletes = 0;
    engineState.refuse = (r) => (r.method === 'POST' && ++posts === 2) || (r.method === 'DELETE' && ++deletes === 1);
    const hook = hookOnEngine(() => useSweepWrites(engineState.runner, () => undefined));
    let result: Awaited<ReturnType<typeof hook.current.run>> | undefined;
    await act(async () => {
      result = await hook.current.run({
        add: [
          { id: SMA, label: 'A', parameters: p, data_sources: ['d1'] },
          { id: SMA, label: 'B', parameters: null, data_sources: ['d2'] },
        ],
        change: [{ instanceId: 'a3', params: {} }],
        remove: ['a1', 'a2'],
      });
    });
    expect(writes()).toEqual([
      { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'A', parameters: p, data_sources: ['d1'] } },
      { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'B', parameters: null, data_sources: ['d2'] } },
      { method: 'PATCH', path: '/algorithm/a3', body: { type: 'change_parameters', params: {} } },
      { method: 'DELETE', path: '/algorithm/a1', body: null },
      { method: 'DELETE', path: '/algorithm/a2', body: null },
    ]);
    expect(engineState.mostOpen).toBe(1);
    expect(result!.total).toBe(5);
    expect(result!.failed).toBe(2);
    expect(describeApiError(result!.error)).toBe('409: Runner is paused');
    expect(hook.current.isWriting).toBe(false);
  });
});

describe('the sweep card', () => {
  it('shows the setup once, reading every source, with the drift and a Repair that reconfigures only the odd instance', async () => {
    const success = vi.spyOn(toast, 'success');
    await renderCard(sweepRunner(4, { ...held(4), a3: { id: SMA, label: 'SOLUSDT', parameters: { fast_period: 5, slow_period: 9 }, data_sources: ['d3'] } }));
    const rows = within(card()).getAllByRole('listitem');
    expect(rows).toHaveLength(1);
    expect(rows[0]).toHaveTextContent('SMA Crossover');
    expect(rows[0]).toHaveTextContent('Reads every source');
    const drift = within(card()).getByText('1 of 4 instruments does not hold the setup, so the sweep will not run.');
    expect(drift.closest('.text-destructive')).not.toBeNull();
    await pressWhenEnabled(within(card()).getByRole('button', { name: 'Repair' }));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Every instrument holds the setup again.'));
    expect(writes()).toEqual([{ method: 'PATCH', path: '/algorithm/a3', body: { type: 'change_parameters', params: p } }]);
    await waitFor(() => expect(within(card()).queryByTestId('sweep-drift')).toBeNull());
  });

  it('remembers a write that went through only in part and repairs toward it, not toward the old majority', async () => {
    const errors = vi.spyOn(toast, 'error');
    const success = vi.spyOn(toast, 'success');
    await renderCard(sweepRunner(3, held(3)));
    engineState.refuse = (r) => r.method === 'PATCH' && !r.url.endsWith('/a1');
    fireEvent.click(within(card()).getByRole('button', { name: 'Configure SMA Crossover' }));
    const dialog = await screen.findByRole('dialog', { name: 'SMA Crossover' });
    fireEvent.change(within(dialog).getByRole('spinbutton', { name: /Fast period/ }), { target: { value: '4' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(errors).toHaveBeenCalled());
    expect(errors.mock.calls[0][0]).toBe('The parameters could not be saved on every instrument.');
    expect(errors.mock.calls[0][1]?.description).toBe('1 of 3 changes went through, so the sweep will not run until the rest do. 409: Runner is paused');
    // The dialog stays open with what was entered.
    expect(within(screen.getByRole('dialog', { name: 'SMA Crossover' })).getByRole('spinbutton', { name: /Fast period/ })).toHaveValue(4);
    fireEvent.click(within(screen.getByRole('dialog', { name: 'SMA Crossover' })).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    // Two of three still hold the old parameters, so that is the runner's setup; the drift
    // counts the one changed instrument, and Repair finishes the change.
    await within(card()).findByText('1 of 3 instruments does not hold the setup, so the sweep will not run.');
    engineState.refuse = () => false;
    engine.received.length = 0;
    await pressWhenEnabled(within(card()).getByRole('button', { name: 'Repair' }));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Every instrument holds the setup again.'));
    const changed = { type: 'change_parameters', params: { fast_period: 4, slow_period: 9 } };
    expect(writes()).toEqual([
      { method: 'PATCH', path: '/algorithm/a2', body: changed },
      { method: 'PATCH', path: '/algorithm/a3', body: changed },
    ]);
  });

  const group = (children: { label: string; algorithm: string; parameters?: Record<string, unknown> }[]) => ({
    id: GROUP_ALGORITHM_ID,
    parameters: groupParameters(children.map((c) => ({ ...c, tickers: null }))),
  });
  const pair = group([
    { label: 'SMA Crossover', algorithm: SMA, parameters: p },
    { label: 'RSI Threshold', algorithm: RSI },
  ]);
  const ofGroup = (instruments: number, g: ReturnType<typeof group>) => {
    const out: Runner['algorithms'] = {};
    for (let i = 1; i <= instruments; i += 1) out[`a${i}`] = { ...g, label: TICKERS[i - 1].symbol, data_sources: [`d${i}`] };
    return out;
  };
  const editCases: {
    name: string;
    runner: Runner;
    act: () => Promise<void>;
    toast: string;
    writes: { method: string; path: string; body: unknown }[];
  }[] = [
    {
      name: 'the first algorithm becomes the setup on every instrument',
      runner: sweepRunner(2, {}),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: 'Select algorithm' }));
        const dialog = await pick('Select algorithm', /SMA Crossover/);
        fireEvent.click(within(dialog).getByRole('button', { name: 'Select' }));
      },
      toast: 'Algorithm added on every instrument.',
      writes: [
        { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'BTCUSDT', parameters: p, data_sources: ['d1'] } },
        { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'ETHUSDT', parameters: p, data_sources: ['d2'] } },
      ],
    },
    {
      name: 'a second algorithm makes the setup a group of the two',
      runner: sweepRunner(2, held(2)),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: 'Add algorithm' }));
        const dialog = await pick('Add algorithm', /RSI Threshold/);
        fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
      },
      toast: "Algorithm added. They trade each instrument's portfolio together.",
      writes: [
        { method: 'POST', path: '/algorithm', body: { ...pair, label: 'BTCUSDT', data_sources: ['d1'] } },
        { method: 'POST', path: '/algorithm', body: { ...pair, label: 'ETHUSDT', data_sources: ['d2'] } },
        { method: 'DELETE', path: '/algorithm/a1', body: null },
        { method: 'DELETE', path: '/algorithm/a2', body: null },
      ],
    },
    {
      name: 'removing a plain setup removes it from every instrument',
      runner: sweepRunner(2, held(2)),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: 'Remove algorithm' }));
      },
      toast: 'Algorithm removed from every instrument.',
      writes: [
        { method: 'DELETE', path: '/algorithm/a1', body: null },
        { method: 'DELETE', path: '/algorithm/a2', body: null },
      ],
    },
    {
      name: 'removing one of two members leaves the other as a plain setup',
      runner: sweepRunner(2, ofGroup(2, pair)),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: /^RSI Threshold/ }));
        fireEvent.click(within(card()).getByRole('button', { name: 'Remove selected algorithms' }));
      },
      toast: 'Algorithm removed.',
      writes: [
        { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'BTCUSDT', parameters: p, data_sources: ['d1'] } },
        { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'ETHUSDT', parameters: p, data_sources: ['d2'] } },
        { method: 'DELETE', path: '/algorithm/a1', body: null },
        { method: 'DELETE', path: '/algorithm/a2', body: null },
      ],
    },
    {
      name: "a member's new label and parameters are saved in the group on every instrument",
      runner: sweepRunner(2, ofGroup(2, pair)),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: 'Configure SMA Crossover' }));
        const dialog = await screen.findByRole('dialog', { name: 'SMA Crossover' });
        fireEvent.change(within(dialog).getByRole('textbox', { name: 'Label' }), { target: { value: 'Fast' } });
        fireEvent.change(within(dialog).getByRole('spinbutton', { name: /Slow period/ }), { target: { value: '12' } });
        fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      },
      toast: 'Saved on every instrument.',
      writes: ['a1', 'a2'].map((a) => ({
        method: 'PATCH',
        path: `/algorithm/${a}`,
        body: {
          type: 'change_parameters',
          params: group([
            { label: 'Fast', algorithm: SMA, parameters: { fast_period: 3, slow_period: 12 } },
            { label: 'RSI Threshold', algorithm: RSI },
          ]).parameters,
        },
      })),
    },
    {
      name: "a plain setup's parameters are saved on every instrument",
      runner: sweepRunner(2, held(2)),
      act: async () => {
        fireEvent.click(within(card()).getByRole('button', { name: 'Configure SMA Crossover' }));
        const dialog = await screen.findByRole('dialog', { name: 'SMA Crossover' });
        fireEvent.change(within(dialog).getByRole('spinbutton', { name: /Fast period/ }), { target: { value: '2' } });
        fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
      },
      toast: 'Parameters saved on every instrument.',
      writes: ['a1', 'a2'].map((a) => ({ method: 'PATCH', path: `/algorithm/${a}`, body: { type: 'change_parameters', params: { fast_period: 2, slow_period: 9 } } })),
    },
  ];
  for (const c of editCases)
    it(`tells its outcome: ${c.name}`, async () => {
      const success = vi.spyOn(toast, 'success');
      await renderCard(c.runner);
      await c.act();
      await waitFor(() => expect(success).toHaveBeenCalledWith(c.toast));
      expect(writes()).toEqual(c.writes);
      // What the engine now holds is one setup on every instrument.
      const setup = sweepSetup(engineState.runner);
      const instruments = Object.keys(engineState.runner.data);
      for (const id of instruments) {
        const readers = Object.values(engineState.runner.algorithms).filter((a) => a.data_sources?.length === 1 && a.data_sources[0] === id);
        expect(readers.length).toBe(setup === null ? 0 : 1);
      }
    });

  it('offers no algorithm to a sweep without instruments', async () => {
    await renderCard(sweepRunner(0, {}));
    expect(within(card()).getByText('No algorithm yet.')).toBeInTheDocument();
    expect(within(card()).getByRole('button', { name: 'Select algorithm' })).toBeDisabled();
  });

  it('shows a group setup as its members with the footer', async () => {
    await renderCard(sweepRunner(2, ofGroup(2, pair)));
    expect(within(card()).getAllByRole('button', { name: /^(SMA Crossover|RSI Threshold)/ })).toHaveLength(2);
    expect(within(card()).getByText('2 algorithms on one account, traded together')).toBeInTheDocument();
    expect(within(card()).queryByTestId('sweep-drift')).toBeNull();
  });
});

describe('the data card of a sweep', () => {
  const symbolOf = (id: string) => TICKERS.find((t) => t.id === id)?.symbol;
  const added = [TICKERS[2], TICKERS[3]].map((t) => ({ ...range, ticker: t.id }) as never);

  it('gives each new instrument an instance of the setup, and only that', async () => {
    engineState.runner = sweepRunner(2, held(2));
    const edits = hookOnEngine(() => useDataSourceEdits(engineState.runner, symbolOf));
    let refused: string[] | undefined;
    await act(async () => {
      refused = await edits.current.onAdd(added);
    });
    expect(refused).toEqual([]);
    const algorithmWrites = writes().filter((w) => w.path.startsWith('/algorithm'));
    expect(algorithmWrites).toEqual([
      { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'SOLUSDT', parameters: p, data_sources: ['d3'] } },
      { method: 'POST', path: '/algorithm', body: { id: SMA, label: 'ADAUSDT', parameters: p, data_sources: ['d4'] } },
    ]);
    expect(sweepSetup(engineState.runner)).toMatchObject({ id: SMA, parameters: p });
  });

  it('says so when the setup could not be added on a new instrument', async () => {
    const errors = vi.spyOn(toast, 'error');
    engineState.runner = sweepRunner(2, held(2));
    engineState.refuse = (r) => r.method === 'POST' && r.url.endsWith('/algorithm');
    const edits = hookOnEngine(() => useDataSourceEdits(engineState.runner, symbolOf));
    await act(async () => {
      await edits.current.onAdd(added);
    });
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0][0]).toBe(
      'The setup was not added on every new instrument, so the sweep will not run until it is. Repair it from the Algorithms card.',
    );
  });

  const removals: { name: string; refuse: (r: Received) => boolean; ok: boolean; toast: ['success' | 'error', string]; writes: string[] }[] = [
    {
      name: "removes the instruments' instances one at a time, then their sources",
      refuse: () => false,
      ok: true,
      toast: ['success', '2 data sources removed.'],
      writes: ['DELETE /algorithm/a2', 'DELETE /algorithm/a3', 'DELETE /data'],
    },
    {
      name: 'keeps the sources when an instance could not be removed',
      refuse: (r) => r.method === 'DELETE' && r.url.endsWith('/a2'),
      ok: false,
      toast: ['error', 'The instruments could not be removed: their algorithms are still there.'],
      writes: ['DELETE /algorithm/a2'],
    },
  ];
  for (const c of removals)
    it(c.name, async () => {
      const told = vi.spyOn(toast, c.toast[0]);
      engineState.runner = sweepRunner(3, held(3));
      engineState.refuse = c.refuse;
      const edits = hookOnEngine(() => useDataSourceEdits(engineState.runner, symbolOf));
      let ok: boolean | undefined;
      await act(async () => {
        ok = await edits.current.remove(['d2', 'd3']);
      });
      expect(ok).toBe(c.ok);
      expect(writes().map((w) => `${w.method} ${w.path}`)).toEqual(c.writes);
      expect(told.mock.calls[0][0]).toBe(c.toast[1]);
      expect(engineState.mostOpen).toBe(1);
    });
});
