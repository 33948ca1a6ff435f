// The candles of one dataset as they arrive page by page. One page is asked at a time; a page
// answered after the dataset changed (another market, resolution or anchor) is dropped, and
// pages that overlap are merged by candle time.
import type { Candle } from '@/api/records';
import { anchoredWindow, mergeWindows, nextDataWindow, type ChartableTicker, type Direction, type TimeRange } from './candles';

export interface Dataset {
  key: string;
  ticker: ChartableTicker;
  algorithmId: string; // the instance whose view of the market is drawn
  resolution: string;
  pageSize: number;
  anchor: number | null;
}

export interface PageRequest {
  generation: number;
  key: string;
  ticker: string;
  algorithm: string;
  interval: string;
  window: TimeRange;
  direction: Direction;
  limit: number;
  fresh: boolean; // the first page of a dataset replaces the candles
}

export interface PageAnswer {
  interval?: unknown;
  ticker_id?: unknown;
  candles?: unknown;
}

export interface PagerState {
  key: string | null;
  candles: Candle[];
  loaded: TimeRange | null;
  error: unknown;
  settledKey: string | null; // the key of the last answer or error
  paging: boolean;
}

function isCandle(row: unknown): row is Candle {
  return Array.isArray(row) && row.length >= 6 && row.every((v) => typeof v === 'number');
}

export class CandlePager {
  private generation = 0;
  private dataset: Dataset | null = null;
  private inFlight: PageRequest | null = null;
  private state: PagerState = { key: null, candles: [], loaded: null, error: null, settledKey: null, paging: false };

  snapshot(): PagerState {
    return this.state;
  }

  loading(): boolean {
    return this.dataset !== null && this.state.settledKey !== this.dataset.key;
  }

  hasMore(direction: Direction): boolean {
    const loaded = this.state.loaded;
    if (!this.dataset || !loaded) return false;
    return direction === 'forward' ? loaded.to < this.dataset.ticker.to : loaded.from > this.dataset.ticker.from;
  }

  // A new dataset: any page in flight is forgotten; the first page is returned to be asked.
  start(dataset: Dataset): PageRequest | null {
    this.generation += 1;
    this.dataset = dataset;
    this.inFlight = null;
    this.state = { ...this.state, key: dataset.key, paging: false };
    const from = dataset.anchor === null ? null : anchoredWindow(dataset.ticker, dataset.anchor);
    const window = nextDataWindow(dataset.ticker, dataset.resolution, from, 'forward', dataset.pageSize);
    if (!window) return null;
    return this.ask(window, 'forward', true);
  }

  // The next page in that direction, or null while one is in flight or nothing is left.
  loadMore(direction: Direction): PageRequest | null {
    if (!this.dataset || this.inFlight || !this.state.loaded) return null;
    const window = nextDataWindow(this.dataset.ticker, this.dataset.resolution, this.state.loaded, direction, this.dataset.pageSize);
    if (!window) return null;
    const request = this.ask(window, direction, false);
    this.state = { ...this.state, paging: true };
    return request;
  }

  // Takes an answer; false when it was dropped.
  accept(request: PageRequest, answer: PageAnswer): boolean {
    if (!this.current(request)) return false;
    this.inFlight = null;
    if (answer.interval !== request.interval || answer.ticker_id !== request.ticker) {
      this.state = { ...this.state, paging: false };
      return false;
    }
    const rows = Array.isArray(answer.candles) ? answer.candles.filter(isCandle) : [];
    let candles: Candle[];
    if (request.fresh) {
      candles = [...rows].sort((a, b) => a[0] - b[0]);
    } else {
      const known = new Set(this.state.candles.map((c) => c[0]));
      const added = rows.filter((c) => !known.has(c[0])).sort((a, b) => a[0] - b[0]);
      candles = request.direction === 'forward' ? [...this.state.candles, ...added] : [...added, ...this.state.candles];
    }
    this.state = {
      key: request.key,
      candles,
      loaded: request.fresh ? request.window : mergeWindows(this.state.loaded, request.window),
      error: null,
      settledKey: request.key,
      paging: false,
    };
    return true;
  }

  // Records a failure of a current request; the candles loaded stay.
  fail(request: PageRequest, error: unknown): boolean {
    if (!this.current(request)) return false;
    this.inFlight = null;
    this.state = { ...this.state, error, settledKey: request.key, paging: false };
    return true;
  }

  private current(request: PageRequest): boolean {
    return this.inFlight === request && request.generation === this.generation && request.key === this.dataset?.key;
  }

  private ask(window: TimeRange, direction: Direction, fresh: boolean): PageRequest {
    const dataset = this.dataset!;
    const request: PageRequest = {
      generation: this.generation,
      key: dataset.key,
      ticker: dataset.ticker.tickerId,
      algorithm: dataset.algorithmId,
      interval: dataset.resolution,
      window,
      direction,
      limit: dataset.pageSize,
      fresh,
    };
    this.inFlight = request;
    return request;
  }
}

// The query of the engine's run data route for a page.
export function pageQuery(request: PageRequest): Record<string, string | number> {
  return {
    algorithm: request.algorithm,
    ticker: request.ticker,
    interval: request.interval,
    from: new Date(request.window.from).toISOString(),
    to: new Date(request.window.to).toISOString(),
    direction: request.direction,
    limit: request.limit,
  };
}
