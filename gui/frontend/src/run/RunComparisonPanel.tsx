// The comparison of every account of a multi-account run: one net-worth line per instance in
// one chart, and the instances ranked by return in a table. The lines are asked a few at a
// time, so a sweep over hundreds of instruments does not flood the engine.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useSelector } from 'react-redux';
import { Loader2 } from 'lucide-react';
import { engineApi, useGetAlgorithmsQuery, useGetAssetsQuery } from '@/api/endpoints';
import type { PerformancePage, RunSummary } from '@/api/records';
import { describeApiError } from '@/api/errors';
import { INTERVALS } from '@/market/dataRules';
import { overviewResolution } from '@/charts/resolution';
import { NEVER_WHEEL, seriesColor, seriesDashed } from '@/charts/theme';
import { useChartTheme } from '@/charts/useChartTheme';
import { useEChart } from '@/charts/useEChart';
import { Checkbox } from '@/components/ui/overlay';
import { cn } from '@/lib/cn';
import { algorithmNameMap, formatCount, uniqueAlgorithmTitles } from '@/lib/format';
import { ComparedNoun, comparedNoun } from '@/overviews/rules';
import { selectChartZoomGesture } from '@/store/settingsSlice';
import { useAppDispatch } from '@/store/store';
import { ChoiceGroup } from './controls';
import { buildPerformanceOption, crowdedLines, EDGE_LINES, hiddenLines, pagePoints, RequestLimiter, type PerformanceSeries, type Point, type ValueType } from './performance';
import { runDuration } from './RunPerformancePanel';
import { comparisonRowTexts } from './figures';
import { rankRun, type RankedRow } from './summary';

// At most this many comparison lines are asked of the engine at once.
export const COMPARISON_CONCURRENCY = 4;

export type LineStatus = 'uncharted' | 'loading' | 'ready' | 'error';
export interface ComparisonLine {
  algorithmId: string;
  resolution: string | null;
  points: Point[];
  status: LineStatus;
  error?: unknown;
}

export interface ComparisonRow extends RankedRow {
  title: string;
  color: string;
  dashed: boolean;
  chartable: boolean;
}

// ---- the chart -----------------------------------------------------------------------------

export function RunComparisonChart({
  series,
  resolution,
  valueType,
  quoteSymbol,
  isLoading,
  className,
}: {
  series: readonly PerformanceSeries[];
  resolution: string;
  valueType: ValueType;
  quoteSymbol: string | null;
  isLoading: boolean;
  className?: string;
}) {
  const theme = useChartTheme();
  const gesture = useSelector(selectChartZoomGesture);
  const host = useEChart(NEVER_WHEEL);
  const option = useMemo(
    () =>
      buildPerformanceOption({
        series,
        resolution,
        theme,
        valueType,
        quoteSymbol,
        zoomGesture: gesture,
        areaFill: false,
        zoom: false,
        gridBottom: Math.round(1.6 * theme.baseFontSize),
      }),
    [series, resolution, theme, valueType, quoteSymbol, gesture],
  );
  const { setOption } = host;
  useEffect(() => setOption(option, { notMerge: true }), [option, setOption]);
  const empty = series.every((s) => s.points.length === 0);
  return (
    <div className={cn('relative', className)}>
      <div ref={host.attach} className="h-full w-full" data-testid="run-comparison-chart" data-lines={series.filter((s) => s.points.length > 0).length} />
      {isLoading ? (
        <p className="absolute inset-0 flex items-center justify-center text-sm text-muted-foreground">
          <Loader2 className="size-4 animate-spin" aria-hidden /> Loading net worth...
        </p>
      ) : empty ? (
        <p className="absolute inset-0 flex items-center justify-center text-sm text-muted-foreground">
          {series.length === 0 ? 'Every line is hidden.' : 'This run recorded no net worth history.'}
        </p>
      ) : null}
    </div>
  );
}

// ---- the table -----------------------------------------------------------------------------

