import { fixedSizeObserver } from '../../test/resizeObserver';
import { assetRecord, configRecord, pageRecord, runRecord, runnerRecord } from '../../test/records';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Provider } from 'react-redux';
import type { PerformancePage, RunResults, RunSummary, Runner } from '@/api/records';
import { ChartFactoryContext, svgChart } from '@/charts/useEChart';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import type { ValueType } from './performance';
import { RunComparisonPanel, useComparisonLines, type ComparisonLine } from './RunComparisonPanel';

globalThis.ResizeObserver ??= fixedSizeObserver();

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const ids = Array.from({ length: 10 }, (_, i) => `i${i + 1}`);

interface Asked {
  algorithm: string;
  type: ValueType;
  answer: (page: PerformancePage) => void;
}

function Lines({ plan, type, fetchLine, out }: { plan: { algorithmId: string; resolution: string | null }[]; type: ValueType; fetchLine: (a: string, r: string, t: ValueType) => Promise<PerformancePage>; out: { lines: ComparisonLine[] } }) {
  out.lines = useComparisonLines('run', plan, type, fetchLine);
  return null;
}

describe('comparison lines in flight', () => {
  it('asks at most four lines at once, the next when one is answered, and reuses answers of a type', async () => {
    const asked: Asked[] = [];
    const fetchLine = (algorithm: string, resolution: string, type: ValueType) =>
      new Promise<PerformancePage>((resolve) => asked.push({ algorithm, type, answer: (p) => resolve({ ...p, algorithm_id: algorithm, resolution }) }));
    const plan = [...ids.map((id) => ({ algorithmId: id, resolution: '1h' })), { algorithmId: 'none', resolution: null }];
    const out = { lines: [] as ComparisonLine[] };
    const view = render(<Lines plan={plan} type="percent" fetchLine={fetchLine} out={out} />);
    expect(asked.map((a) => a.algorithm)).toEqual(['i1', 'i2', 'i3', 'i4']);
    expect(out.lines.map((l) => l.status)).toEqual([...ids.map(() => 'loading'), 'uncharted']);

    await act(async () => asked[0].answer(pageRecord({ type: 'percent', points: [[T0, 1]] })));
    expect(asked.map((a) => a.algorithm)).toEqual(['i1', 'i2', 'i3', 'i4', 'i5']);
    expect(out.lines[0]).toMatchObject({ status: 'ready', points: [[T0, 1]] });

    // Another type: the percent lines not yet asked are dropped, the asked ones still count.
    view.rerender(<Lines plan={plan} type="asset" fetchLine={fetchLine} out={out} />);
    for (let i = 1; i < 5; i += 1) await act(async () => asked[i].answer(pageRecord({ type: 'percent', points: [[T0, 2]] })));
    await waitFor(() => expect(asked.filter((a) => a.type === 'asset').length).toBe(4));
    expect(asked.filter((a) => a.type === 'percent').length).toBe(5);
    const firstAsset = asked.filter((x) => x.type === 'asset');
    for (const a of firstAsset) await act(async () => a.answer(pageRecord({ type: 'asset', points: [] })));
    await waitFor(() => expect(asked.filter((a) => a.type === 'asset').length).toBe(8));
    // Back to percent: the five answered lines are kept, the other five are asked again once the
    // asset lines still in flight leave room.
    const before = asked.length;
    view.rerender(<Lines plan={plan} type="percent" fetchLine={fetchLine} out={out} />);
    expect(asked.length).toBe(before);
    for (const a of asked.slice(before - 4)) await act(async () => a.answer(pageRecord({ type: 'asset', points: [] })));
    await waitFor(() => expect(asked.length).toBe(before + 4));
    expect(asked.slice(before).map((a) => [a.algorithm, a.type])).toEqual([['i6', 'percent'], ['i7', 'percent'], ['i8', 'percent'], ['i9', 'percent']]);
    expect(out.lines.slice(0, 5).map((l) => l.status)).toEqual(['ready', 'ready', 'ready', 'ready', 'ready']);
  });

  it('keeps no points of an answer for another instance or resolution', async () => {
    const out = { lines: [] as ComparisonLine[] };
    const fetchLine = async () => pageRecord({ algorithm_id: 'someone-else', resolution: '1h', type: 'percent', points: [[T0, 1]] });
    render(<Lines plan={[{ algorithmId: 'i1', resolution: '1h' }]} type="percent" fetchLine={fetchLine} out={out} />);
    await waitFor(() => expect(out.lines[0].status).toBe('ready'));
    expect(out.lines[0].points).toEqual([]);
  });
});

