import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { Provider } from 'react-redux';
import { TooltipProvider } from '@/components/ui/tooltip';
import type { Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import { GROUP_ALGORITHM_ID } from '@/setup/draft';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { SimulationAlgorithmsCard } from './cards';
import { runnerRecord, successRecord, tickerRecord } from '../../test/records';

// The algorithm card of a saved runner grouping instances onto one account and taking groups
// apart, against a stand-in engine that records each request and refuses the ones a case names.

const BTC = 'b7c3a1f0-0000-4000-8000-000000000001';
const ETH = 'b7c3a1f0-0000-4000-8000-000000000002';
const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';
const RSI = 'a1b2c3d4-0000-4000-8000-00000000000b';
const range = { start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z', interval: '1m' };
const data: Runner['data'] = { d1: { type: 'historical', ticker: BTC, ...range }, d2: { type: 'historical', ticker: ETH, ...range } };

function runner(type: 'simulated' | 'multi_simulated', algorithms: Runner['algorithms']): Runner {
  return runnerRecord({ name: 'Groups', config: { type, initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0, taker_fee: 0 }, data, algorithms });
}
const plain = (label: string, id: string, sources: string[], parameters?: Record<string, unknown>) => ({ id, label, data_sources: sources, ...(parameters ? { parameters } : {}) });
const group = (label: string | undefined, children: Record<string, unknown>[]) => ({
  id: GROUP_ALGORITHM_ID,
  ...(label ? { label } : {}),
  parameters: { children, netting: false },
  data_sources: ['d1', 'd2'],
});

// The requests a case refuses, by "METHOD path".
const refused = new Set<string>();
// While set, every write waits for it before the engine answers.
let hold: Promise<void> | null = null;
const answer =
  (ok: Route): Route =>
  (req, res) => {
    const reply = () =>
      refused.has(`${req.method} ${req.url}`) ? json(409, { result: 'Error', message: 'Runner is paused', timestamp: 'x' })(req, res) : ok(req, res);
    if (hold) void hold.then(reply);
    else reply();
  };
const noContent: Route = (_req, res) => {
  res.writeHead(204);
  res.end();
};

let engine: EngineStandIn;
beforeAll(async () => {
  const routes: Record<string, Route> = {
    'GET /v1/algorithms': json(200, [
      { id: SMA, name: 'SMA crossover', available: true, parameter_schema: null },
      { id: RSI, name: 'RSI threshold', available: true, parameter_schema: null },
    ]),
    'GET /v1/ticker': json(200, [
      tickerRecord({ id: BTC, symbol: 'BTCUSDT' }),
      tickerRecord({ id: ETH, symbol: 'ETHUSDT', base: 'eth' }),
    ]),
    'GET /v1/asset': json(200, []),
    'GET /v1/runner/r1': json(200, runner('multi_simulated', {})),
    'POST /v1/runner/r1/algorithm': answer(json(201, successRecord('Algorithm added to runner.', { algorithm_instance_id: 'new-id', runner_id: 'r1' }))),
  };
  for (const instance of ['a1', 'a2', 'a3', 'g']) {
    routes[`PATCH /v1/runner/r1/algorithm/${instance}`] = answer(noContent);
    routes[`DELETE /v1/runner/r1/algorithm/${instance}`] = answer(noContent);
  }
  engine = await startEngineStandIn(routes);
});
afterAll(async () => {
  await engine.close();
});
beforeEach(() => {
  engine.received.length = 0;
  refused.clear();
  hold = null;
  vi.restoreAllMocks();
});

function renderCard(simulation: Runner) {
  const store = storeOnEngine(engine.port);
  render(
    <Provider store={store}>
      <TooltipProvider>
        <SimulationAlgorithmsCard simulation={simulation} disabled={false} />
      </TooltipProvider>
    </Provider>,
  );
  return screen.getByLabelText('Algorithms', { selector: 'div' });
}

// What the card asked of the engine's algorithm routes, in order, with the bodies read.
const writes = () =>
  engine.received
    .filter((r) => r.method !== 'GET')
    .map((r) => ({ request: `${r.method} ${r.url.replace('/v1/runner/r1/algorithm', '')}`, body: r.body ? JSON.parse(r.body) : null }));
// Waits for the card's outcome toast, then for no request in flight.
async function outcome(kind: 'success' | 'error') {
  const spy = vi.mocked(toast[kind]);
  await waitFor(() => expect(spy).toHaveBeenCalled());
  return spy.mock.calls[0];
}
const pick = (card: HTMLElement, title: string) => fireEvent.click(within(card).getByRole('button', { name: new RegExp(`^${title}`) }));

describe('grouping plain instances on several accounts', () => {
  const three = runner('multi_simulated', {
    a1: plain('Fast', SMA, ['d1'], { fast_period: 5 }),
    a2: plain('Slow', SMA, ['d2']),
    a3: plain('Levels', RSI, ['d1', 'd2']),
  });

  it('checks the name and labels after the first press and sends nothing while one fails', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(three);
    // The rows name each definition once the catalogue has loaded.
    expect(await within(card).findAllByText('SMA crossover')).toHaveLength(2);
    const trigger = within(card).getByRole('button', { name: 'Group selected algorithms' });
    expect(trigger).toBeDisabled();
    pick(card, 'Fast');
    expect(trigger).toBeDisabled();
    pick(card, 'Slow');
    expect(trigger).toBeEnabled();
    fireEvent.click(trigger);
    const dialog = await screen.findByRole('dialog', { name: 'Group 2 algorithms' });
    expect(within(dialog).getByLabelText('Name')).toHaveValue('Fast + Slow');
    expect(within(dialog).getByLabelText('Name')).toHaveAccessibleDescription("How the group is named in the list and in every run's results.");
    expect(within(dialog).getByLabelText('Label of Fast')).toHaveValue('Fast');
    expect(within(dialog).getAllByText('SMA crossover')).toHaveLength(2);

    // Nothing shows before the first press.
    fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: '  ' } });
    fireEvent.change(within(dialog).getByLabelText('Label of Slow'), { target: { value: ' Fast ' } });
    expect(within(dialog).queryByText('Give the group a name.')).toBeNull();
    const cases = [
      { name: '  ', fast: 'Fast', slow: ' Fast ', shown: ['Give the group a name.', 'Another algorithm here already has that label.'] },
      { name: 'Pair', fast: 'a.b', slow: 'Slow', shown: ['A label may not contain /, . or @.'] },
      { name: 'Pair', fast: '', slow: 'Slow', shown: ['Give it a label.'] },
    ];
    for (const c of cases) {
      fireEvent.change(within(dialog).getByLabelText('Name'), { target: { value: c.name } });
      fireEvent.change(within(dialog).getByLabelText('Label of Fast'), { target: { value: c.fast } });
      fireEvent.change(within(dialog).getByLabelText('Label of Slow'), { target: { value: c.slow } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Group' }));
      for (const text of c.shown) expect(within(dialog).getAllByText(text).length).toBeGreaterThan(0);
    }
    expect(writes()).toEqual([]);

    // Mended, the group is added (every member reading every source), then the two go in order.
    fireEvent.change(within(dialog).getByLabelText('Label of Fast'), { target: { value: ' Quick ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Group' }));
    expect((await outcome('success'))[0]).toBe('Grouped onto one account.');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(writes()).toEqual([
      {
        request: 'POST ',
        body: {
          id: GROUP_ALGORITHM_ID,
          label: 'Pair',
          parameters: {
            children: [
              { label: 'Quick', algorithm: SMA, parameters: { fast_period: 5 } },
              { label: 'Slow', algorithm: SMA },
            ],
            netting: false,
          },
          data_sources: ['d1', 'd2'],
        },
      },
      { request: 'DELETE /a1', body: null },
      { request: 'DELETE /a2', body: null },
    ]);
  });

  // Replacing stops at the first refused request: the runner never loses an instance before
  // its group exists, and keeps the rest once a deletion is refused.
  for (const c of [
    { refuse: 'POST /v1/runner/r1/algorithm', sent: ['POST '] },
    { refuse: 'DELETE /v1/runner/r1/algorithm/a1', sent: ['POST ', 'DELETE /a1'] },
    { refuse: 'DELETE /v1/runner/r1/algorithm/a3', sent: ['POST ', 'DELETE /a1', 'DELETE /a3'] },
  ]) {
    it(`stops at the first failure when the engine refuses ${c.refuse}`, async () => {
      refused.add(c.refuse);
      vi.spyOn(toast, 'error');
      const card = renderCard(three);
      pick(card, 'Fast');
      pick(card, 'Levels');
      fireEvent.click(await within(card).findByRole('button', { name: 'Group selected algorithms' }));
      const dialog = await screen.findByRole('dialog', { name: 'Group 2 algorithms' });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Group' }));
      const [title, options] = await outcome('error');
      expect(title).toBe('The algorithms could not be grouped.');
      expect(options?.description).toBe('409: Runner is paused');
      expect(writes().map((w) => w.request)).toEqual(c.sent);
      // The dialog stays open with what was entered.
      expect(screen.getByRole('dialog', { name: 'Group 2 algorithms' })).toBeInTheDocument();
    });
  }
});

