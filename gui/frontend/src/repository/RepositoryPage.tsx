// The repository page: every pair's held ranges per interval as bars on one month axis, with the
// download jobs that are filling it, and its toolbar.
import type { EngineDownloadJob, Venue } from '@/api/records';
import { formatBytes, formatCounted, formatCountOf } from '@/lib/format';
import { useEffect, useMemo, useState, type KeyboardEvent } from 'react';
import { Copy, Database, Download, Ellipsis, Expand, FunnelX, Play, RefreshCw, SearchX } from 'lucide-react';
import { useGetDatasetsQuery, useGetRepositoryJobsQuery, useGetTickersQuery, useGetAssetsQuery, useGetVenuesQuery } from '@/api/endpoints';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import {
  Alert,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { useLiveTopic } from '@/live/components';
import { cn } from '@/lib/cn';
import { lastPublishedDay, todayCalendarDay } from '@/lib/dayRange';
import { toast } from '@/notifications/toast';
import { FilterCheckboxGroup, FilterDatePicker, FilterPopover, SortPopover, type FilterOption } from '@/components/toolbarPopovers';
import { OverviewListing, ToolbarStrip } from '@/overviews/parts';
import { Toolbar } from '@/shell/DashboardLayout';
import {
  clearRepositoryNarrowing,
  selectDatasetSearch,
  selectHasRepositoryNarrowing,
  selectRepositoryFilters,
  selectRepositorySort,
  setDatasetSearch,
  setRepositoryFilters,
  setRepositorySort,
  type RepositoryFilters,
  type RepositorySortField,
} from '@/store/catalogSlices';
import { downloadDismissed, downloadJobsSeeded, selectDownloadJobs, type DownloadJob } from '@/store/downloadJobsSlice';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { axisTicks, barExtent, buildCoverage, coverageAxis, describePair, filterCoverage, formatCandles, formatCandlesExact, formatTick, parseInstant, readRepository, repositoryFilterOptions, searchRanges, sortCoverage, utcDay, venueLabel, type Axis, type CoveragePair, type CoverageRange } from './coverage';
import { EMPTY_PREFILL, type DownloadPrefill } from './download';
import { DownloadDialog } from './DownloadDialog';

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

async function copyTickerId(id: string) {
  try {
    await navigator.clipboard.writeText(id);
    toast.success('Ticker id copied');
  } catch {
    toast.error('Could not copy the id', { description: id });
  }
}

// The prefill that extends a held range: from its last day to the last published day.
export function extensionPrefill(range: CoverageRange, now: Date): DownloadPrefill {
  return {
    ticker: range.dataset.ticker,
    interval: range.dataset.interval,
    start: utcDay(range.endMs),
    end: lastPublishedDay(todayCalendarDay(now)),
  };
}

function RangeRow({ pair, range, axis, onExtend }: { pair: CoveragePair; range: CoverageRange; axis: Axis; onExtend: () => void }) {
  const d = range.dataset;
  const activate = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onExtend();
    }
  };
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={`${pair.symbol} at ${d.interval}, extend range`}
      className={cn(ROW, 'cursor-pointer rounded-md outline-none hover:bg-accent/40 focus-visible:ring-2 focus-visible:ring-ring')}
      data-testid="range-row"
      onClick={onExtend}
      onKeyDown={activate}
    >
      <span className="rounded bg-secondary px-1 text-center font-mono text-xs">{d.interval}</span>
      <Bar range={range} axis={axis} />
      <Tooltip content={formatCandlesExact(d.num_records)}>
        <span className="text-right text-xs text-muted-foreground">{formatCandles(d.num_records)}</span>
      </Tooltip>
      <span className="text-right text-xs text-muted-foreground">{formatBytes(d.size_in_bytes)}</span>
      <span className="flex justify-end" onClick={stop} onKeyDown={stop} onPointerDown={stop}>
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="ghost" size="icon" className="size-7" aria-label={`Actions for ${pair.symbol} ${d.interval}`}>
              <Ellipsis aria-hidden />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent>
            <DropdownMenuItem onSelect={onExtend}>
              <Expand aria-hidden />
              Extend range…
            </DropdownMenuItem>
            <DropdownMenuItem
              onSelect={() =>
                toast.info(`"${pair.symbol}" cannot start a simulation yet`, {
                  description: 'Starting a simulation from the repository is not wired to the engine yet.',
                })
              }
            >
              <Play aria-hidden />
              Use in new simulation
            </DropdownMenuItem>
            <DropdownMenuItem onSelect={() => void copyTickerId(pair.ticker)}>
              <Copy aria-hidden />
              Copy ticker id
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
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
        {job.completed !== null && job.total !== null ? `${formatCountOf(job.completed, job.total)} months` : '—'}
      </span>
      <span className="text-right text-xs text-muted-foreground">—</span>
      <Button variant="ghost" size="sm" onClick={() => dispatch(downloadDismissed(job.id))}>
        Dismiss
      </Button>
    </div>
  );
}

