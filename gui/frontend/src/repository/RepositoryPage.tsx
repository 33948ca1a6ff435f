// The repository page: every pair's held ranges per interval as bars on one month axis, with the
// download jobs that are filling it.
import { useEffect, useMemo } from 'react';
import { Database, RefreshCw, SearchX } from 'lucide-react';
import { useGetDatasetsQuery, useGetRepositoryJobsQuery, useGetTickersQuery, useGetAssetsQuery } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import { Button } from '@/components/ui/button';
import { Input, Spinner } from '@/components/ui/basic';
import { Alert } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { useLiveTopic } from '@/live/components';
import { cn } from '@/lib/cn';
import type { TickerRecord } from '@/setup/dataRules';
import type { AssetRecord } from '@/setup/pickers';
import { selectDatasetSearch, selectRepositoryFilters, selectRepositorySort, setDatasetSearch } from '@/store/catalogSlices';
import { downloadDismissed, downloadJobsSeeded, selectDownloadJobs, type DownloadJob, type EngineDownloadJob } from '@/store/downloadJobsSlice';
import { useAppDispatch, useAppSelector } from '@/store/store';
import {
  axisTicks,
  barExtent,
  buildCoverage,
  coverageAxis,
  describePair,
  filterCoverage,
  formatBytes,
  formatCandles,
  formatCandlesExact,
  formatTick,
  parseInstant,
  readRepository,
  searchRanges,
  sortCoverage,
  utcDay,
  type Axis,
  type CoveragePair,
  type CoverageRange,
} from './coverage';

const ROW = 'grid grid-cols-[3rem_minmax(0,1fr)_7.5rem_4.5rem_5.5rem] items-center gap-3';

// The engine's job list, keeping only entries the store can hold.
export function readJobs(list: unknown): EngineDownloadJob[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((j) => {
    if (typeof j !== 'object' || j === null) return [];
    const o = j as Record<string, unknown>;
    if (typeof o.id !== 'string' || typeof o.ticker !== 'string' || typeof o.start !== 'string' || typeof o.end !== 'string') return [];
    const state = o.state === 'completed' || o.state === 'failed' ? o.state : 'running';
    const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    return [
      {
        id: o.id,
        ticker: o.ticker,
        interval: typeof o.interval === 'string' ? o.interval : '',
        start: o.start,
        end: o.end,
        state,
        error: typeof o.error === 'string' ? o.error : null,
        started_at: typeof o.started_at === 'string' ? o.started_at : '',
        completed: num(o.completed),
        total: num(o.total),
        message: typeof o.message === 'string' ? o.message : null,
      },
    ];
  });
}

export function jobProgress(job: Pick<DownloadJob, 'completed' | 'total'>): number | null {
  if (job.completed === null || job.total === null || job.total <= 0) return null;
  return Math.round(Math.min(1, job.completed / job.total) * 100);
}

function Bar({ range, axis }: { range: CoverageRange; axis: Axis }) {
  const { left, right } = barExtent(range, axis);
  const start = utcDay(range.startMs);
  const end = utcDay(range.endMs);
  const width = right - left;
  return (
    <div role="img" aria-label={`${start} to ${end}`} className="relative h-6 rounded bg-muted">
      <div className="absolute inset-y-0 rounded bg-primary" style={{ left: `${left * 100}%`, width: `${width * 100}%` }} />
      {width < 0.12 ? (
        <span
          className="absolute top-1/2 -translate-y-1/2 whitespace-nowrap text-[0.65rem] text-muted-foreground"
          style={left >= 0.28 ? { right: `calc(${(1 - left) * 100}% + 0.25rem)` } : { left: `calc(${right * 100}% + 0.25rem)` }}
        >
          {start} – {end}
        </span>
      ) : (
        <>
          <span
            className={cn('absolute top-1/2 -translate-y-1/2 text-[0.65rem]', left < 0.14 ? 'text-primary-foreground' : 'text-muted-foreground')}
            style={left < 0.14 ? { left: `calc(${left * 100}% + 0.25rem)` } : { right: `calc(${(1 - left) * 100}% + 0.25rem)` }}
          >
            {start}
          </span>
          <span
            className={cn('absolute top-1/2 -translate-y-1/2 text-[0.65rem]', right > 0.86 ? 'text-primary-foreground' : 'text-muted-foreground')}
            style={right > 0.86 ? { right: `calc(${(1 - right) * 100}% + 0.25rem)` } : { left: `calc(${right * 100}% + 0.25rem)` }}
          >
            {end}
          </span>
        </>
      )}
    </div>
  );
}

