// The net worth of a run: reading the engine's performance pages, the chart option of one or
// more net-worth lines, which comparison lines are drawn, and where a jump moves the window.
import type { BrokerConfig, PerformancePage } from '@/api/records';
import { axisTimeFormat } from '@/charts/resolution';
import type { ZoomWindow } from '@/charts/linkedZoom';
import { axisFontSize, chartGutters, seriesColor, seriesDashed, withAlpha, zoomComponents, zoomHint, type ChartTheme } from '@/charts/theme';
import { formatDateTime, formatPercent, formatPrice } from '@/lib/format';
import { intervalMs } from '@/market/dataRules';
import { formatMarginLevel } from '@/setup/draft';
import type { ChartZoomGesture } from '@/store/settings';
import type { Direction } from './candles';

export type ValueType = 'percent' | 'asset' | 'liabilities' | 'margin_level';
export type Point = [number, number | null];

function toPoint(row: unknown, column: number): Point | null {
  if (!Array.isArray(row) || typeof row[0] !== 'number') return null;
  const v = row[column];
  return [row[0], typeof v === 'number' && Number.isFinite(v) ? v : null];
}

// The points of one value type in a page, whichever of its two forms it has.
export function pagePoints(page: PerformancePage | null | undefined, valueType: ValueType): Point[] {
  if (!page) return [];
  if (Array.isArray(page.series)) {
    const entry = page.series.find((s) => s.type === valueType);
    if (!entry) return [];
    return entry.points.map((row) => toPoint(row, 1)).filter((p): p is Point => p !== null);
  }
  if (!Array.isArray(page.points)) return [];
  let column = 1;
  if (typeof page.type === 'string' && page.type !== '') {
    const types = page.type.split(',').flatMap((t) => (t.trim() === 'both' ? ['percent', 'asset'] : [t.trim()]));
    const index = types.indexOf(valueType);
    if (index < 0) return [];
    column = index + 1;
  }
  return page.points.map((row) => toPoint(row, column)).filter((p): p is Point => p !== null);
}

// The line values are measured against: 0 for percent, the first value for the asset view,
// none for what is owed and the margin level.
export function seriesBaseline(points: readonly Point[], valueType: ValueType): number | null {
  if (valueType === 'percent') return 0;
  if (valueType !== 'asset') return null;
  return points.find((p) => p[1] !== null)?.[1] ?? null;
}

export function signedPercentText(v: number): string {
  return formatPercent(v, 2, 2);
}

export function formatValue(v: number | null, valueType: ValueType): string {
  if (v === null || !Number.isFinite(v)) return '—';
  if (valueType === 'percent') return signedPercentText(v);
  if (valueType === 'margin_level') return formatMarginLevel(v);
  return formatPrice(v);
}

// ---- which comparison lines are drawn ------------------------------------------------------

export const EDGE_LINES = 3;
export const CROWDED_LIMIT = 8;

// With more than `limit` ranked lines, those between the best `edge` and the worst `edge`.
export function crowdedLines(rankedIds: readonly string[], limit = CROWDED_LIMIT, edge = EDGE_LINES): Set<string> {
  if (rankedIds.length <= limit) return new Set();
  return new Set(rankedIds.slice(edge, rankedIds.length - edge));
}

// The lines turned off by a toggle, and, for lines never toggled, the crowded ones.
export function hiddenLines(ids: readonly string[], crowded: ReadonlySet<string>, toggles: ReadonlyMap<string, boolean>): Set<string> {
  const hidden = new Set<string>();
  for (const id of ids) {
    const shown = toggles.get(id);
    if (shown === false || (shown === undefined && crowded.has(id))) hidden.add(id);
  }
  return hidden;
}

// ---- jumping to a time ---------------------------------------------------------------------

export type Jump = { kind: 'window'; window: ZoomWindow } | { kind: 'anchor' } | { kind: 'none' };

// Moving the charts to `time`: inside the loaded points only the window moves (keeping its
// width, or 120 candles without one, never wider than what is loaded); else a reload from an anchor.
export function jumpTarget(time: number, points: readonly Point[], window: ZoomWindow | null, resolution: string): Jump {
  if (!Number.isFinite(time)) return { kind: 'none' };
  const first = points[0]?.[0];
  const last = points[points.length - 1]?.[0];
  if (first === undefined || last === undefined || time < first || time > last) return { kind: 'anchor' };
  const loaded = last - first;
  let width = window ? window.end - window.start : 120 * (intervalMs(resolution) ?? 0);
  width = Math.min(width, loaded);
  let start = time - width / 2;
  start = Math.max(first, Math.min(start, last - width));
  return { kind: 'window', window: { start, end: start + width } };
}