// Every held range, read once: the toolbar and the page both build from it.
function useHeldRanges() {
  const datasets = useGetDatasetsQuery();
  const read = useMemo(() => readRepository(datasets.data), [datasets.data]);
  return { datasets, ...read };
}

const SORT_FIELDS: FilterOption<RepositorySortField>[] = [
  { value: 'symbol', label: 'Symbol' },
  { value: 'earliest', label: 'Earliest start' },
  { value: 'latest', label: 'Latest end' },
  { value: 'records', label: 'Candles held' },
  { value: 'size', label: 'Size on disk' },
];
function RepositoryFilterPopover({ pairs }: { pairs: CoveragePair[] }) {
  const dispatch = useAppDispatch();
  const current = useAppSelector(selectRepositoryFilters);
  const options = useMemo(() => repositoryFilterOptions(pairs), [pairs]);
  const asOptions = (values: string[]) => values.map((v) => ({ value: v, label: v }));
  return (
    <FilterPopover<RepositoryFilters>
      title="Filter datasets"
      hint="Pairs are searched from the toolbar box."
      snapshot={() => structuredClone(current)}
      onApply={(draft) => dispatch(setRepositoryFilters(draft))}
    >
      {(draft, setDraft) => (
        <>
          <FilterCheckboxGroup label="Provider" name="repository-provider" options={asOptions(options.providers)} selected={draft.providers} onChange={(providers) => setDraft({ ...draft, providers })} />
          <FilterCheckboxGroup label="Interval" name="repository-interval" options={asOptions(options.intervals)} selected={draft.intervals} onChange={(intervals) => setDraft({ ...draft, intervals })} />
          {options.quotes.length > 0 && (
            <FilterCheckboxGroup label="Quoted in" name="repository-quote" options={asOptions(options.quotes)} selected={draft.quotes} onChange={(quotes) => setDraft({ ...draft, quotes })} />
          )}
          <div className="flex flex-col gap-2">
            <span className="text-sm font-medium">Covers</span>
            <span className="flex items-center gap-2">
              <FilterDatePicker value={draft.covers} onChange={(covers) => setDraft({ ...draft, covers })} placeholder="Any day" aria-label="A day the range must include" />
              {draft.covers !== null && (
                <Button variant="ghost" size="sm" onClick={() => setDraft({ ...draft, covers: null })}>
                  Any day
                </Button>
              )}
            </span>
            <span className="text-xs text-muted-foreground">Only ranges that include this day.</span>
          </div>
        </>
      )}
    </FilterPopover>
  );
}

function RepositorySortPopover() {
  const dispatch = useAppDispatch();
  const sort = useAppSelector(selectRepositorySort);
  return (
    <SortPopover
      fieldTitle="Sort pairs by"
      prefix="repository-sort"
      fields={SORT_FIELDS}
      value={sort}
      onChange={(next) => dispatch(setRepositorySort(next))}
      note="Ranges inside a pair are always listed by interval, then by start."
    />
  );
}

export function RepositoryToolbar({ now = () => new Date() }: { now?: () => Date }) {
  const dispatch = useAppDispatch();
  const search = useAppSelector(selectDatasetSearch);
  const narrowed = useAppSelector(selectHasRepositoryNarrowing);
  const { datasets, ranges } = useHeldRanges();
  const tickers = useGetTickersQuery(undefined);
  const assets = useGetAssetsQuery(undefined);
  const [downloading, setDownloading] = useState(false);
  const tickerList = tickers.data ?? [];
  const assetList = assets.data ?? [];
  const pairs = useMemo(() => buildCoverage(ranges, tickerList, assetList), [ranges, tickerList, assetList]);
  return (
    <ToolbarStrip>
      <Button variant="ghost" size="sm" onClick={() => setDownloading(true)}>
        <Download aria-hidden />
        Download Data
      </Button>
      <Button variant="ghost" size="sm" disabled={datasets.isFetching} onClick={() => void datasets.refetch()}>
        <RefreshCw aria-hidden className={cn(datasets.isFetching && 'animate-spin')} />
        Refresh
      </Button>
      {ranges.length > 0 && (
        <>
          <RepositoryFilterPopover pairs={pairs} />
          <Button variant="ghost" size="sm" disabled={!narrowed} onClick={() => dispatch(clearRepositoryNarrowing())}>
            <FunnelX aria-hidden />
            Clear
          </Button>
          <RepositorySortPopover />
          <Tooltip content="Asset symbol, name, then any number of intervals — e.g. “xmr 1d” or “bitcoin 1s 1m 1h”.">
            <Input
              type="search"
              className="h-8 w-72"
              autoComplete="off"
              placeholder="e.g. bitcoin 1d 1h"
              aria-label="Search datasets by asset and interval"
              value={search}
              onChange={(e) => dispatch(setDatasetSearch(e.target.value))}
            />
          </Tooltip>
        </>
      )}
      <DownloadDialog open={downloading} onOpenChange={setDownloading} prefill={EMPTY_PREFILL} now={now} />
    </ToolbarStrip>
  );
}

