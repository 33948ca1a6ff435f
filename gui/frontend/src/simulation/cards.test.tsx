import '@testing-library/jest-dom/vitest';
import type { ReactNode } from 'react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { Provider } from 'react-redux';
import type { Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { algorithmRows, togetherFooter } from './cardParts';
import { useDataSourceEdits } from './cards';
import { GROUP_ALGORITHM_ID } from '@/setup/draft';
import { runnerRecord } from '../../test/records';

const BTC = 'b7c3a1f0-0000-4000-8000-000000000001';
const ETH = 'b7c3a1f0-0000-4000-8000-000000000002';
const SOL = 'b7c3a1f0-0000-4000-8000-000000000003';
const SMA = 'a1b2c3d4-0000-4000-8000-00000000000a';
const range = { start: '2024-01-01T00:00:00Z', end: '2024-02-01T00:00:00Z', interval: '1m' };

const runner: Runner = runnerRecord({
  name: 'Three markets',
  config: { type: 'simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0, taker_fee: 0 },
  data: {
    d1: { type: 'historical', ticker: BTC, ...range },
    d2: { type: 'historical', ticker: ETH, ...range },
    d3: { type: 'historical', ticker: SOL, ...range },
  },
  algorithms: { a1: { id: SMA, data_sources: ['d1', 'd2'] } },
});

const noContent: Route = (_req, res) => {
  res.writeHead(204);
  res.end();
};
// As the engine refuses a change while a paused run holds the sources.
const refusedWhilePaused = json(409, { result: 'Error', message: 'Runner is paused', details: { runner_id: 'r1' }, timestamp: 'x' });

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'PATCH /v1/runner/r1/data/d1': noContent,
    'PATCH /v1/runner/r1/data/d2': refusedWhilePaused,
    'PATCH /v1/runner/r1/data/d3': noContent,
    'POST /v1/runner/r1/data': json(201, 'd4'),
    'GET /v1/runner/r1': json(200, { ...runner, data: { ...runner.data, d4: { type: 'historical', ticker: BTC, ...range } } }),
    'PATCH /v1/runner/r1/algorithm/a1': noContent,
    'DELETE /v1/runner/r1/data': refusedWhilePaused,
  });
});
afterAll(async () => {
  await engine.close();
});
beforeEach(() => {
  engine.received.length = 0;
  vi.restoreAllMocks();
});

function renderEdits() {
  const store = storeOnEngine(engine.port);
  const wrapper = ({ children }: { children: ReactNode }) => <Provider store={store}>{children}</Provider>;
  return renderHook(() => useDataSourceEdits(runner), { wrapper }).result;
}

describe('editing the data sources of a saved simulation', () => {
  it('re-times every source at once and reports the one that kept its old range with the engine\'s sentence', async () => {
    const errors = vi.spyOn(toast, 'error');
    const edits = renderEdits();
    let ok: boolean | undefined;
    await act(async () => {
      ok = await edits.current.onRetime({ type: 'historical', start: '2024-03-01', end: '2024-03-31', interval: '5m' });
    });
    expect(ok).toBe(false);
    const patches = engine.received.filter((r) => r.method === 'PATCH');
    expect(patches.map((r) => r.url).sort()).toEqual(['/v1/runner/r1/data/d1', '/v1/runner/r1/data/d2', '/v1/runner/r1/data/d3']);
    for (const p of patches) expect(JSON.parse(p.body)).toEqual({ start: '2024-03-01T00:00:00.000Z', end: '2024-04-01T00:00:00.000Z', interval: '5m' });
    expect(errors).toHaveBeenCalledTimes(1);
    const [title, options] = errors.mock.calls[0];
    expect(title).toBe('1 of 3 data sources kept their old range.');
    expect(options?.description).toBe('409: Runner is paused');
  });

  it('adds a source, then links the single account\'s instance to every source it lacks', async () => {
    const success = vi.spyOn(toast, 'success');
    const edits = renderEdits();
    let refused: string[] | undefined;
    await act(async () => {
      refused = await edits.current.onAdd([{ type: 'historical', ticker: BTC, ...range }]);
    });
    expect(refused).toEqual([]);
    expect(success).toHaveBeenCalledWith('Data source added.', { description: undefined });
    const link = engine.received.find((r) => r.method === 'PATCH' && r.url === '/v1/runner/r1/algorithm/a1');
    expect(link && JSON.parse(link.body)).toEqual({ type: 'add_data_provider', data: ['d3', 'd4'] });
  });

  it('keeps the selection when the engine refuses the removal', async () => {
    const errors = vi.spyOn(toast, 'error');
    const edits = renderEdits();
    let ok: boolean | undefined;
    await act(async () => {
      ok = await edits.current.remove(['d1', 'd2']);
    });
    expect(ok).toBe(false);
    expect(JSON.parse(engine.received.find((r) => r.method === 'DELETE')!.body)).toEqual(['d1', 'd2']);
    expect(errors.mock.calls[0][0]).toBe('The data sources could not be removed.');
  });
});

describe('algorithm rows', () => {
  const group = {
    id: GROUP_ALGORITHM_ID,
    parameters: {
      children: [
        { label: 'A', algorithm: SMA },
        { label: 'B', algorithm: SMA, tickers: [BTC, ETH] },
        { label: 'C', algorithm: SMA, parameters: { fast: 2 } },
      ],
    },
    data_sources: ['d1', 'd2', 'd3'],
  };
  it('shows a single account\'s one group as its members', () => {
    const rows = algorithmRows({ g: group }, runner.data, true);
    expect(rows.map((r) => r.key)).toEqual(['g/0', 'g/1', 'g/2']);
    expect(rows[0].readsEverything).toBe(true);
    expect(rows[1].readsEverything).toBeUndefined();
    expect(rows[1].algorithm.data_sources).toEqual(['d1', 'd2']);
    expect(rows[2].algorithm.parameters).toEqual({ fast: 2 });
    expect(togetherFooter(rows.length)).toBe('3 algorithms on one account, traded together');
    expect(togetherFooter(1)).toBeNull();
  });
  it('shows a group on several accounts as one row with its members below', () => {
    const rows = algorithmRows({ g: group, a1: { id: SMA, data_sources: ['d1'] } }, runner.data, false);
    expect(rows.map((r) => r.key)).toEqual(['g', 'a1']);
    expect(rows[0].children?.map((c) => c.key)).toEqual(['g/0', 'g/1', 'g/2']);
  });
});