// ---- performance pages of one dataset ------------------------------------------------------

export interface PerformanceDataset {
  key: string;
  algorithm: string;
  resolution: string;
  valueType: ValueType;
  anchor: number | null;
  pageSize: number;
}

export interface PerformanceRequest {
  generation: number;
  key: string;
  query: Record<string, string | number>;
  direction: Direction;
  fresh: boolean;
}

export interface PerformanceState {
  key: string | null;
  points: Point[];
  next: unknown;
  prev: unknown;
  error: unknown;
  settledKey: string | null;
  paging: boolean;
}

// The net-worth pages of the performance panel: one request at a time, answers of an older
// dataset or for another instance or resolution dropped, pages merged by time.
export class PerformancePager {
  private generation = 0;
  private dataset: PerformanceDataset | null = null;
  private inFlight: PerformanceRequest | null = null;
  private state: PerformanceState = { key: null, points: [], next: null, prev: null, error: null, settledKey: null, paging: false };

  snapshot(): PerformanceState {
    return this.state;
  }

  loading(): boolean {
    return this.dataset !== null && this.state.settledKey !== this.dataset.key;
  }

  hasMore(direction: Direction): boolean {
    if (!this.dataset || this.state.settledKey !== this.dataset.key) return false;
    const cursor = direction === 'forward' ? this.state.next : this.state.prev;
    return cursor !== null && cursor !== undefined;
  }

  start(dataset: PerformanceDataset): PerformanceRequest {
    this.generation += 1;
    this.dataset = dataset;
    const query: Record<string, string | number> = {
      algorithm: dataset.algorithm,
      resolution: dataset.resolution,
      type: dataset.valueType,
      direction: 'forward',
      limit: dataset.pageSize,
    };
    if (dataset.anchor !== null) query.from = new Date(dataset.anchor).toISOString();
    const request = { generation: this.generation, key: dataset.key, query, direction: 'forward' as const, fresh: true };
    this.inFlight = request;
    this.state = { ...this.state, key: dataset.key, paging: false };
    return request;
  }

  loadMore(direction: Direction): PerformanceRequest | null {
    if (!this.dataset || this.inFlight || !this.hasMore(direction)) return null;
    const cursor = direction === 'forward' ? this.state.next : this.state.prev;
    const d = this.dataset;
    const request: PerformanceRequest = {
      generation: this.generation,
      key: d.key,
      query: { algorithm: d.algorithm, resolution: d.resolution, type: d.valueType, from: String(cursor), direction, limit: d.pageSize },
      direction,
      fresh: false,
    };
    this.inFlight = request;
    this.state = { ...this.state, paging: true };
    return request;
  }

  accept(request: PerformanceRequest, page: PerformancePage): boolean {
    if (!this.current(request)) return false;
    this.inFlight = null;
    const d = this.dataset!;
    if (page.algorithm_id !== d.algorithm || page.resolution !== d.resolution) {
      this.state = { ...this.state, paging: false };
      return false;
    }
    const rows = pagePoints(page, d.valueType);
    let points: Point[];
    let { next, prev } = this.state;
    if (request.fresh) {
      points = rows;
      next = page.next_cursor ?? null;
      prev = page.prev_cursor ?? null;
    } else {
      const known = new Set(this.state.points.map((p) => p[0]));
      const added = rows.filter((p) => !known.has(p[0]));
      if (request.direction === 'forward') {
        points = [...this.state.points, ...added];
        next = page.next_cursor ?? null;
      } else {
        points = [...added, ...this.state.points];
        prev = page.prev_cursor ?? null;
      }
    }
    this.state = { key: request.key, points, next, prev, error: null, settledKey: request.key, paging: false };
    return true;
  }

  fail(request: PerformanceRequest, error: unknown): boolean {
    if (!this.current(request)) return false;
    this.inFlight = null;
    this.state = { ...this.state, error, settledKey: request.key, paging: false };
    return true;
  }

  private current(request: PerformanceRequest): boolean {
    return this.inFlight === request && request.generation === this.generation && request.key === this.dataset?.key;
  }
}

// ---- a bound on requests in flight ---------------------------------------------------------

// Runs at most `limit` tasks at a time, the others waiting in the order they were given; a
// task dropped before it started never runs.
export class RequestLimiter {
  private running = 0;
  private readonly waiting: { task: () => Promise<unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void; dropped: boolean }[] = [];

  constructor(private readonly limit: number) {}

  inFlight(): number {
    return this.running;
  }

