// The home of one runner (/simulations/{id}, and /live/{id} while a live simulation is not
// running): its toolbar that renames, bookmarks and operates it and warns when the set-up
// changed since the latest run; the set-up cards; the run in progress; the selected run and
// the history of finished runs.
import { Fragment, useState, type ComponentType, type ReactNode } from 'react';
import { Link, useLocation } from 'react-router';
import { ArrowRight, Check, ChevronDown, ChevronRight, Loader2, Pencil, TriangleAlert } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Card, Input } from '@/components/ui/basic';
import { Tooltip } from '@/components/ui/tooltip';
import { describeApiError } from '@/api/errors';
import { NotFoundView } from '@/frame/views';
import { useGetAlgorithmsQuery, useGetRunPerformanceQuery, useGetRunQuery, useGetRunsQuery, useGetSimulationQuery, useOperateSimulationMutation, useUpdateSimulationMutation } from '@/api/endpoints';
import type { Operation, RunSummary, Runner } from '@/api/records';
import { cn } from '@/lib/cn';
import { algorithmNameMap, algorithmTitle, formatCount, formatCounted, formatDurationWords, formatTimestamp } from '@/lib/format';
import { recordIds, runRoute, type RecordFamily } from '@/lib/routes';
import { useLiveTopic } from '@/live/components';
import { toast } from '@/notifications/toast';
import { DiscardPausedRunDialog } from '@/overviews/bulk';
import { SimulationFavoriteButton, SimulationProgressBar, SimulationStatus } from '@/overviews/parts';
import { canRestoreRun, comparedNoun, ComparedNoun, isDestructiveWhilePaused, isOperationAvailable, isSingleSimulation, isSweepSimulation, runnerUpdateTag } from '@/overviews/rules';
import { Toolbar } from '@/shell/DashboardLayout';
import { overviewResolution } from '@/charts/resolution';
import { pagePoints } from '@/run/performance';
import { RunComparisonPanel } from '@/run/RunComparisonPanel';
import { RunPerformanceChart } from '@/run/RunPerformancePanel';
import { CopyableId, DeleteRunDialog, EditableRunLabel, failureMessage, isNothingRecorded, LiveMarginBadge, NOTHING_RECORDED, recordedNothing, RestoreRunDialog, RunFailure, RunMarginBadge, RunOutcome } from '@/run/widgets';
import { selectSimulationMessage } from '@/store/simulationSlices';
import { useAppSelector } from '@/store/store';
import { CountBadge } from './cardParts';
import { SimulationAccountCard, SimulationAlgorithmsCard, SimulationDataCard } from './cards';
import { describeSetupChanges, setupChanges } from './setupChanges';
import { SweepAlgorithmsCard } from './SweepAlgorithmsCard';
import { filterByTags, distinctTags, latestRun, newestFirst, outcomeShare, runDurationMs, rowFigureTexts, runRowFigures, selectedRunId, stepsText, type RowFigures } from './runs';

export function useRecordIds() {
  const { pathname } = useLocation();
  return recordIds(pathname);
}

// The simulation of the path, or null where the path names none or names one of its runs.
function usePathSimulation(): string | null {
  const { simulationId, runId } = useRecordIds();
  return simulationId !== null && runId === null ? simulationId : null;
}

// `Part` of the path's simulation, drawn only on that simulation's own path.
export function onSimulationPath(Part: ComponentType<{ simulationId: string }>) {
  return function OnSimulationPath() {
    const simulationId = usePathSimulation();
    return simulationId === null ? null : <Part simulationId={simulationId} />;
  };
}

// A simulation's screen: its toolbar and its page, or "not found" where the path names none.
export function SimulationScreenOf({ toolbar: Bar, page: Page }: { toolbar: ComponentType<{ simulationId: string }>; page: ComponentType<{ simulationId: string }> }) {
  const simulationId = usePathSimulation();
  if (simulationId === null) return <NotFoundView />;
  return (
    <>
      <Toolbar>
        <Bar simulationId={simulationId} />
      </Toolbar>
      <Page simulationId={simulationId} />
    </>
  );
}

const PLACEHOLDER = '—';
const finite = (v: number | null | undefined): v is number => typeof v === 'number' && Number.isFinite(v);
const startedText = (run: RunSummary) => formatTimestamp(run.started_at ?? null) ?? PLACEHOLDER;

// ---- toolbar -----------------------------------------------------------------------------

export const SimulationToolbarRoute = onSimulationPath(SimulationToolbar);

