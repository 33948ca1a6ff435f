// The pages of one dataset of a chart, through a pager and a page fetcher: a new dataset
// whenever its key changes, more pages when the chart asks at an edge, one request at a time.
// The candles of the market panel and the net worth of the performance panel are paged alike.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Direction } from '@/charts/linkedZoom';

// What the hook needs of a pager: the pager decides what to ask and keeps what came back.
export interface Pager<Dataset, Request, Answer, State> {
  snapshot(): State;
  loading(): boolean;
  hasMore(direction: Direction): boolean;
  start(dataset: Dataset): Request | null;
  loadMore(direction: Direction): Request | null;
  accept(request: Request, answer: Answer): boolean;
  fail(request: Request, error: unknown): boolean;
}

export type Pages<State> = State & {
  loading: boolean;
  hasMore: (direction: Direction) => boolean;
  loadMore: (direction: Direction) => void;
};

// `dataset` is null until there is something to ask (the page size is known, a market chosen).
export function usePages<Dataset extends { key: string }, Request, Answer, State extends object>(
  makePager: () => Pager<Dataset, Request, Answer, State>,
  dataset: Dataset | null,
  fetchPage: (request: Request) => Promise<Answer>,
): Pages<State> {
  const pager = useRef<Pager<Dataset, Request, Answer, State> | null>(null);
  pager.current ??= makePager();
  const pages = pager.current;
  const [state, setState] = useState<State>(() => pages.snapshot());
  const fetcher = useRef(fetchPage);
  fetcher.current = fetchPage;

  const run = useCallback(
    (request: Request | null) => {
      setState(pages.snapshot());
      if (request === null) return;
      fetcher.current(request).then(
        (answer) => {
          pages.accept(request, answer);
          setState(pages.snapshot());
        },
        (error: unknown) => {
          if (pages.fail(request, error)) setState(pages.snapshot());
        },
      );
    },
    [pages],
  );

  const key = dataset?.key ?? null;
  useEffect(() => {
    if (!dataset) return;
    run(pages.start(dataset));
    // A dataset is identified by its key; the dataset object may be rebuilt on every render.
  }, [key, dataset === null]);

  const loadMore = useCallback((direction: Direction) => run(pages.loadMore(direction)), [run, pages]);
  const hasMore = useCallback((direction: Direction) => pages.hasMore(direction), [pages]);

  return { ...state, loading: dataset !== null && pages.loading(), hasMore, loadMore };
}