  run<T>(task: () => Promise<T>): { promise: Promise<T>; drop: () => void } {
    let entry!: (typeof this.waiting)[number];
    const promise = new Promise<T>((resolve, reject) => {
      entry = { task, resolve: resolve as (v: unknown) => void, reject, dropped: false };
    });
    this.waiting.push(entry);
    this.pump();
    return {
      promise,
      drop: () => {
        entry.dropped = true;
      },
    };
  }

  private pump() {
    while (this.running < this.limit && this.waiting.length > 0) {
      const entry = this.waiting.shift()!;
      if (entry.dropped) continue;
      this.running += 1;
      let started: Promise<unknown>;
      try {
        started = entry.task();
      } catch (error) {
        started = Promise.reject(error);
      }
      // The slot is free, and the next task started, before the task's own promise settles.
      const settle = () => {
        this.running -= 1;
        this.pump();
      };
      started.then(
        (value) => {
          settle();
          entry.resolve(value);
        },
        (error: unknown) => {
          settle();
          entry.reject(error);
        },
      );
    }
  }
}

// ---- the chart option ----------------------------------------------------------------------

export interface PerformanceSeries {
  id: string;
  name: string;
  points: readonly Point[];
  color?: string;
  dashed?: boolean;
}

// The margin settings' levels, as the runner's `config.margin` holds them.
export interface MarginBars {
  normal_level?: number | null;
  margin_call_level?: number | null;
  liquidation_level?: number | null;
}

export function marginBarsOf(config: Pick<BrokerConfig, 'margin'> | null | undefined): MarginBars | null {
  return config?.margin ?? null;
}

export interface PerformanceOptionInput {
  series: readonly PerformanceSeries[];
  resolution: string;
  theme: ChartTheme;
  valueType: ValueType;
  quoteSymbol?: string | null;
  zoomGesture: ChartZoomGesture;
  areaFill?: boolean;
  bars?: MarginBars | null;
  zoom?: boolean; // zoom components and hint (default true)
  gridBottom?: number;
}

// Where the colour switches from positive (above the baseline) to negative, as a share of the
// height from the top.
export function gradientStop(values: readonly number[], baseline: number): number {
  if (values.length === 0) return 1;
  const max = Math.max(...values);
  const min = Math.min(...values);
  if (max === min) return max >= baseline ? 1 : 0;
  return Math.max(0, Math.min(1, (max - baseline) / (max - min)));
}

function linear(stops: { offset: number; color: string }[]) {
  return { type: 'linear', x: 0, y: 0, x2: 0, y2: 1, colorStops: stops };
}

export function levelTone(level: number | null, bars: MarginBars | null | undefined): 'negative' | 'warning' | null {
  if (level === null || !bars) return null;
  if (typeof bars.liquidation_level === 'number' && level <= bars.liquidation_level) return 'negative';
  if (typeof bars.margin_call_level === 'number' && level <= bars.margin_call_level) return 'warning';
  return null;
}