export function SimulationScreen() {
  return <SimulationScreenOf toolbar={SimulationToolbar} page={SimulationPage} />;
}

const OPERATION_LABELS: Record<Operation, string> = { start: 'Run', pause: 'Pause', resume: 'Resume', stop: 'Stop', reset: 'Reset' };

function useOperate(simulation: Runner | undefined, noun: string) {
  const [operate, state] = useOperateSimulationMutation();
  const send = async (operation: Operation) => {
    if (!simulation) return false;
    const answer = await operate({ id: simulation.id, operation });
    if ('error' in answer) {
      toast.error(`Could not ${operation} this ${noun}.`, { description: describeApiError(answer.error) });
      return false;
    }
    return true;
  };
  return { send, busy: state.isLoading };
}

function SimulationToolbar({ simulationId }: { simulationId: string }) {
  useLiveTopic(simulationId);
  const simulation = useGetSimulationQuery(simulationId);
  const runs = useGetRunsQuery(simulationId);
  const { send, busy } = useOperate(simulation.data, 'simulation');
  const [confirming, setConfirming] = useState<'stop' | 'reset' | null>(null);
  if (simulation.isLoading) return <span className="text-sm text-muted-foreground">Loading simulation...</span>;
  if (simulation.isError) return <span className="text-sm text-destructive">Failed to load simulation</span>;
  const runner = simulation.data;
  if (!runner) return <span className="text-sm text-muted-foreground">No simulation found</span>;
  const latest = latestRun(runs.data ?? []);
  const changes = latest?.runner ? setupChanges(runner, latest.runner) : [];
  const operations: Operation[] = ['start', runner.status === 'paused' ? 'resume' : 'pause', 'stop', 'reset'];
  const enabled = (op: Operation) => isOperationAvailable(runner.status, op) && !busy && !simulation.isFetching;
  return (
    <div className="flex min-w-0 flex-1 items-center gap-2 pr-2">
      <EditableSimulationName simulation={runner} />
      <SimulationStatus status={runner.status} />
      <LiveMarginBadge simulationId={runner.id} />
      <SimulationFavoriteButton simulation={runner} />
      <span className="flex-1" />
      {changes.length > 0 && <ChangeWarning words={describeSetupChanges(changes)} />}
      {operations.map((op) => (
        <Button
          key={op}
          size="sm"
          variant={op === 'start' ? 'default' : 'outline'}
          disabled={!enabled(op)}
          onClick={() => {
            if (isDestructiveWhilePaused(runner.status, op)) setConfirming(op as 'stop' | 'reset');
            else void send(op);
          }}
        >
          {OPERATION_LABELS[op]}
        </Button>
      ))}
      {busy && <Loader2 className="size-4 animate-spin" aria-label="Sending the operation" />}
      {confirming && (
        <DiscardPausedRunDialog
          operation={confirming}
          count={1}
          open
          isBusy={busy}
          onOpenChange={(open) => !open && setConfirming(null)}
          onConfirm={() => void send(confirming).then((ok) => ok && setConfirming(null))}
        />
      )}
    </div>
  );
}

function ChangeWarning({ words }: { words: string }) {
  return (
    <Tooltip content={`Changed since the latest run: ${words}.`}>
      <span data-testid="setup-change-warning" className="flex items-center gap-1 text-sm text-amber-600">
        <TriangleAlert className="size-4" aria-hidden />
        <span className="hidden lg:inline">Changed since the latest run: {words}</span>
        <span className="sr-only lg:hidden">Changed since the latest run: {words}</span>
      </span>
    </Tooltip>
  );
}

export function EditableSimulationName({ simulation, className }: { simulation: Runner; className?: string }) {
  const [update, { isLoading }] = useUpdateSimulationMutation();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(simulation.name);
  const save = async () => {
    setEditing(false);
    const name = text.trim();
    if (name === '' || name === simulation.name) return;
    const answer = await update({ id: simulation.id, type: runnerUpdateTag(simulation.type), name });
    if ('error' in answer) toast.error('The name could not be saved.', { description: describeApiError(answer.error) });
    else toast.success('Simulation renamed.');
  };
  if (editing)
    return (
      <span className={cn('flex items-center gap-1', className)}>
        <Input
          autoFocus
          aria-label="Simulation name"
          maxLength={120}
          className="h-8 w-64"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => void save()}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void save();
            if (e.key === 'Escape') setEditing(false);
          }}
        />
        <Button variant="ghost" size="icon" className="size-7" aria-label="Save name" onMouseDown={(e) => e.preventDefault()} onClick={() => void save()}>
          <Check aria-hidden />
        </Button>
      </span>
    );
  return (
    <span className={cn('group flex min-w-0 items-center gap-1', className)}>
      <h1 className="truncate text-sm font-semibold">{simulation.name}</h1>
      {isLoading ? (
        <Loader2 className="size-4 animate-spin" aria-hidden />
      ) : (
        <Button
          variant="ghost"
          size="icon"
          className="size-7 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
          aria-label="Rename simulation"
          onClick={() => {
            setText(simulation.name);
            setEditing(true);
          }}
        >
          <Pencil aria-hidden />
        </Button>
      )}
    </span>
  );
}