// ---- the panel against a stand-in engine -----------------------------------------------------

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner/r1/run/u1/performance': (req, res) => {
      const q = new URL(req.url, 'http://x').searchParams;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ algorithm_id: q.get('algorithm'), resolution: q.get('resolution'), type: q.get('type'), points: [[T0, 0], [T0 + HOUR, 1]], next_cursor: null, prev_cursor: null }));
    },
    'GET /v1/asset': json(200, [assetRecord({ id: 'usdt', symbol: 'USDT' })]),
    'GET /v1/algorithms': json(200, []),
  });
});
afterAll(async () => {
  await engine.close();
});

function runOf(n: number): RunSummary {
  const algorithms: Runner['algorithms'] = {};
  const results: RunResults['algorithms'] = {};
  for (let i = 0; i < n; i += 1) {
    const id = ids[i];
    algorithms[id] = { id: 'sma', label: `A${i + 1}`, data_sources: ['d'] };
    results[id] = {
      net_worth: { starting: { free_collateral: 100, frozen_collateral: 0 }, ending: { free_collateral: 100 + n - i, frozen_collateral: 0 }, return_absolute: n - i, return_percent: n - i, peak: 120, max_drawdown_percent: i },
      activity: { orders_submitted: 4, orders_filled: 3 },
    };
  }
  const runner = runnerRecord({
    name: 'Many',
    config: configRecord({ type: 'multi_simulated' }),
    data: { d: { type: 'historical', ticker: 'btc', interval: '1h', start: '2024-01-01T00:00:00Z', end: '2024-01-11T00:00:00Z' } },
    algorithms,
  });
  return runRecord({ id: 'u1', runner, results: { algorithms: results }, started_at: '2024-02-01T00:00:00Z', finished_at: '2024-02-01T00:10:00Z' });
}

function renderPanel(run: RunSummary, compact = false) {
  const store = storeOnEngine(engine.port);
  return render(
    <Provider store={store}>
      <ChartFactoryContext.Provider value={svgChart}>
        <RunComparisonPanel runnerId="r1" run={run} selectedAlgorithmId={null} onSelectAlgorithm={() => {}} compact={compact} />
      </ChartFactoryContext.Provider>
    </Provider>,
  );
}

const shown = (title: string) => screen.getByRole('checkbox', { name: `Show ${title} on the chart` });

describe('the comparison panel', () => {
  it('draws the best three and the worst three of ten ranked lines until a row is ticked', async () => {
    const before = engine.received.length;
    renderPanel(runOf(10));
    expect(await screen.findByText('Drawn first: the best 3 and the worst 3 of 10 algorithms. Tick a row to draw it.')).toBeInTheDocument();
    const states = () => Array.from({ length: 10 }, (_, i) => shown(`A${i + 1}`).getAttribute('data-state'));
    expect(states()).toEqual(['checked', 'checked', 'checked', 'unchecked', 'unchecked', 'unchecked', 'unchecked', 'checked', 'checked', 'checked']);
    fireEvent.click(shown('A5'));
    fireEvent.click(shown('A1'));
    expect(states()).toEqual(['unchecked', 'checked', 'checked', 'unchecked', 'checked', 'unchecked', 'unchecked', 'checked', 'checked', 'checked']);
    await waitFor(() => expect(screen.queryByText('Loading net worth...')).toBeNull());
    // One request per line, each bounded to 1,000 points at the overview resolution.
    const asked = engine.received.slice(before).filter((r) => r.url.includes('/performance?')).map((r) => Object.fromEntries(new URL(r.url, 'http://x').searchParams));
    expect(asked.map((q) => q.algorithm).sort()).toEqual([...ids].sort());
    expect(asked[0]).toMatchObject({ resolution: '1h', type: 'percent', direction: 'forward', limit: '1000' });
  });

  it('tells a compact reader where to see the rest, and a run without results that it has nothing', async () => {
    renderPanel(runOf(9), true);
    expect(await screen.findByText('Drawn first: the best 3 and the worst 3 of 9 algorithms. The run page draws any of them.')).toBeInTheDocument();
    renderPanel({ ...runOf(2), results: null });
    expect(screen.getByText('This run predates recorded results, so there is nothing to compare.')).toBeInTheDocument();
  });
});
