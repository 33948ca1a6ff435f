import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { useCallback, useState } from 'react';

import { edgeToLoad, useLinkedZoom, windowFromPercent, type ZoomWindow } from './linkedZoom';
import { wheelGuardFor } from './theme';
import { svgChart, useEChart, type ChartFactory, type ChartHandler, type ChartLike, type ChartOption } from './useEChart';

// A chart that records what the host does to it.
class RecordingChart implements ChartLike {
  options: { option: ChartOption; notMerge?: boolean }[] = [];
  handlers = new Map<string, Set<ChartHandler>>();
  actions: Record<string, unknown>[] = [];
  zoomPercent: { start?: number; end?: number } = {};
  disposed = false;
  setOption(option: ChartOption, opts?: { notMerge?: boolean }) {
    this.options.push({ option, notMerge: opts?.notMerge });
  }
  getOption() {
    return { dataZoom: [this.zoomPercent] };
  }
  on(event: string, handler: ChartHandler) {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
  }
  off(event: string, handler: ChartHandler) {
    this.handlers.get(event)?.delete(handler);
  }
  resize() {}
  dispatchAction(action: Record<string, unknown>, opts?: { silent?: boolean }) {
    this.actions.push({ ...action, silent: opts?.silent ?? false });
  }
  dispose() {
    this.disposed = true;
  }
  emit(event: string) {
    for (const h of this.handlers.get(event) ?? []) h({});
  }
  bound(event: string) {
    return this.handlers.get(event)?.size ?? 0;
  }
}

function recordingFactory() {
  const made: RecordingChart[] = [];
  const factory: ChartFactory = () => {
    const chart = new RecordingChart();
    made.push(chart);
    return chart;
  };
  return { made, factory };
}

describe('the chart host', () => {
  it('keeps the latest option and the handlers until a chart exists, and unbinds them on detach', () => {
    const { made, factory } = recordingFactory();
    const clicks: unknown[] = [];
    let host: ReturnType<typeof useEChart> | null = null;
    function Probe({ shown }: { shown: boolean }) {
      host = useEChart(wheelGuardFor('off'), factory);
      return shown ? <div data-testid="chart" ref={host.attach} /> : null;
    }
    const view = render(<Probe shown={false} />);
    act(() => {
      host!.setOption({ a: 1 });
      host!.setOption({ b: 2 }, { notMerge: true });
      host!.on('click', (p) => clicks.push(p));
    });
    expect(made).toEqual([]);
    view.rerender(<Probe shown />);
    expect(made.length).toBe(1);
    expect(made[0].options).toEqual([{ option: { b: 2 }, notMerge: true }]);
    made[0].emit('click');
    expect(clicks.length).toBe(1);
    // A handler added while the chart exists is bound at once; its remover unbinds it.
    let remove = () => {};
    act(() => {
      remove = host!.on('datazoom', () => {});
    });
    expect(made[0].bound('datazoom')).toBe(1);
    remove();
    expect(made[0].bound('datazoom')).toBe(0);

    // The wheel guard of `off` keeps wheel events from reaching the chart's element.
    const element = view.getByTestId('chart');
    const reached: WheelEvent[] = [];
    const inner = document.createElement('canvas');
    element.appendChild(inner);
    inner.addEventListener('wheel', (e) => reached.push(e));
    inner.dispatchEvent(new WheelEvent('wheel', { bubbles: true }));
    expect(reached).toEqual([]);

    view.rerender(<Probe shown={false} />);
    expect(made[0].disposed).toBe(true);
    expect(made[0].bound('click')).toBe(0);
    expect(host!.instance()).toBeNull();
  });
});