// ---- page --------------------------------------------------------------------------------

export function SimulationPage({ simulationId }: { simulationId: string }) {
  useLiveTopic(simulationId);
  const simulation = useGetSimulationQuery(simulationId);
  if (simulation.isLoading) return <p className="text-sm text-muted-foreground">Loading simulation...</p>;
  if (simulation.isError) return <p className="text-sm text-destructive">Failed to load simulation</p>;
  if (!simulation.data) return <p className="text-sm text-muted-foreground">No simulation found</p>;
  return <SimulationWorkbench simulation={simulation.data} family="simulation" />;
}

export function SimulationWorkbench({ simulation, family }: { simulation: Runner; family: RecordFamily }) {
  const paused = simulation.status === 'paused';
  const active = simulation.status === 'running' || paused;
  const hasRuns = simulation.last_run_at !== null || active;
  return (
    <div className="grid h-full grid-cols-1 gap-4 xl:grid-cols-[23rem_1fr]">
      <section aria-label="Setup" className={cn('flex flex-col gap-3', hasRuns && 'order-2 xl:order-none')}>
        <SimulationDataCard simulation={simulation} disabled={paused} />
        {isSweepSimulation(simulation) ? (
          <SweepAlgorithmsCard simulation={simulation} disabled={paused} />
        ) : (
          <SimulationAlgorithmsCard simulation={simulation} disabled={paused} />
        )}
        <SimulationAccountCard simulation={simulation} disabled={paused} />
      </section>
      <RunsColumn simulation={simulation} family={family} />
    </div>
  );
}

function Veil({ on, children }: { on: boolean; children: ReactNode }) {
  if (!on) return <>{children}</>;
  return (
    <div className="relative">
      <div inert className="pointer-events-none select-none opacity-50 blur-[1.5px]">
        {children}
      </div>
      <span className="absolute left-1/2 top-1/2 flex -translate-x-1/2 -translate-y-1/2 items-center gap-1 rounded-full border bg-background px-3 py-1 text-sm shadow">
        <Loader2 className="size-4 animate-spin" aria-hidden /> Run in progress
      </span>
    </div>
  );
}

function RunsColumn({ simulation, family }: { simulation: Runner; family: RecordFamily }) {
  const runs = useGetRunsQuery(simulation.id);
  const [picked, setPicked] = useState<string | null>(null);
  const message = useAppSelector((s) => selectSimulationMessage(s, simulation.id));
  const sorted = newestFirst(runs.data ?? []);
  const selectedId = selectedRunId(sorted, picked);
  const running = simulation.status === 'running';
  const paused = simulation.status === 'paused';
  const count = sorted.length;
  return (
    <section aria-label="Runs" className="flex min-h-0 flex-col gap-3 xl:overflow-auto">
      {(running || paused) && (
        <Card className="flex flex-col gap-2 p-3" data-testid="run-in-progress">
          <p className="text-sm font-medium">
            {paused ? 'Run paused' : 'Run in progress'}
            {running && message && <span className="font-normal text-muted-foreground"> · {message}</span>}
            <span className="float-right">
              <LiveMarginBadge simulationId={simulation.id} />
            </span>
          </p>
          <SimulationProgressBar simulation={simulation} />
          {paused && (
            <p className="text-sm text-muted-foreground">
              Resume to carry on from here. The setup is locked until the run ends, and stopping discards it — a run is only recorded once it finishes.
            </p>
          )}
        </Card>
      )}
      <Veil on={running}>
        <div className="flex flex-col gap-3">
          {selectedId !== null && <SelectedRunCard simulation={simulation} runId={selectedId} listed={sorted.find((r) => r.id === selectedId)!} family={family} />}
          <Card className="flex flex-col gap-2 p-3">
            <div className="flex items-center gap-2">
              <h2 className="text-sm font-semibold">Runs</h2>
              {count > 0 && (
                <Tooltip content={`This simulation has ${formatCounted(count, 'finished run')}.`}>
                  <span>
                    <CountBadge>{formatCount(count)}</CountBadge>
                  </span>
                </Tooltip>
              )}
            </div>
            {runs.isLoading ? (
              <p className="flex items-center gap-1 text-sm text-muted-foreground">
                <Loader2 className="size-4 animate-spin" aria-hidden /> Loading runs...
              </p>
            ) : runs.isError ? (
              <p className="text-sm text-destructive">The runs could not be loaded. {describeApiError(runs.error)}</p>
            ) : count === 0 ? (
              <p className="text-sm text-muted-foreground">
                {running || paused ? 'The first run will be listed here once it finishes.' : 'No runs yet. Start the simulation and it is recorded here once it finishes.'}
              </p>
            ) : (
              <RunList simulation={simulation} runs={sorted} selectedId={selectedId} onSelect={setPicked} />
            )}
          </Card>
        </div>
      </Veil>
    </section>
  );
}