function pairLine(pair: CoveragePair, venues: readonly Venue[] | undefined): string {
  const known = pair.market !== null && venues?.some((v) => v.code === pair.market);
  const location = [known ? venueLabel(pair.market!, venues) : null, !known || pair.provider.toLowerCase() !== pair.market!.toLowerCase() ? pair.provider : null]
    .filter((x): x is string => !!x)
    .join(' · ');
  const described = describePair(pair);
  return described ? `${described} · ${location}` : location;
}

export function RepositoryPage({ now = () => new Date() }: { now?: () => Date }) {
  return (
    <>
      <Toolbar>
        <RepositoryToolbar now={now} />
      </Toolbar>
      <RepositoryBody now={now} />
    </>
  );
}

export function RepositoryBody({ now = () => new Date() }: { now?: () => Date }) {
  const dispatch = useAppDispatch();
  const search = useAppSelector(selectDatasetSearch);
  const filters = useAppSelector(selectRepositoryFilters);
  const sort = useAppSelector(selectRepositorySort);
  const jobsById = useAppSelector(selectDownloadJobs);
  const { datasets, ranges, skipped } = useHeldRanges();
  const jobList = useGetRepositoryJobsQuery();
  const tickers = useGetTickersQuery(undefined);
  const assets = useGetAssetsQuery(undefined);
  const venues = useGetVenuesQuery();
  const [extending, setExtending] = useState<DownloadPrefill | null>(null);

  // Every delivery of the engine's job list is seeded into the store.
  useEffect(() => {
    if (jobList.data !== undefined) dispatch(downloadJobsSeeded(readJobs(jobList.data)));
  }, [dispatch, jobList.data, jobList.fulfilledTimeStamp]);

  const tickerList = tickers.data ?? [];
  const assetList = assets.data ?? [];
  const venueList = venues.data;
  const pairs = useMemo(
    () =>
      sortCoverage(
        filterCoverage(buildCoverage(searchRanges(ranges, search, { assets: assetList, tickers: tickerList, venues: venueList }), tickerList, assetList), filters),
        sort,
      ),
    [ranges, search, filters, sort, tickerList, assetList, venueList],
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
    <div className="flex h-full flex-col gap-3">
      {skipped > 0 && (
        <Alert tone="warning">
          {skipped === 1 ? 'One record of the repository could not be read and is left out.' : `${skipped} records of the repository could not be read and are left out.`}
        </Alert>
      )}
      <OverviewListing
        isLoading={datasets.isLoading}
        isError={datasets.isError}
        total={ranges.length}
        visible={visible}
        layout="plain"
        onRetry={() => void datasets.refetch()}
        wording={{
          loading: 'Loading Datasets...',
          errorTitle: 'Unable to load repository!',
          errorDescription: 'An error occurred while fetching datasets. Please try again.',
          emptyTitle: 'No datasets yet',
          emptyDescription: "The repository holds no candles yet. Download a pair's history to start.",
          narrowedTitle: 'No matching datasets',
          narrowedDescription: 'Every dataset is hidden by the current search or filters. Clear or widen them to see the rest.',
          emptyIcon: <Database aria-hidden />,
          narrowedIcon: <SearchX aria-hidden />,
        }}
      >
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
                  <p className="text-xs text-muted-foreground">{pairLine(pair, venueList)}</p>
                </div>
                <span className="text-xs text-muted-foreground">
                  {formatCounted(pair.ranges.length, 'range')} ·{' '}
                  <Tooltip content={formatCandlesExact(pair.totalRecords)}>
                    <span>{formatCandles(pair.totalRecords)}</span>
                  </Tooltip>{' '}
                  · {formatBytes(pair.totalBytes)}
                </span>
              </header>
              {pair.ranges.map((r) => (
                <RangeRow key={`${r.dataset.interval}-${r.dataset.start}`} pair={pair} range={r} axis={axis!} onExtend={() => setExtending(extensionPrefill(r, now()))} />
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
                  <p className="text-xs text-muted-foreground">{known ? `${venueLabel(known.market, venueList)} · downloading` : 'downloading'}</p>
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
      </OverviewListing>
      <DownloadDialog open={extending !== null} onOpenChange={(open) => !open && setExtending(null)} prefill={extending ?? EMPTY_PREFILL} now={now} />
    </div>
  );
}