describe('linked zoom', () => {
  const bounds = { min: 0, max: 1000 };
  it.each([
    ['the whole range', { start: 0, end: 1000 }, 'both', null],
    ['99 percent', { start: 5, end: 995 }, 'both', null],
    ['ending at 96 percent with more forward', { start: 500, end: 960 }, 'both', 'forward'],
    ['ending at 96 percent at the end of the data', { start: 500, end: 960 }, 'backward', null],
    ['starting at 4 percent', { start: 40, end: 500 }, 'both', 'backward'],
    ['in the middle', { start: 300, end: 600 }, 'both', null],
  ] as const)('%s', (_name, window, more, edge) => {
    const hasMore = (d: string) => more === 'both' || more === d;
    expect(edgeToLoad(window, bounds, hasMore)).toBe(edge);
  });

  it('converts percentages over the bounds', () => {
    expect(windowFromPercent({ min: 100, max: 300 }, 25, 75)).toEqual({ start: 150, end: 250 });
    expect(windowFromPercent({ min: 100, max: 300 }, undefined, undefined)).toEqual({ start: 100, end: 300 });
  });

  it('replaces the option for a new dataset, re-applies the shared window and asks once per zoom at an edge', () => {
    const { made, factory } = recordingFactory();
    const reports: ZoomWindow[] = [];
    const edges: string[] = [];
    function Linked({ datasetKey, option, zoom }: { datasetKey: string; option: ChartOption; zoom: ZoomWindow | null }) {
      const host = useEChart(wheelGuardFor('wheel'), factory);
      useLinkedZoom({
        ...host,
        option,
        datasetKey,
        bounds: { min: 0, max: 1000 },
        zoom,
        onZoomChange: (w) => reports.push(w),
        hasMore: () => true,
        onReachEdge: (d) => edges.push(d),
      });
      return <div ref={host.attach} />;
    }
    const first = { series: [1] };
    const view = render(<Linked datasetKey="a" option={first} zoom={null} />);
    const chart = made[0];
    expect(chart.options).toEqual([{ option: first, notMerge: true }]);
    const paged = { series: [1, 2] };
    view.rerender(<Linked datasetKey="a" option={paged} zoom={null} />);
    expect(chart.options[1]).toEqual({ option: paged, notMerge: false });

    // A window from another chart is applied silently and checked against the edges.
    view.rerender(<Linked datasetKey="a" option={paged} zoom={{ start: 500, end: 970 }} />);
    expect(chart.actions.at(-1)).toMatchObject({ type: 'dataZoom', startValue: 500, endValue: 970, silent: true });
    expect(edges).toEqual(['forward']);

    // The chart's own zoom is reported as times; the same window coming back is not applied again.
    chart.zoomPercent = { start: 2, end: 50 };
    act(() => chart.emit('datazoom'));
    expect(reports).toEqual([{ start: 20, end: 500 }]);
    expect(edges).toEqual(['forward', 'backward']);
    const applied = chart.actions.length;
    view.rerender(<Linked datasetKey="a" option={paged} zoom={{ start: 20, end: 500 }} />);
    expect(chart.actions.length).toBe(applied);
    expect(edges).toEqual(['forward', 'backward']);

    // A new dataset replaces the whole option and keeps the window.
    const other = { series: [9] };
    view.rerender(<Linked datasetKey="b" option={other} zoom={{ start: 20, end: 500 }} />);
    expect(chart.options.at(-1)).toEqual({ option: other, notMerge: true });
    expect(chart.actions.at(-1)).toMatchObject({ startValue: 20, endValue: 500 });
  });
});

// Two charts of the real library on one shared window, as a page links them: each gets a new
// option on every render of the page (its series are rebuilt), and reports its own zoom to the
// page's state.
describe('linked zoom on the charting library', () => {
  const hour = 3_600_000;
  const points = Array.from({ length: 101 }, (_, i) => [i * hour, i] as [number, number]);
  const bounds = { min: 0, max: 100 * hour };
  const optionOf = () => ({
    animation: false,
    xAxis: { type: 'time', min: bounds.min, max: bounds.max },
    yAxis: { type: 'value' },
    dataZoom: [{ type: 'inside', filterMode: 'none' }],
    series: [{ type: 'line', data: points.map((p) => [...p]) }],
  });
  const shownOf = (chart: ChartLike | null) => (chart?.getOption() as { dataZoom: { start: number; end: number }[] }).dataZoom[0];

  function Chart({ zoom, onZoomChange, hostOut }: { zoom: ZoomWindow | null; onZoomChange: (w: ZoomWindow) => void; hostOut: (h: ReturnType<typeof useEChart>) => void }) {
    const host = useEChart(wheelGuardFor('wheel'), svgChart);
    hostOut(host);
    useLinkedZoom({ ...host, option: optionOf(), datasetKey: 'd', bounds, zoom, onZoomChange, hasMore: () => false, onReachEdge: () => {} });
    return <div ref={host.attach} />;
  }

  it('applies a window from outside without reporting it back, and a zoom of one chart is what both end on', () => {
    const reports: { chart: string; window: ZoomWindow }[] = [];
    const hosts: Record<string, ReturnType<typeof useEChart>> = {};
    let shared: ZoomWindow | null = null;
    function Page() {
      const [zoom, setZoom] = useState<ZoomWindow | null>({ start: 10 * hour, end: 90 * hour });
      shared = zoom;
      const reporter = (chart: string) => (window: ZoomWindow) => {
        reports.push({ chart, window });
        // A chart echoing what it is given would go round for ever: the test cuts that short
        // (and fails on the reports below).
        if (reports.length < 20) setZoom(window);
      };
      return (
        <>
          <Chart zoom={zoom} onZoomChange={reporter('market')} hostOut={(h) => (hosts.market = h)} />
          <Chart zoom={zoom} onZoomChange={reporter('worth')} hostOut={(h) => (hosts.worth = h)} />
        </>
      );
    }
    render(<Page />);
    // The page's window is applied to both, and neither reports it as a zoom of its own.
    for (const name of ['market', 'worth']) {
      expect(shownOf(hosts[name].instance()).start).toBeCloseTo(10);
      expect(shownOf(hosts[name].instance()).end).toBeCloseTo(90);
    }
    expect(reports).toEqual([]);

    // A zoom on the market chart (as a wheel makes it: an action that is not silent) is
    // reported once, and the other chart follows it.
    act(() => hosts.market.instance()!.dispatchAction({ type: 'dataZoom', start: 20, end: 40 }));
    expect(reports).toEqual([{ chart: 'market', window: { start: 20 * hour, end: 40 * hour } }]);
    expect(shared).toEqual({ start: 20 * hour, end: 40 * hour });
    expect(shownOf(hosts.worth.instance()).start).toBeCloseTo(20);
    expect(shownOf(hosts.worth.instance()).end).toBeCloseTo(40);
  });
});