function SelectedRunCard({ simulation, runId, listed, family }: { simulation: Runner; runId: string; listed: RunSummary; family: RecordFamily }) {
  const answer = useGetRunQuery({ runnerId: simulation.id, runId });
  const run = answer.data && answer.data.id === runId ? answer.data : listed;
  const duration = runDurationMs(run);
  const changes = run.runner ? setupChanges(simulation, run.runner) : [];
  const figures = runRowFigures(run, isSingleSimulation(run.runner ?? simulation));
  const texts = figures && rowFigureTexts(figures);
  const ranWith = run.runner ?? simulation;
  const instances = Object.keys(ranWith.algorithms ?? {});
  const [chosen, setChosen] = useState<string | null>(null);
  const algorithm = chosen !== null && instances.includes(chosen) ? chosen : (instances[0] ?? null);
  const definitions = useGetAlgorithmsQuery();
  const names = algorithmNameMap(definitions.data);
  const titleOf = (id: string) => {
    const a = ranWith.algorithms[id];
    return a ? algorithmTitle(a, names.get(a.id)) : id.slice(0, 8);
  };
  const single = isSingleSimulation(ranWith);
  return (
    <Card className="flex flex-col gap-2 p-3" data-testid="selected-run">
      <div className="flex flex-wrap items-center gap-2">
        <EditableRunLabel runnerId={simulation.id} run={run} />
        <RunOutcome outcome={run.outcome} />
        <RunMarginBadge run={run} />
        <span className="text-sm text-muted-foreground">{startedText(run)}</span>
        {duration !== null && <span className="text-sm text-muted-foreground">took {formatDurationWords(duration)}</span>}
        <span className="flex-1" />
        <RestoreRunDialog runnerId={simulation.id} run={run} restorable={canRestoreRun(simulation.status)} />
        <DeleteRunDialog runnerId={simulation.id} run={run} />
        <Button asChild variant="outline" size="sm">
          <Link to={runRoute(simulation.id, runId, family)}>
            Open full results
            <ArrowRight aria-hidden />
          </Link>
        </Button>
      </div>
      <RunFailure outcome={run.outcome} />
      {texts && (
        <dl className="grid grid-cols-2 gap-2 text-sm sm:grid-cols-4">
          <Figure label="Return">{texts.returnPercent}</Figure>
          <Figure label="Max drawdown">{texts.maxDrawdown}</Figure>
          <Figure label="Win rate">{texts.winRate}</Figure>
          <Figure label="Orders filled">{texts.ordersFilled}</Figure>
        </dl>
      )}
      {run.results && !single && (
        <RunComparisonPanel runnerId={simulation.id} run={run} selectedAlgorithmId={null} onSelectAlgorithm={NO_PICK} compact />
      )}
      {run.results && single && algorithm !== null && (
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2 text-xs text-muted-foreground">
            <span>Net worth since the run started</span>
            {instances.length > 1 && (
              <select
                aria-label={`${ComparedNoun(ranWith)} to chart`}
                className="rounded border bg-background px-1 text-xs"
                value={algorithm}
                onChange={(e) => setChosen(e.target.value)}
              >
                {instances.map((id) => (
                  <option key={id} value={id}>
                    {titleOf(id)}
                  </option>
                ))}
              </select>
            )}
          </div>
          <NetWorthPreview runnerId={simulation.id} run={run} algorithmId={algorithm} title={titleOf(algorithm)} duration={duration} />
        </div>
      )}
      <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
        <span>{stepsText(run)}</span>
        {changes.length > 0 && <span className="text-amber-600">Ran with different {describeSetupChanges(changes)}</span>}
        <span className="flex-1" />
        <span className="flex items-center gap-1">
          Run id <CopyableId value={run.id} label="run id" />
        </span>
      </div>
    </Card>
  );
}

