// The candles of the market panel's dataset, page by page, through a page fetcher: a new
// dataset whenever its key changes, more pages when the chart asks at an edge.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Direction } from './candles';
import { CandlePager, type Dataset, type PageAnswer, type PageRequest, type PagerState } from './candlePager';

export type PageFetcher = (request: PageRequest) => Promise<PageAnswer>;

export interface CandlePages extends PagerState {
  loading: boolean;
  hasMore: (direction: Direction) => boolean;
  loadMore: (direction: Direction) => void;
}

// `dataset` is null until the page size is known (and while no market is chosen).
export function useCandlePages(dataset: Dataset | null, fetchPage: PageFetcher): CandlePages {
  const pager = useRef(new CandlePager());
  const [state, setState] = useState<PagerState>(() => pager.current.snapshot());
  const fetcher = useRef(fetchPage);
  fetcher.current = fetchPage;

  const run = useCallback((request: PageRequest | null) => {
    setState(pager.current.snapshot());
    if (!request) return;
    fetcher.current(request).then(
      (answer) => {
        pager.current.accept(request, answer);
        setState(pager.current.snapshot());
      },
      (error: unknown) => {
        if (pager.current.fail(request, error)) setState(pager.current.snapshot());
      },
    );
  }, []);

  const key = dataset?.key ?? null;
  useEffect(() => {
    if (!dataset) return;
    run(pager.current.start(dataset));
    // A dataset is identified by its key; the dataset object may be rebuilt on every render.
  }, [key, dataset === null]);

  const loadMore = useCallback((direction: Direction) => run(pager.current.loadMore(direction)), [run]);
  const hasMore = useCallback((direction: Direction) => pager.current.hasMore(direction), []);

  return { ...state, loading: dataset !== null && pager.current.loading(), hasMore, loadMore };
}