// A wheel notch the library holds back (it passes zooms on at a fixed rate) was computed from
// the window the chart showed when the wheel turned; a window applied from outside in between
// (an order picked elsewhere) is newer, and the held-back zoom must not replace it.
describe('a held-back wheel zoom', () => {
  const hour = 3_600_000;
  const points = Array.from({ length: 101 }, (_, i) => [i * hour, i] as [number, number]);
  const bounds = { min: 0, max: 100 * hour };
  const optionOf = () => ({
    animation: false,
    grid: { left: 0, right: 0, top: 0, bottom: 0 },
    xAxis: { type: 'time', min: bounds.min, max: bounds.max },
    yAxis: { type: 'value' },
    dataZoom: [{ type: 'inside', filterMode: 'none' }],
    series: [{ type: 'line', data: points.map((p) => [...p]) }],
  });
  const shownOf = (chart: ChartLike | null) => (chart?.getOption() as { dataZoom: { start: number; end: number }[] }).dataZoom[0];

  it.each([
    ['a window applied between the notch and its zoom keeps its place', true],
    ['a notch after the applied window still zooms', false],
  ])('%s', (_name, appliedBetween) => {
    vi.useFakeTimers();
    try {
      let host: ReturnType<typeof useEChart> | null = null;
      let setZoom: (w: ZoomWindow | null) => void = () => {};
      let shared: ZoomWindow | null = null;
      const element: { current: HTMLDivElement | null } = { current: null };
      function Page() {
        const [zoom, set] = useState<ZoomWindow | null>(null);
        setZoom = set;
        shared = zoom;
        host = useEChart(wheelGuardFor('wheel'), svgChart);
        useLinkedZoom({ ...host, option: optionOf(), datasetKey: 'd', bounds, zoom, onZoomChange: set, hasMore: () => false, onReachEdge: () => {} });
        const { attach } = host;
        const ref = useCallback(
          (e: HTMLDivElement | null) => {
            element.current = e;
            attach(e);
          },
          [attach],
        );
        return <div ref={ref} />;
      }
      render(<Page />);
      // The library listens on a layer inside the host's element.
      const layer = element.current!.firstElementChild!;
      const notch = () => layer.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY: -240, clientX: 400, clientY: 200 }));
      act(() => notch());
      const first = shared as ZoomWindow | null;
      expect(first, 'the first notch zooms at once').not.toBeNull();
      expect(first!.end - first!.start).toBeLessThan(bounds.max - bounds.min);
      const centred = { start: 10 * hour, end: 20 * hour };
      if (appliedBetween) {
        // The second notch is held back; the page centres on an order before it is passed on.
        act(() => notch());
        act(() => setZoom(centred));
        act(() => vi.advanceTimersByTime(1000));
        expect(shared).toEqual(centred);
        expect(shownOf(host!.instance()).start).toBeCloseTo(10);
        expect(shownOf(host!.instance()).end).toBeCloseTo(20);
      } else {
        act(() => setZoom(centred));
        act(() => vi.advanceTimersByTime(1000));
        act(() => notch());
        act(() => vi.advanceTimersByTime(1000));
        const after = shared as ZoomWindow | null;
        expect(after!.end - after!.start).toBeLessThan(centred.end - centred.start);
        expect(after!.start).toBeGreaterThanOrEqual(centred.start);
        expect(after!.end).toBeLessThanOrEqual(centred.end);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the chart theme', () => {
  it('reads the root element colour tokens, keeping the fallback for those not set', async () => {
    const { readChartTheme } = await import('./useChartTheme');
    const { FALLBACK_THEME, DARK_PALETTE } = await import('./theme');
    document.documentElement.style.setProperty('--primary', ' rgb(1, 2, 3) ');
    document.documentElement.style.fontSize = '20px';
    try {
      const theme = readChartTheme(true, false);
      expect(theme).toMatchObject({ ready: true, isDark: true, palette: DARK_PALETTE, animation: false, baseFontSize: 20 });
      expect(theme.primary).toMatch(/^rgb\(1, 2, 3\)$/);
      expect(theme.muted).toBe(FALLBACK_THEME.muted);
    } finally {
      document.documentElement.style.removeProperty('--primary');
      document.documentElement.style.fontSize = '';
    }
  });
});