const NO_ZOOM = () => {};
// The compact comparison picks nothing: its rows are the run page's.
const NO_PICK = () => {};
const NO_MORE = () => false;

// The selected run's net worth in percent at a resolution of at most 600 points.
function NetWorthPreview({ runnerId, run, algorithmId, title, duration }: { runnerId: string; run: RunSummary; algorithmId: string; title: string; duration: number | null }) {
  const ranWith = run.runner;
  const resolution = ranWith ? overviewResolution(ranWith, algorithmId, 600, duration) : null;
  const query = { algorithm: algorithmId, resolution: resolution ?? '', type: 'percent', direction: 'forward', limit: 1000 };
  const nothing = recordedNothing(run);
  const answer = useGetRunPerformanceQuery({ runnerId, runId: run.id, query }, { skip: resolution === null || nothing });
  if (resolution === null) return <p className="text-xs text-muted-foreground">This algorithm read no data to chart.</p>;
  if (nothing || isNothingRecorded(answer.error)) return <p className="text-xs text-muted-foreground">{NOTHING_RECORDED.netWorth}</p>;
  const page = answer.data;
  const points = page && page.algorithm_id === algorithmId && page.resolution === resolution ? pagePoints(page, 'percent') : [];
  if (answer.isError) return <p className="text-xs text-destructive">The net worth history could not be loaded. {describeApiError(answer.error)}</p>;
  if (answer.isFetching && points.length === 0)
    return (
      <p className="flex items-center gap-1 text-xs text-muted-foreground">
        <Loader2 className="size-3 animate-spin" aria-hidden /> Loading net worth...
      </p>
    );
  if (points.length === 0) return <p className="text-xs text-muted-foreground">This run recorded no net worth history.</p>;
  return (
    <div data-testid="net-worth-preview">
      <RunPerformanceChart
        series={[{ id: algorithmId, name: title, points }]}
        resolution={resolution}
        valueType="percent"
        quoteSymbol={null}
        bars={null}
        datasetKey={`${run.id}:${algorithmId}:${resolution}`}
        zoom={null}
        onZoomChange={NO_ZOOM}
        onReachEdge={NO_ZOOM}
        hasMore={NO_MORE}
      />
    </div>
  );
}

function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col">
      <dt className="text-xs text-muted-foreground">{label}</dt>
      <dd className="tabular-nums">{children}</dd>
    </div>
  );
}

function FigureCells({ figures }: { figures: RowFigures | null }) {
  if (!figures)
    return (
      <td colSpan={4} className="px-2 text-right text-xs text-muted-foreground">
        Predates recorded results
      </td>
    );
  const r = figures.returnPercent;
  const texts = rowFigureTexts(figures);
  return (
    <>
      <td className={cn('px-2 text-right tabular-nums', finite(r) && (r >= 0 ? 'text-emerald-600' : 'text-destructive'))}>
        {texts.returnPercent}
        {finite(r) && figures.best && <small className="ml-1 text-muted-foreground">best</small>}
      </td>
      <td className="px-2 text-right tabular-nums">{texts.maxDrawdown}</td>
      <td className="px-2 text-right tabular-nums">{texts.winRate}</td>
      <td className="px-2 text-right tabular-nums">{texts.ordersFilled}</td>
    </>
  );
}

