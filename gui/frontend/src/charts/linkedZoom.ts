// Several charts of one page on one time window: each applies the shared window, reports its
// own zoom as times, and asks for more data when its window nears an edge of what is loaded.
import { useEffect, useRef } from 'react';
import type { ChartHandler, ChartLike, ChartOption } from './useEChart';

// Which way more data is loaded: after what is shown, or before it.
export type Direction = 'forward' | 'backward';

export interface ZoomWindow {
  start: number;
  end: number;
}

export interface Bounds {
  min: number;
  max: number;
}

// The zoom component's percentages as times over the loaded bounds.
export function windowFromPercent(bounds: Bounds, startPercent: number | undefined, endPercent: number | undefined): ZoomWindow {
  const span = bounds.max - bounds.min;
  return {
    start: bounds.min + ((startPercent ?? 0) / 100) * span,
    end: bounds.min + ((endPercent ?? 100) / 100) * span,
  };
}

// Which edge, if any, to load more data at: none while the window shows nearly everything;
// forward when it ends in the last 5 %, else backward when it starts in the first 5 %.
export function edgeToLoad(window: ZoomWindow, bounds: Bounds, hasMore: (d: Direction) => boolean): Direction | null {
  const span = bounds.max - bounds.min;
  if (!(span > 0)) return null;
  const from = ((window.start - bounds.min) / span) * 100;
  const to = ((window.end - bounds.min) / span) * 100;
  if (to - from >= 99) return null;
  if (to >= 95 && hasMore('forward')) return 'forward';
  if (from <= 5 && hasMore('backward')) return 'backward';
  return null;
}

function sameWindow(a: ZoomWindow | null, b: ZoomWindow | null): boolean {
  return a === b || (!!a && !!b && a.start === b.start && a.end === b.end);
}

export interface LinkedZoomArgs {
  setOption: (option: ChartOption, opts?: { notMerge?: boolean }) => void;
  on: (event: string, handler: ChartHandler) => () => void;
  instance: () => ChartLike | null;
  gestures: () => number;
  option: ChartOption | null;
  datasetKey: string;
  bounds: Bounds | null;
  zoom: ZoomWindow | null;
  onZoomChange: (window: ZoomWindow) => void;
  hasMore: (direction: Direction) => boolean;
  onReachEdge: (direction: Direction) => void;
}

// The library passes a wheel turn or a drag on at a fixed rate, so its zoom event may come a
// little after the gesture, carrying a range computed from the window shown at the gesture.
// Such an event names the zoom components it moved (`batch` from the inside zoom, `from` from
// the slider); a zoom dispatched as a whole action names neither.
function fromHeldGesture(params: unknown): boolean {
  return typeof params === 'object' && params !== null && ('batch' in params || 'from' in params);
}

export function useLinkedZoom(args: LinkedZoomArgs) {
  const { setOption, on, instance, gestures, option, datasetKey, bounds, zoom } = args;
  const latest = useRef(args);
  latest.current = args;
  const appliedKey = useRef<string | null>(null);
  const known = useRef<ZoomWindow | null>(null);
  // The gesture count when the window or the bounds last changed from outside: a gesture zoom
  // that arrives with no gesture since then was computed before that change, and is dropped.
  const changedAt = useRef<number | null>(null);
  const seenBounds = useRef<Bounds | null>(null);
  if (bounds?.min !== seenBounds.current?.min || bounds?.max !== seenBounds.current?.max) {
    if (seenBounds.current) changedAt.current = gestures();
    seenBounds.current = bounds;
  }

  const applyZoom = (window: ZoomWindow) => {
    // Silent: a window applied here is not this chart's own zoom, and must not come back as one
    // (it would be reported to the other charts as new, over a newer zoom of theirs).
    instance()?.dispatchAction({ type: 'dataZoom', startValue: window.start, endValue: window.end }, { silent: true });
  };
  const checkEdges = (window: ZoomWindow | null) => {
    const { bounds: b, hasMore, onReachEdge } = latest.current;
    if (!window || !b) return;
    const edge = edgeToLoad(window, b, hasMore);
    if (edge) onReachEdge(edge);
  };

  // A new option: whole for a new dataset, merged otherwise; the shared window stays.
  useEffect(() => {
    if (!option) return;
    setOption(option, { notMerge: appliedKey.current !== datasetKey });
    appliedKey.current = datasetKey;
    if (zoom) applyZoom(zoom);
    // The window is re-applied with each option; its own changes are handled below.
  }, [option, datasetKey, setOption]);

  // The shared window changed from outside.
  useEffect(() => {
    if (sameWindow(zoom, known.current)) return;
    known.current = zoom;
    changedAt.current = gestures();
    if (zoom) applyZoom(zoom);
    checkEdges(zoom);
  }, [zoom?.start, zoom?.end]);

  // The chart's own zoom.
  useEffect(
    () =>
      on('datazoom', (params) => {
        const b = latest.current.bounds;
        const chart = instance();
        if (!b || !chart) return;
        if (fromHeldGesture(params) && changedAt.current !== null && changedAt.current === gestures()) {
          // Stale: put back the window it replaced (the whole range when that was "all").
          if (known.current) applyZoom(known.current);
          else chart.dispatchAction({ type: 'dataZoom', start: 0, end: 100 }, { silent: true });
          return;
        }
        const zooms = (chart.getOption() as { dataZoom?: { start?: number; end?: number }[] } | null)?.dataZoom;
        const window = windowFromPercent(b, zooms?.[0]?.start, zooms?.[0]?.end);
        known.current = window;
        latest.current.onZoomChange(window);
        checkEdges(window);
      }),
    [on, instance, gestures],
  );

  return { bounds };
}

// The window a chart shows now, read back from its first zoom component; null without bounds.
export function shownWindow(chart: ChartLike | null, bounds: Bounds | null): ZoomWindow | null {
  if (!chart || !bounds) return null;
  const zooms = (chart.getOption() as { dataZoom?: { start?: number; end?: number }[] } | null)?.dataZoom;
  return windowFromPercent(bounds, zooms?.[0]?.start, zooms?.[0]?.end);
}

// Writes the shown window ("{start}:{end}" in epoch ms) on the chart's element as `data-shown`
// whenever it may have changed, so that what a chart shows can be read from the page.
export function useShownWindowAttribute(
  element: { current: HTMLElement | null },
  host: { on: (event: string, handler: ChartHandler) => () => void; instance: () => ChartLike | null },
  bounds: Bounds | null,
  inputs: readonly unknown[],
) {
  const latest = useRef(bounds);
  latest.current = bounds;
  const { on, instance } = host;
  useEffect(() => {
    const write = () => {
      const w = shownWindow(instance(), latest.current);
      if (element.current) element.current.dataset.shown = w ? `${Math.round(w.start)}:${Math.round(w.end)}` : '';
    };
    write();
    return on('datazoom', write);
  }, [on, instance, bounds?.min, bounds?.max, ...inputs]);
}