function RangeRow({ pair, range, axis }: { pair: CoveragePair; range: CoverageRange; axis: Axis }) {
  const d = range.dataset;
  return (
    <div className={ROW} data-testid="range-row">
      <span className="rounded bg-secondary px-1 text-center font-mono text-xs">{d.interval}</span>
      <Bar range={range} axis={axis} />
      <Tooltip content={formatCandlesExact(d.num_records)}>
        <span className="text-right text-xs text-muted-foreground">{formatCandles(d.num_records)}</span>
      </Tooltip>
      <span className="text-right text-xs text-muted-foreground">{formatBytes(d.size_in_bytes)}</span>
      <span aria-hidden className="sr-only">
        {pair.symbol}
      </span>
    </div>
  );
}

// One download job on the axis. While it runs it keeps the page subscribed to its topic; every
// row can be dismissed, a running one too (the engine keeps the job, and a later job list
// brings it back while it still runs).
export function JobRow({ job, axis }: { job: DownloadJob; axis: Axis | null }) {
  const dispatch = useAppDispatch();
  useLiveTopic(job.state === 'running' ? job.id : null);
  const startMs = parseInstant(job.start);
  const endMs = parseInstant(job.end);
  const extent = axis && startMs !== null && endMs !== null ? barExtent({ startMs, endMs }, axis) : { left: 0, right: 1 };
  const percent = jobProgress(job);
  const failed = job.state === 'failed';
  const startDay = startMs !== null ? utcDay(startMs) : job.start;
  const endDay = endMs !== null ? utcDay(endMs) : job.end;
  return (
    <div
      className={cn(ROW, 'rounded-md border border-dashed p-1', failed ? 'border-destructive' : 'border-primary')}
      aria-live="polite"
      data-testid={`job-${job.id}`}
    >
      <span className="rounded bg-secondary px-1 text-center font-mono text-xs">{job.interval}</span>
      <div className="flex min-w-0 flex-col gap-0.5">
        <div className="flex items-center gap-2">
          <div
            role="progressbar"
            aria-label={`Downloading ${startDay} to ${endDay}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent ?? undefined}
            className="relative h-4 flex-1 rounded bg-muted"
          >
            <div
              className={cn('absolute inset-y-0 rounded', failed ? 'bg-destructive/30' : 'bg-primary/20')}
              style={{ left: `${extent.left * 100}%`, width: `${(extent.right - extent.left) * 100}%` }}
            >
              {percent !== null && !failed && <div className="h-full rounded bg-primary" style={{ width: `${percent}%` }} />}
            </div>
          </div>
          <span className={cn('text-xs whitespace-nowrap', failed && 'text-destructive')}>
            {failed ? 'failed' : percent === null ? 'downloading…' : `downloading · ${percent}%`}
          </span>
        </div>
        {job.message && (
          <span title={job.message} className={cn('truncate text-xs', failed ? 'text-destructive' : 'text-muted-foreground')}>
            {job.message}
          </span>
        )}
      </div>
      <span className="text-right text-xs text-muted-foreground">
        {job.completed !== null && job.total !== null ? `${job.completed} of ${job.total} months` : '—'}
      </span>
      <span className="text-right text-xs text-muted-foreground">—</span>
      <Button variant="ghost" size="sm" onClick={() => dispatch(downloadDismissed(job.id))}>
        Dismiss
      </Button>
    </div>
  );
}

export function RepositoryPage() {
  const dispatch = useAppDispatch();
  const search = useAppSelector(selectDatasetSearch);
  const filters = useAppSelector(selectRepositoryFilters);
  const sort = useAppSelector(selectRepositorySort);
  const jobsById = useAppSelector(selectDownloadJobs);
  const datasets = useGetDatasetsQuery();
  const jobList = useGetRepositoryJobsQuery();
  const tickers = useGetTickersQuery(undefined);
  const assets = useGetAssetsQuery(undefined);

  // Every delivery of the engine's job list is seeded into the store.
  useEffect(() => {
    if (jobList.data !== undefined) dispatch(downloadJobsSeeded(readJobs(jobList.data)));
  }, [dispatch, jobList.data, jobList.fulfilledTimeStamp]);

  const tickerList = (Array.isArray(tickers.data) ? tickers.data : []) as TickerRecord[];
  const assetList = (Array.isArray(assets.data) ? assets.data : []) as AssetRecord[];
  const { ranges, skipped } = useMemo(() => readRepository(datasets.data), [datasets.data]);
  const pairs = useMemo(
    () => sortCoverage(filterCoverage(buildCoverage(searchRanges(ranges, search, { assets: assetList, tickers: tickerList }), tickerList, assetList), filters), sort),
    [ranges, search, filters, sort, tickerList, assetList],
  );
  const jobs = Object.values(jobsById).filter((j) => j.state !== 'completed');
  const jobSpans = jobs.flatMap((j) => {
    const s = parseInstant(j.start);
    const e = parseInstant(j.end);
    return s !== null && e !== null ? [{ startMs: s, endMs: e }] : [];
  });
  const axis = coverageAxis(pairs, jobSpans);
  const shownTickers = new Set(pairs.map((p) => p.ticker));
  const jobOnly = [...new Set(jobs.filter((j) => !shownTickers.has(j.ticker)).map((j) => j.ticker))];
  const visible = pairs.reduce((n, p) => n + p.ranges.length, 0) + jobs.length;

  return (
    <div className="flex h-full flex-col gap-3 p-4">
      <div className="flex flex-wrap items-center gap-2">
        <Button variant="outline" size="sm" disabled={datasets.isFetching} onClick={() => void datasets.refetch()}>
          <RefreshCw aria-hidden className={cn(datasets.isFetching && 'animate-spin')} />
          Refresh
        </Button>
        {ranges.length > 0 && (
          <Tooltip content="Asset symbol, name, then any number of intervals — e.g. “xmr 1d” or “bitcoin 1s 1m 1h”.">
            <Input
              type="search"
              className="w-72"
              autoComplete="off"
              placeholder="e.g. bitcoin 1d 1h"
              aria-label="Search datasets by asset and interval"
              value={search}
              onChange={(e) => dispatch(setDatasetSearch(e.target.value))}
            />
          </Tooltip>
        )}
      </div>
      {skipped > 0 && (
        <Alert tone="warning">
          {skipped === 1 ? 'One record of the repository could not be read and is left out.' : `${skipped} records of the repository could not be read and are left out.`}
        </Alert>
      )}
      {datasets.isLoading ? (
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner /> Loading Datasets...
        </div>
      ) : datasets.isError ? (
        <Alert tone="destructive" className="flex flex-col gap-1">
          <strong>Unable to load repository!</strong>
          <span>An error occurred while fetching datasets. Please try again.</span>
          <span className="font-mono text-xs">{describeApiError(datasets.error)}</span>
        </Alert>
      ) : visible === 0 ? (
        <div className="flex flex-col items-center gap-1 p-8 text-center">
          {ranges.length === 0 ? <Database aria-hidden className="size-8 text-muted-foreground" /> : <SearchX aria-hidden className="size-8 text-muted-foreground" />}
          <p className="font-medium">{ranges.length === 0 ? 'No datasets yet' : 'No matching datasets'}</p>
          <p className="text-sm text-muted-foreground">
            {ranges.length === 0
              ? "The repository holds no candles yet. Download a pair's history to start."
              : 'Every dataset is hidden by the current search or filters. Clear or widen them to see the rest.'}
          </p>
        </div>
      ) : (
        <div className="flex flex-col gap-4 overflow-y-auto">
          {axis && (
            <div className={ROW}>
              <span />
              <div className="relative h-4" data-testid="axis">
                {axisTicks(axis).map((t) => (
                  <span
                    key={t}
                    className="absolute -translate-x-1/2 text-[0.65rem] text-muted-foreground"
                    style={{ left: `${barExtent({ startMs: t, endMs: t }, axis).left * 100}%` }}
                  >
                    {formatTick(t)}
                  </span>
                ))}
              </div>
            </div>
          )}
          {pairs.map((pair) => (
            <section key={pair.ticker} aria-label={pair.symbol} className="flex flex-col gap-1">
              <header className="flex items-baseline justify-between gap-2">
                <div>
                  <h3 className="font-medium">{pair.symbol}</h3>
                  <p className="text-xs text-muted-foreground">{[describePair(pair), pair.provider].filter(Boolean).join(' · ')}</p>
                </div>
                <span className="text-xs text-muted-foreground">
                  {pair.ranges.length === 1 ? '1 range' : `${pair.ranges.length} ranges`} · {formatCandles(pair.totalRecords)} · {formatBytes(pair.totalBytes)}
                </span>
              </header>
              {pair.ranges.map((r) => (
                <RangeRow key={`${r.dataset.interval}-${r.dataset.start}`} pair={pair} range={r} axis={axis!} />
              ))}
              {jobs
                .filter((j) => j.ticker === pair.ticker)
                .map((j) => (
                  <JobRow key={j.id} job={j} axis={axis} />
                ))}
            </section>
          ))}
          {jobOnly.map((ticker) => {
            const known = tickerList.find((t) => t.id === ticker);
            return (
              <section key={ticker} aria-label={known?.symbol ?? 'New pair'} className="flex flex-col gap-1">
                <header>
                  <h3 className="font-medium">{known?.symbol ?? 'New pair'}</h3>
                  <p className="text-xs text-muted-foreground">{known ? `${known.market} · downloading` : 'downloading'}</p>
                </header>
                {jobs
                  .filter((j) => j.ticker === ticker)
                  .map((j) => (
                    <JobRow key={j.id} job={j} axis={axis} />
                  ))}
              </section>
            );
          })}
        </div>
      )}
    </div>
  );
}