export function buildPerformanceOption(input: PerformanceOptionInput) {
  const { series, resolution, theme, valueType, quoteSymbol, zoomGesture, bars } = input;
  const areaFill = input.areaFill ?? true;
  const withZoom = input.zoom ?? true;
  const f = axisFontSize(theme);
  const gutters = chartGutters(f);
  const firstBaseline = series.length > 0 ? seriesBaseline(series[0].points, valueType) : valueType === 'percent' ? 0 : null;
  const valuesOf = (s: PerformanceSeries) => s.points.map((p) => p[1]).filter((v): v is number => v !== null);

  const lines: Record<string, unknown>[] = series.map((s, index) => {
    const baseline = seriesBaseline(s.points, valueType) ?? firstBaseline ?? 0;
    const values = valuesOf(s);
    const own = s.color ?? seriesColor(theme.palette, index);
    let lineColor: unknown = own;
    if (series.length === 1 && !s.color && (valueType === 'percent' || valueType === 'asset')) {
      const stop = gradientStop(values, baseline);
      lineColor = linear([
        { offset: 0, color: theme.positive },
        { offset: Math.max(0, stop - 0.001), color: theme.positive },
        { offset: Math.min(1, stop + 0.001), color: theme.negative },
        { offset: 1, color: theme.negative },
      ]);
    }
    const line: Record<string, unknown> = {
      id: s.id,
      name: s.name,
      type: 'line',
      data: s.points,
      showSymbol: false,
      smooth: false,
      connectNulls: false,
      sampling: 'lttb',
      emphasis: { focus: 'series' },
      lineStyle: { width: 2, color: lineColor, type: s.dashed || seriesDashed(index) ? 'dashed' : 'solid' },
      itemStyle: { color: own },
    };
    if (series.length <= 4) {
      line.endLabel = {
        show: true,
        color: theme.foreground,
        distance: 6,
        fontSize: f,
        formatter: (p: { value?: Point }) => formatValue(p.value?.[1] ?? null, valueType),
      };
    }
    if (areaFill && (valueType === 'percent' || valueType === 'asset')) {
      const stop = gradientStop([...values, baseline], baseline);
      line.areaStyle = {
        origin: baseline,
        color: linear([
          { offset: 0, color: withAlpha(theme.positive, 0.3) },
          { offset: stop, color: withAlpha(theme.positive, 0.02) },
          { offset: stop, color: withAlpha(theme.negative, 0.02) },
          { offset: 1, color: withAlpha(theme.negative, 0.3) },
        ]),
      };
    }
    return line;
  });

  const all: Record<string, unknown>[] = [...lines];
  let yMin: number | undefined;
  let yMax: number | undefined;
  if (firstBaseline !== null && series.length > 0) {
    all.push({
      id: '__zero__',
      type: 'line',
      silent: true,
      data: [],
      markLine: { silent: true, symbol: 'none', label: { show: false }, lineStyle: { type: 'solid', width: 1, color: theme.border }, data: [{ yAxis: firstBaseline }] },
    });
  }
  if (valueType === 'margin_level' && bars) {
    const marks: Record<string, unknown>[] = [];
    const mark = (level: number | null | undefined, text: string, color: string) => {
      if (typeof level !== 'number' || !Number.isFinite(level)) return;
      marks.push({ yAxis: level, lineStyle: { type: 'dashed', color }, label: { formatter: `${text} ${formatMarginLevel(level)}`, color, fontSize: f } });
    };
    mark(bars.normal_level, 'Normal', theme.muted);
    mark(bars.margin_call_level, 'Call', theme.warning);
    mark(bars.liquidation_level, 'Liquidation', theme.negative);
    all.push({ id: '__margin_bars__', type: 'line', silent: true, data: [], markLine: { silent: true, symbol: 'none', data: marks } });
    if (typeof bars.liquidation_level === 'number') yMin = bars.liquidation_level;
    if (typeof bars.normal_level === 'number') yMax = bars.normal_level;
  }

  const toneColour = (v: number | null) => {
    if (v === null) return theme.foreground;
    if (valueType === 'liabilities') return theme.foreground;
    if (valueType === 'margin_level') {
      const tone = levelTone(v, bars);
      return tone === 'negative' ? theme.negative : tone === 'warning' ? theme.warning : theme.foreground;
    }
    return v >= (firstBaseline ?? 0) ? theme.positive : theme.negative;
  };

  const valueLabel = (v: number) => {
    if (valueType === 'percent') return `${v}%`;
    if (valueType === 'margin_level') return formatMarginLevel(v);
    return quoteSymbol ? `${formatPrice(v)} ${quoteSymbol}` : formatPrice(v);
  };

  return {
    animation: theme.animation,
    animationDuration: 300,
    grid: { left: gutters.left, right: gutters.right, top: 12, bottom: input.gridBottom ?? gutters.bottom },
    tooltip: {
      trigger: 'axis',
      formatter: (params: { seriesId?: string; seriesName?: string; color?: string; value?: Point }[]) => {
        const rows = (Array.isArray(params) ? params : [params]).filter((p) => p.seriesId && !p.seriesId.startsWith('__'));
        if (rows.length === 0) return '';
        const time = rows[0].value?.[0];
        const head = `<div>${formatDateTime(time === undefined ? null : new Date(time).toISOString()) ?? ''}</div>`;
        return (
          head +
          rows
            .map((p) => {
              const v = p.value?.[1] ?? null;
              return `<div><span style="display:inline-block;width:8px;height:8px;background:${p.color}"></span> ${p.seriesName}: <span style="color:${toneColour(v)}">${formatValue(v, valueType)}</span></div>`;
            })
            .join('')
        );
      },
    },
    xAxis: { type: 'time', axisTick: { show: false }, axisLabel: { color: theme.muted, fontSize: f, hideOverlap: true, formatter: axisTimeFormat(resolution) }, splitLine: { show: false } },
    yAxis: {
      type: 'value',
      scale: true,
      // The margin-level view always shows the liquidation and the normal level.
      min: yMin === undefined ? undefined : (v: { min: number }) => Math.min(v.min, yMin!),
      max: yMax === undefined ? undefined : (v: { max: number }) => Math.max(v.max, yMax!),
      axisLabel: { color: theme.muted, fontSize: f, formatter: valueLabel },
      splitLine: { lineStyle: { color: theme.border } },
    },
    ...(withZoom ? { dataZoom: zoomComponents(theme, f, zoomGesture, [0]), graphic: [zoomHint(theme, f, zoomGesture)] } : {}),
    series: all,
  };
}