export function RunComparisonTable({
  rows,
  quoteSymbol,
  noun,
  hidden,
  onToggle,
  selectedId,
  onSelect,
}: {
  rows: readonly ComparisonRow[];
  quoteSymbol: string | null;
  noun: string;
  hidden: ReadonlySet<string>;
  onToggle: (id: string, shown: boolean) => void;
  selectedId: string | null;
  onSelect: (id: string) => void;
}) {
  return (
    <div className="max-h-[24rem] overflow-auto">
      <table className="w-full text-xs tabular-nums" aria-label={`${noun}s ranked by return`}>
        <thead className="sticky top-0 bg-card text-muted-foreground">
          <tr>
            <th className="px-1 text-left font-medium">#</th>
            <th className="px-1 font-medium">
              <span className="sr-only">Shown on the chart</span>
            </th>
            <th className="px-1 text-left font-medium">{noun}</th>
            <th className="px-1 text-right font-medium">Return</th>
            <th className="px-1 text-right font-medium">End, {quoteSymbol ?? ''}</th>
            <th className="px-1 text-right font-medium">Max drawdown</th>
            <th className="px-1 text-right font-medium">Win rate</th>
            <th className="px-1 text-right font-medium">Orders filled</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => {
            const r = row.result;
            const ret = r?.return_percent;
            const texts = comparisonRowTexts(row);
            const selected = row.id === selectedId;
            return (
              <tr
                key={row.id}
                data-row={row.id}
                aria-selected={selected}
                className={cn('cursor-pointer border-t hover:bg-accent', !r && 'text-muted-foreground', selected && 'bg-primary/10')}
                onClick={() => onSelect(row.id)}
              >
                <td className="px-1">{texts.rank}</td>
                <td className="px-1" onClick={(e) => e.stopPropagation()}>
                  <Checkbox
                    aria-label={`Show ${row.title} on the chart`}
                    disabled={!row.chartable}
                    checked={row.chartable && !hidden.has(row.id)}
                    onCheckedChange={(on) => onToggle(row.id, on === true)}
                  />
                </td>
                <td className="px-1">
                  <span className="flex items-center gap-1.5">
                    <span
                      aria-hidden
                      className="inline-block size-2.5 rounded-sm"
                      style={row.chartable ? { background: row.color, opacity: row.dashed ? 0.6 : 1 } : { border: `1px solid ${row.color}` }}
                    />
                    <button type="button" className={cn('text-left', selected && 'font-semibold')} onClick={(e) => (e.stopPropagation(), onSelect(row.id))}>
                      {row.title}
                    </button>
                    {!r && <span className="italic">never reached by the run</span>}
                  </span>
                </td>
                <td className={cn('px-1 text-right', typeof ret === 'number' && (ret >= 0 ? 'text-[var(--success)]' : 'text-destructive'))}>{texts.returnPercent}</td>
                <td className="px-1 text-right">{texts.end}</td>
                <td className="px-1 text-right">{texts.maxDrawdown}</td>
                <td className="px-1 text-right">{texts.winRate}</td>
                <td className="px-1 text-right">{texts.ordersFilled}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

// ---- the lines -----------------------------------------------------------------------------

export type LineFetcher = (algorithm: string, resolution: string, valueType: ValueType) => Promise<PerformancePage>;

// One net-worth line per instance, asked at most `limit` at a time; each answer is kept under
// "{run}:{instance}:{resolution}:{type}", so switching the type back needs no new request and a
// late answer lands only under its own key.
export function useComparisonLines(
  runId: string,
  plan: readonly { algorithmId: string; resolution: string | null }[],
  valueType: ValueType,
  fetchLine: LineFetcher,
  limit = COMPARISON_CONCURRENCY,
): ComparisonLine[] {
  const limiter = useRef(new RequestLimiter(limit));
  const store = useRef(new Map<string, { status: 'loading' | 'ready' | 'error'; points: Point[]; error?: unknown }>());
  const [, redraw] = useState(0);
  const fetcher = useRef(fetchLine);
  fetcher.current = fetchLine;
  const planKey = plan.map((p) => `${p.algorithmId}@${p.resolution}`).join(',');
  const keyOf = (algorithmId: string, resolution: string) => `${runId}:${algorithmId}:${resolution}:${valueType}`;

  useEffect(() => {
    const dropped: (() => void)[] = [];
    for (const { algorithmId, resolution } of plan) {
      if (resolution === null) continue;
      const key = keyOf(algorithmId, resolution);
      const known = store.current.get(key);
      if (known && known.status !== 'error') continue;
      store.current.set(key, { status: 'loading', points: [] });
      const { promise, drop } = limiter.current.run(() => fetcher.current(algorithmId, resolution, valueType));
      dropped.push(() => {
        drop();
        // A line that never started is asked again when the same inputs come back.
        if (store.current.get(key)?.status === 'loading') store.current.delete(key);
      });
      promise.then(
        (page) => {
          const ok = page?.algorithm_id === algorithmId && page?.resolution === resolution;
          store.current.set(key, { status: 'ready', points: ok ? pagePoints(page, valueType) : [] });
          redraw((n) => n + 1);
        },
        (error: unknown) => {
          store.current.set(key, { status: 'error', points: [], error });
          redraw((n) => n + 1);
        },
      );
    }
    redraw((n) => n + 1);
    return () => dropped.forEach((d) => d());
  }, [runId, planKey, valueType]);

  return plan.map(({ algorithmId, resolution }) => {
    if (resolution === null) return { algorithmId, resolution, points: [], status: 'uncharted' as const };
    const entry = store.current.get(keyOf(algorithmId, resolution));
    if (!entry) return { algorithmId, resolution, points: [], status: 'loading' as const };
    return { algorithmId, resolution, points: entry.points, status: entry.status, error: entry.error };
  });
}

// ---- the panel -----------------------------------------------------------------------------

export interface RunComparisonPanelProps {
  runnerId: string;
  run: RunSummary;
  selectedAlgorithmId: string | null;
  onSelectAlgorithm: (id: string) => void;
  compact?: boolean;
}

export function RunComparisonPanel({ runnerId, run, selectedAlgorithmId, onSelectAlgorithm, compact = false }: RunComparisonPanelProps) {
  const dispatch = useAppDispatch();
  const chartTheme = useChartTheme();
  const runner = run.runner;
  const [valueType, setValueType] = useState<ValueType>('percent');
  const [toggles, setToggles] = useState<Map<string, boolean>>(new Map());
  const assets = useGetAssetsQuery(undefined).data;
  const definitions = useGetAlgorithmsQuery().data;
  const instanceIds = useMemo(() => Object.keys(runner?.algorithms ?? {}), [runner]);
  const ranking = useMemo(() => (run.results ? rankRun(run.results, instanceIds) : null), [run.results, instanceIds]);
  const duration = runDuration(run);
  const plan = useMemo(
    () => (ranking && runner ? ranking.rows.map((r) => ({ algorithmId: r.id, resolution: overviewResolution(runner, r.id, 600, duration) })) : []),
    [ranking, runner, duration],
  );
  const fetchLine: LineFetcher = (algorithm, resolution, type) =>
    dispatch(
      engineApi.endpoints.getRunPerformance.initiate(
        { runnerId, runId: run.id, query: { algorithm, resolution, type, direction: 'forward', limit: 1000 } },
        { subscribe: false },
      ),
    ).unwrap();
  const lines = useComparisonLines(run.id, plan, valueType, fetchLine);

  const quoteId = runner.config.primary_quote_asset;
  const quote = quoteId ? (assets?.find((a) => a.id === quoteId)?.symbol ?? quoteId.slice(0, 8)) : null;
  const noun = runner ? comparedNoun(runner) : 'algorithm';
  const Noun = runner ? ComparedNoun(runner) : 'Algorithm';

  if (!ranking) return <p className="text-sm text-muted-foreground">This run predates recorded results, so there is nothing to compare.</p>;

  const titles = uniqueAlgorithmTitles(runner?.algorithms ?? {}, algorithmNameMap(definitions));
  const rows: ComparisonRow[] = ranking.rows.map((r, index) => ({
    ...r,
    title: titles.get(r.id) ?? r.id.slice(0, 8),
    color: seriesColor(chartTheme.palette, index),
    dashed: seriesDashed(index),
    chartable: lines[index]?.status !== 'uncharted',
  }));
  const rankedIds = ranking.rows.filter((r) => r.rank !== null).map((r) => r.id);
  const crowded = crowdedLines(rankedIds);
  const hidden = hiddenLines(
    rows.map((r) => r.id),
    crowded,
    toggles,
  );
  const resolutions = lines.map((l) => l.resolution).filter((r): r is string => r !== null);
  const resolution = resolutions.length > 0 ? resolutions.reduce((a, b) => ((INTERVALS as readonly string[]).indexOf(a) <= (INTERVALS as readonly string[]).indexOf(b) ? a : b)) : null;
  const drawn: PerformanceSeries[] = rows
    .map((row, index) => ({ row, line: lines[index] }))
    .filter(({ row }) => row.chartable && !hidden.has(row.id))
    .map(({ row, line }) => ({ id: row.id, name: row.title, points: line?.points ?? [], color: row.color, dashed: row.dashed }));
  const failed = lines.filter((l) => l.status === 'error');
  const loading = lines.some((l) => l.status === 'loading');

  const header = (
    <div className="flex flex-wrap items-center justify-between gap-2">
      <span className="text-sm">Net worth since the run started{valueType === 'asset' && quote ? `, in ${quote}` : ''}</span>
      <ChoiceGroup
        label="Comparison values"
        value={valueType}
        onChange={setValueType}
        choices={[
          { value: 'percent', label: '%', hint: 'Percent change' },
          { value: 'asset', label: quote ?? 'Quote', hint: `Net worth in ${quote ?? 'the quote asset'}` },
        ]}
      />
    </div>
  );
  const notes = (
    <div className="flex flex-col gap-0.5 text-xs text-muted-foreground">
      {failed.length > 0 && (
        <p>
          {failed.length === 1 ? 'One line could not be loaded.' : `${failed.length} lines could not be loaded.`} {describeApiError(failed[0].error)}
        </p>
      )}
      {crowded.size > 0 && (
        <p>
          Drawn first: the best {EDGE_LINES} and the worst {EDGE_LINES} of {formatCount(rankedIds.length)} {noun}s.
          {compact ? ' The run page draws any of them.' : ' Tick a row to draw it.'}
        </p>
      )}
    </div>
  );
  const chart =
    resolution === null ? (
      <p className="text-sm text-muted-foreground">No {noun} of this run read any data to chart.</p>
    ) : (
      <RunComparisonChart
        series={drawn}
        resolution={resolution}
        valueType={valueType}
        quoteSymbol={quote}
        isLoading={loading}
        className={compact ? 'h-[11rem]' : 'h-[16rem] xl:h-full xl:min-h-[16rem]'}
      />
    );

  if (compact) {
    return (
      <div className="flex flex-col gap-2" data-testid="run-comparison">
        {header}
        {chart}
        {notes}
      </div>
    );
  }
  return (
    <div className="grid gap-4 xl:grid-cols-2" data-testid="run-comparison">
      <RunComparisonTable
        rows={rows}
        quoteSymbol={quote}
        noun={Noun}
        hidden={hidden}
        onToggle={(id, shown) => setToggles(new Map(toggles).set(id, shown))}
        selectedId={selectedAlgorithmId ?? instanceIds[0] ?? null}
        onSelect={onSelectAlgorithm}
      />
      <div className="flex flex-col gap-2">
        {header}
        {chart}
        {notes}
      </div>
    </div>
  );
}