describe('a group on several accounts', () => {
  const members = [
    { label: 'Quick', algorithm: SMA, parameters: { fast_period: 5 }, tickers: [ETH] },
    { label: 'Slow', algorithm: SMA },
    { label: 'Levels', algorithm: RSI },
  ];
  const grouped = runner('multi_simulated', { g: group('Trio', members), a1: plain('Alone', RSI, ['d1']) });

  it('ungroups into one plain instance per member, then deletes the group', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(grouped);
    const row = (await within(card).findByText('Trio')).closest('li')!;
    await within(row).findByText('Group of 3 · reads BTCUSDT, ETHUSDT');
    fireEvent.click(within(row).getByRole('button', { name: /Ungroup/ }));
    expect((await outcome('success'))[0]).toBe('Ungrouped; each algorithm is on its own account again.');
    expect(writes()).toEqual([
      { request: 'POST ', body: { id: SMA, label: 'Quick', parameters: { fast_period: 5 }, data_sources: ['d2'] } },
      { request: 'POST ', body: { id: SMA, label: 'Slow', data_sources: ['d1', 'd2'] } },
      { request: 'POST ', body: { id: RSI, label: 'Levels', data_sources: ['d1', 'd2'] } },
      { request: 'DELETE /g', body: null },
    ]);
  });

  it('removes one member with its ×, keeping the others in the group', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(grouped);
    fireEvent.click(await within(card).findByRole('button', { name: 'Remove Slow from the group' }));
    expect((await outcome('success'))[0]).toBe('Algorithm removed.');
    expect(writes()).toEqual([
      {
        request: 'PATCH /g',
        body: {
          type: 'change_parameters',
          params: {
            children: [
              { label: 'Quick', algorithm: SMA, parameters: { fast_period: 5 }, tickers: [ETH] },
              { label: 'Levels', algorithm: RSI },
            ],
            netting: false,
          },
        },
      },
    ]);
  });

  it('takes a new member into the group from its own add dialog', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(grouped);
    const row = (await within(card).findByText('Trio')).closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: 'Add algorithm' }));
    const dialog = await screen.findByRole('dialog', { name: 'Add algorithm' });
    fireEvent.click(await within(dialog).findByRole('option', { name: /SMA crossover/ }));
    // Its label defaults to the definition's name; taken by no member, it joins as it is.
    expect(within(dialog).getByLabelText('Label')).toHaveValue('SMA crossover');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    expect((await outcome('success'))[0]).toBe('Algorithm added to the group.');
    expect(writes()).toEqual([
      { request: 'PATCH /g', body: { type: 'change_parameters', params: { children: [...members, { label: 'SMA crossover', algorithm: SMA }], netting: false } } },
    ]);
  });

  it('configures a member with a new label, keeping the others as they are', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(grouped);
    fireEvent.click(await within(card).findByRole('button', { name: 'Configure Slow' }));
    const dialog = await screen.findByRole('dialog', { name: 'Slow' });
    fireEvent.change(within(dialog).getByLabelText('Label'), { target: { value: ' Levels ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await within(dialog).findByText('Another algorithm here already has that label.')).toBeInTheDocument();
    fireEvent.change(within(dialog).getByLabelText('Label'), { target: { value: ' Steady ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect((await outcome('success'))[0]).toBe('Saved.');
    expect(writes()).toEqual([
      { request: 'PATCH /g', body: { type: 'change_parameters', params: { children: [members[0], { label: 'Steady', algorithm: SMA }, members[2]], netting: false } } },
    ]);
  });

  it('folds and unfolds its members', async () => {
    const card = renderCard(grouped);
    const fold = await within(card).findByRole('button', { name: 'Fold the group' });
    expect(within(card).getByRole('list', { name: 'Members of Trio' })).toBeInTheDocument();
    fireEvent.click(fold);
    expect(within(card).queryByRole('list', { name: 'Members of Trio' })).toBeNull();
    fireEvent.click(within(card).getByRole('button', { name: 'Unfold the group' }));
    expect(within(card).getByRole('list', { name: 'Members of Trio' })).toBeInTheDocument();
  });

  // The sources popover of each kind of row, and the request it makes.
  for (const c of [
    { row: 'Alone', choose: 'ETHUSDT', request: 'PATCH /a1', body: { type: 'add_data_provider', data: ['d2'] }, toast: 'Source linked.' },
    { row: 'Alone', choose: 'BTCUSDT', request: 'PATCH /a1', body: { type: 'remove_data_provider', data: ['d1'] }, toast: 'Source unlinked.' },
    { row: 'Trio', choose: 'ETHUSDT', request: 'PATCH /g', body: { type: 'remove_data_provider', data: ['d2'] }, toast: 'Source unlinked.' },
    {
      row: 'Quick',
      choose: 'BTCUSDT',
      request: 'PATCH /g',
      // Linked to both sources, the member's restriction goes: it reads every source.
      body: { type: 'change_parameters', params: { children: [{ label: 'Quick', algorithm: SMA, parameters: { fast_period: 5 } }, members[1], members[2]], netting: false } },
      toast: 'Source linked.',
    },
    {
      row: 'Slow',
      choose: 'BTCUSDT',
      request: 'PATCH /g',
      body: { type: 'change_parameters', params: { children: [members[0], { label: 'Slow', algorithm: SMA, tickers: [ETH] }, members[2]], netting: false } },
      toast: 'Source unlinked.',
    },
  ]) {
    it(`links ${c.row} through its sources popover: ${c.toast}`, async () => {
      vi.spyOn(toast, 'success');
      const card = renderCard(grouped);
      const row = (await within(card).findByText(c.row)).closest('li')!;
      fireEvent.click(within(row).getAllByRole('button', { name: /^\d+ sources?$/ })[0]);
      const list = await screen.findByRole('list', { name: 'Sources' });
      fireEvent.click(await within(list).findByRole('button', { name: c.choose }));
      expect((await outcome('success'))[0]).toBe(c.toast);
      expect(writes()).toEqual([{ request: c.request, body: c.body }]);
    });
  }

  // Every member's change is the whole group's parameters, made from the runner as the card last
  // read it: a second change sent before the first is answered would undo the first.
  it('holds every other edit while one is in flight', async () => {
    let release!: () => void;
    hold = new Promise<void>((r) => (release = r));
    vi.spyOn(toast, 'success');
    const card = renderCard(grouped);
    const quick = (await within(card).findByText('Quick')).closest('li')!;
    fireEvent.click(within(quick).getByRole('button', { name: '1 source' }));
    fireEvent.click(await within(await screen.findByRole('list', { name: 'Sources' })).findByRole('button', { name: 'BTCUSDT' }));
    await waitFor(() => expect(writes()).toHaveLength(1));

    for (const b of within(screen.getByRole('list', { name: 'Sources' })).getAllByRole('button')) expect(b).toBeDisabled();
    for (const name of ['Ungroup', 'Remove Slow from the group', 'Remove Levels from the group', 'Add algorithm', 'Group selected algorithms']) {
      for (const b of within(card).getAllByRole('button', { name })) expect(b).toBeDisabled();
    }
    const slow = within(card).getByText('Slow').closest('li')!;
    fireEvent.click(within(slow).getByRole('button', { name: '2 sources' }));
    const lists = await screen.findAllByRole('list', { name: 'Sources' });
    for (const b of within(lists[lists.length - 1]).getAllByRole('button')) expect(b).toBeDisabled();

    release();
    expect((await outcome('success'))[0]).toBe('Source linked.');
    await waitFor(() => expect(within(card).getByRole('button', { name: 'Ungroup' })).toBeEnabled());
    expect(writes()).toHaveLength(1);
  });

  it('refuses to unlink a member from its last source', async () => {
    vi.spyOn(toast, 'error');
    const card = renderCard(grouped);
    const row = (await within(card).findByText('Quick')).closest('li')!;
    fireEvent.click(within(row).getByRole('button', { name: '1 source' }));
    fireEvent.click(await within(await screen.findByRole('list', { name: 'Sources' })).findByRole('button', { name: 'ETHUSDT' }));
    expect((await outcome('error'))[0]).toBe('The sources could not be changed.');
    expect(writes()).toEqual([]);
  });
});

describe('members on a single account', () => {
  it('removing one of two members turns the other back into a plain instance', async () => {
    vi.spyOn(toast, 'success');
    const card = renderCard(
      runner('simulated', {
        g: group(undefined, [
          { label: 'Fast', algorithm: SMA, parameters: { fast_period: 5 } },
          { label: 'Slow', algorithm: SMA, tickers: [BTC] },
        ]),
      }),
    );
    expect(await within(card).findByText('2 algorithms on one account, traded together')).toBeInTheDocument();
    // No × on a single account: members leave through the card's removal.
    expect(within(card).queryByRole('button', { name: /from the group/ })).toBeNull();
    pick(card, 'Fast');
    fireEvent.click(within(card).getByRole('button', { name: 'Remove selected algorithms' }));
    expect((await outcome('success'))[0]).toBe('Algorithm removed.');
    expect(writes()).toEqual([
      { request: 'POST ', body: { id: SMA, label: 'Slow', data_sources: ['d1'] } },
      { request: 'DELETE /g', body: null },
    ]);
  });
});