function RunList({ simulation, runs, selectedId, onSelect }: { simulation: Runner; runs: RunSummary[]; selectedId: string | null; onSelect: (id: string) => void }) {
  const [tags, setTags] = useState<string[]>([]);
  const [unfolded, setUnfolded] = useState<string[]>([]);
  const definitions = useGetAlgorithmsQuery();
  const names = algorithmNameMap(definitions.data);
  const all = distinctTags(runs);
  const shown = filterByTags(runs, tags);
  const noun = comparedNoun(simulation);
  return (
    <div className="flex flex-col gap-2">
      {all.length > 0 && (
        <div role="group" aria-label="Filter runs by tag" className="flex flex-wrap gap-1">
          {all.map((tag) => (
            <Button
              key={tag}
              size="sm"
              variant={shown.tags.includes(tag) ? 'default' : 'outline'}
              className="h-6 rounded-full px-2 text-xs"
              aria-pressed={shown.tags.includes(tag)}
              onClick={() => setTags(shown.tags.includes(tag) ? shown.tags.filter((t) => t !== tag) : [...shown.tags, tag])}
            >
              {tag}
            </Button>
          ))}
        </div>
      )}
      <div className="max-h-96 overflow-auto">
        <table className="w-full text-sm" aria-label="Run list">
          <thead className="sticky top-0 bg-card text-xs text-muted-foreground">
            <tr>
              <th className="w-6" />
              <th className="px-2 text-left font-medium">Run</th>
              <th className="px-2 text-left font-medium">Started</th>
              <th className="px-2 text-left font-medium">Outcome</th>
              <th className="px-2 text-right font-medium">Return</th>
              <th className="px-2 text-right font-medium">Max drawdown</th>
              <th className="px-2 text-right font-medium">Win rate</th>
              <th className="px-2 text-right font-medium">Orders filled</th>
            </tr>
          </thead>
          <tbody>
            {shown.runs.length === 0 && (
              <tr>
                <td colSpan={8} className="px-2 py-2 text-center text-muted-foreground">
                  No run carries every selected tag.
                </td>
              </tr>
            )}
            {shown.runs.map((run) => {
              const instances = Object.keys(run.results?.algorithms ?? {});
              const foldable = !!run.results && instances.length > 1;
              const open = unfolded.includes(run.id);
              const duration = runDurationMs(run);
              const single = isSingleSimulation(run.runner ?? simulation);
              const share = outcomeShare(run);
              return (
                <Fragment key={run.id}>
                  <tr
                    data-testid="run-row"
                    aria-selected={run.id === selectedId}
                    className={cn('cursor-pointer border-t hover:bg-muted/50', run.id === selectedId && 'bg-primary/5')}
                    onClick={() => onSelect(run.id)}
                  >
                    <td>
                      {foldable && (
                        <Button
                          variant="ghost"
                          size="icon"
                          className="size-6"
                          aria-label={`${open ? 'Hide' : 'Show'} results per ${noun}`}
                          onClick={(e) => {
                            e.stopPropagation();
                            setUnfolded((u) => (open ? u.filter((x) => x !== run.id) : [...u, run.id]));
                          }}
                        >
                          {open ? <ChevronDown aria-hidden /> : <ChevronRight aria-hidden />}
                        </Button>
                      )}
                    </td>
                    <td className="px-2 py-1">
                      <button type="button" className="text-left" onClick={() => onSelect(run.id)}>
                        {run.label ?? <span className="italic text-muted-foreground">Unlabelled</span>}
                      </button>
                      {(run.tags ?? []).length > 0 && <div className="text-xs text-muted-foreground">{(run.tags ?? []).join(' · ')}</div>}
                    </td>
                    <td className="px-2">
                      {startedText(run)}
                      {duration !== null && <div className="text-xs text-muted-foreground">took {formatDurationWords(duration)}</div>}
                    </td>
                    <td className="px-2">
                      <RunOutcome outcome={run.outcome} />
                      {share && <span className="ml-1 text-xs text-muted-foreground">{share}</span>}
                      <RunMarginBadge run={run} />
                    </td>
                    <FigureCells figures={runRowFigures(run, single)} />
                  </tr>
                  {failureMessage(run.outcome) !== null && (
                    <tr className={cn('cursor-pointer hover:bg-muted/50', run.id === selectedId && 'bg-primary/5')} onClick={() => onSelect(run.id)}>
                      <td />
                      <td colSpan={7} className="px-2 pb-1.5">
                        <RunFailure outcome={run.outcome} compact />
                      </td>
                    </tr>
                  )}
                  {open &&
                    instances.map((instanceId) => {
                      const entry = run.runner?.algorithms?.[instanceId];
                      const result = run.results!.algorithms[instanceId];
                      const title = entry ? algorithmTitle(entry, names.get(entry.id)) : instanceId.slice(0, 8);
                      const one = runRowFigures({ ...run, results: { algorithms: { [instanceId]: result } } }, true);
                      return (
                        <tr key={`${run.id}/${instanceId}`} className="text-xs text-muted-foreground">
                          <td />
                          <td className="px-2 pl-4" colSpan={3}>
                            {ComparedNoun(simulation)} {title}
                            {result.net_worth === null && <span> · never reached by the run</span>}
                          </td>
                          <FigureCells figures={one} />
                        </tr>
                      );
                    })}
                </Fragment>
              );
            })}
          </tbody>
        </table>
      </div>
    </div>
  );
}
