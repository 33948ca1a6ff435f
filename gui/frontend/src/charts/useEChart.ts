// The host of one canvas chart in an element: created when the element is attached, resized
// with it, disposed with it; options and event handlers given before the chart exists are kept
// and applied once it does.
import { createContext, useCallback, useContext, useEffect, useRef } from 'react';
import { BarChart, CandlestickChart, LineChart, ScatterChart } from 'echarts/charts';
import {
  AxisPointerComponent,
  DataZoomComponent,
  GraphicComponent,
  GridComponent,
  MarkAreaComponent,
  MarkLineComponent,
  TooltipComponent,
} from 'echarts/components';
import * as echarts from 'echarts/core';
import { CanvasRenderer, SVGRenderer } from 'echarts/renderers';
import type { WheelGuard } from './theme';

echarts.use([
  BarChart,
  CandlestickChart,
  LineChart,
  ScatterChart,
  AxisPointerComponent,
  DataZoomComponent,
  GraphicComponent,
  GridComponent,
  MarkAreaComponent,
  MarkLineComponent,
  TooltipComponent,
  CanvasRenderer,
  SVGRenderer,
]);

export type ChartOption = Record<string, unknown>;
export type ChartHandler = (params: unknown) => void;

// What the host needs of a chart; the charting library's instance has it.
export interface ChartLike {
  setOption(option: ChartOption, opts?: { notMerge?: boolean; silent?: boolean }): void;
  getOption(): unknown;
  on(event: string, handler: ChartHandler): void;
  off(event: string, handler: ChartHandler): void;
  resize(): void;
  // `silent` goes in the options: the library ignores it inside the action, and the action's
  // event is then fired back at the chart's own handlers.
  dispatchAction(action: Record<string, unknown>, opts?: { silent?: boolean }): void;
  dispose(): void;
  // A point of the element in the axes' values (a chart without axes may lack it).
  convertFromPixel?(finder: { gridIndex: number }, value: number[]): number[] | number;
}

export type ChartFactory = (element: HTMLElement) => ChartLike;

export const canvasChart: ChartFactory = (element) => echarts.init(element, undefined, { renderer: 'canvas' });
// The same charts drawn as SVG, for documents without a canvas.
export const svgChart: ChartFactory = (element) =>
  echarts.init(element, undefined, { renderer: 'svg', width: 800, height: 400 });

// How the pages' charts are made: on a canvas unless a provider says otherwise.
export const ChartFactoryContext = createContext<ChartFactory>(canvasChart);

// The event registry of a chart host: subscriptions outlive the chart they are bound to.
export class ChartSubscriptions {
  private readonly entries = new Set<{ event: string; handler: ChartHandler }>();
  private chart: ChartLike | null = null;

  add(event: string, handler: ChartHandler): () => void {
    const entry = { event, handler };
    this.entries.add(entry);
    this.chart?.on(event, handler);
    return () => {
      if (!this.entries.delete(entry)) return;
      this.chart?.off(event, handler);
    };
  }

  bind(chart: ChartLike) {
    this.chart = chart;
    for (const { event, handler } of this.entries) chart.on(event, handler);
  }

  unbind() {
    if (!this.chart) return;
    for (const { event, handler } of this.entries) this.chart.off(event, handler);
    this.chart = null;
  }
}

export interface EChartHost {
  attach: (element: HTMLElement | null) => void;
  setOption: (option: ChartOption, opts?: { notMerge?: boolean }) => void;
  on: (event: string, handler: ChartHandler) => () => void;
  instance: () => ChartLike | null;
  // How many wheel turns, drags and touches have reached the chart so far.
  gestures: () => number;
}

// A pointer that moves with a button held drags the window; one that only hovers does not.
const isDrag = (event: Event) => !('buttons' in event) || (event as PointerEvent).buttons !== 0;

export function useEChart(wheelGuard: WheelGuard, given?: ChartFactory): EChartHost {
  const provided = useContext(ChartFactoryContext);
  const factory = given ?? provided;
  const chart = useRef<ChartLike | null>(null);
  const pending = useRef<{ option: ChartOption; notMerge: boolean } | null>(null);
  const subscriptions = useRef(new ChartSubscriptions());
  const cleanup = useRef<(() => void) | null>(null);
  const guard = useRef(wheelGuard);
  guard.current = wheelGuard;
  const gestureCount = useRef(0);

  const detach = useCallback(() => {
    cleanup.current?.();
    cleanup.current = null;
  }, []);

  const attach = useCallback(
    (element: HTMLElement | null) => {
      detach();
      if (!element) return;
      const created = factory(element);
      chart.current = created;
      subscriptions.current.bind(created);
      if (pending.current) {
        created.setOption(pending.current.option, { notMerge: pending.current.notMerge });
        pending.current = null;
      }
      const observer =
        typeof ResizeObserver === 'undefined'
          ? null
          : new ResizeObserver((entries) => {
              const box = entries[entries.length - 1]?.contentRect;
              if (box && box.width > 0 && box.height > 0) created.resize();
            });
      observer?.observe(element);
      const onWheel = (event: WheelEvent) => {
        if (!guard.current(event)) event.stopPropagation();
        else gestureCount.current += 1;
      };
      // Counted before the chart sees them (capture phase), so that a zoom the chart reports
      // can be told apart from one it computed before a window was applied from outside.
      const onGesture = (event: Event) => {
        if (isDrag(event)) gestureCount.current += 1;
      };
      const gestureEvents = ['pointerdown', 'pointermove', 'mousedown', 'touchstart', 'touchmove'] as const;
      element.addEventListener('wheel', onWheel, { capture: true, passive: true });
      for (const name of gestureEvents) element.addEventListener(name, onGesture, { capture: true, passive: true });
      cleanup.current = () => {
        observer?.disconnect();
        element.removeEventListener('wheel', onWheel, { capture: true });
        for (const name of gestureEvents) element.removeEventListener(name, onGesture, { capture: true });
        subscriptions.current.unbind();
        created.dispose();
        if (chart.current === created) chart.current = null;
      };
    },
    [factory, detach],
  );

  useEffect(() => detach, [detach]);

  const setOption = useCallback((option: ChartOption, opts?: { notMerge?: boolean }) => {
    const notMerge = opts?.notMerge ?? false;
    if (chart.current) chart.current.setOption(option, { notMerge });
    else pending.current = { option, notMerge };
  }, []);

  const on = useCallback((event: string, handler: ChartHandler) => subscriptions.current.add(event, handler), []);
  const instance = useCallback(() => chart.current, []);
  const gestures = useCallback(() => gestureCount.current, []);

  return { attach, setOption, on, instance, gestures };
}
