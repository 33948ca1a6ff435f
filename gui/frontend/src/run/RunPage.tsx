// The page of one finished run: its header with label, tags and outcome, the summary figures,
// for a multi-account run the comparison of every account, the detail card with net worth,
// market and journal, and the collapsible run record.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, useLocation } from 'react-router';
import { ArrowLeft, ChevronDown, ChevronLeft, ChevronRight, ChevronUp } from 'lucide-react';
import { useGetAlgorithmsQuery, useGetAssetsQuery, useGetRunQuery, useGetRunsQuery, useGetSimulationQuery } from '@/api/endpoints';
import type { RunSummary } from '@/api/records';
import { describeApiError } from '@/api/errors';
import { Card, Spinner } from '@/components/ui/basic';
import { Button } from '@/components/ui/button';
import { NotFoundView } from '@/frame/views';
import { cn } from '@/lib/cn';
import { algorithmNameMap, formatCountOf, formatDateTime, formatDurationWords, uniqueAlgorithmTitles } from '@/lib/format';
import { recordIds, runRoute, simulationRoute, type RecordFamily } from '@/lib/routes';
import { useLiveTopic } from '@/live/components';
import { canRestoreRun, comparedNoun, isMultiSimulation } from '@/overviews/rules';
import { Toolbar } from '@/shell/DashboardLayout';
import { describeSetupChanges, setupChanges } from '@/simulation/setupChanges';
import { RunComparisonPanel } from './RunComparisonPanel';
import { RunDetails } from './RunDetails';
import { RunFigures } from './RunFigures';
import { RunPerformancePanel, runDuration } from './RunPerformancePanel';
import { DeleteRunDialog, EditableRunLabel, EditableRunTags, RestoreRunDialog, RunFailure, RunMarginBadge, RunOutcome } from './widgets';

// The family, simulation id and run id of the current path.
export function useRecordIds() {
  const { pathname } = useLocation();
  return useMemo(() => recordIds(pathname), [pathname]);
}

export function RunToolbarRoute({ family }: { family: RecordFamily }) {
  const { simulationId } = useRecordIds();
  if (!simulationId) return null;
  return (
    <Button asChild variant="ghost" size="sm">
      <Link to={simulationRoute(simulationId, family)}>
        <ArrowLeft aria-hidden />
        {family === 'live' ? 'Live simulation' : 'Simulation'}
      </Link>
    </Button>
  );
}

export function RunPageRoute({ family }: { family: RecordFamily }) {
  const { simulationId, runId } = useRecordIds();
  if (!simulationId || !runId) return <NotFoundView />;
  return (
    <>
      <Toolbar>
        <RunToolbarRoute family={family} />
      </Toolbar>
      <RunPage key={`${simulationId}/${runId}`} simulationId={simulationId} runId={runId} family={family} />
    </>
  );
}

function Section({ title, note, children, className, action }: { title: ReactNode; note?: ReactNode; children: ReactNode; className?: string; action?: ReactNode }) {
  return (
    <Card className={cn('flex flex-col gap-3 p-4', className)}>
      <header className="flex flex-wrap items-baseline justify-between gap-2">
        <div className="flex flex-wrap items-baseline gap-2">
          <h2 className="text-base font-semibold">{title}</h2>
          {note && <span className="text-xs text-muted-foreground">{note}</span>}
        </div>
        {action}
      </header>
      {children}
    </Card>
  );
}

const byStart = (a: RunSummary, b: RunSummary) => Date.parse(a.started_at ?? '') - Date.parse(b.started_at ?? '');

export function RunPage({ simulationId, runId, family }: { simulationId: string; runId: string; family: RecordFamily }) {
  useLiveTopic(simulationId);
  const runnerQuery = useGetSimulationQuery(simulationId);
  const listQuery = useGetRunsQuery(simulationId);
  const runQuery = useGetRunQuery({ runnerId: simulationId, runId });
  const assets = useGetAssetsQuery(undefined).data;
  const definitions = useGetAlgorithmsQuery().data;
  const [selected, setSelected] = useState<string | null>(null);
  const [recordOpen, setRecordOpen] = useState(false);
  const detail = useRef<HTMLDivElement>(null);

  const list = useMemo(() => [...(listQuery.data ?? [])].sort(byStart), [listQuery.data]);
  const single = runQuery.data;
  const run = single && single.id === runId ? single : list.find((r) => r.id === runId);
  const runner = runnerQuery.data;

  if (!run) {
    const error = runQuery.error ?? listQuery.error;
    return (
      <Card className="p-4">
        {error ? (
          <p className="text-sm">This run could not be loaded. {describeApiError(error)}</p>
        ) : (
          <p className="flex items-center text-sm text-muted-foreground">
            <Spinner /> Loading run...
          </p>
        )}
      </Card>
    );
  }

  const ranWith = run.runner;
  const instanceIds = Object.keys(ranWith?.algorithms ?? {});
  const multi = ranWith ? isMultiSimulation(ranWith) : false;
  const noun = ranWith ? comparedNoun(ranWith) : 'algorithm';
  const titles = uniqueAlgorithmTitles(ranWith?.algorithms ?? {}, algorithmNameMap(definitions));
  const symbolOf = (id: string) => assets?.find((a) => a.id === id)?.symbol ?? id.slice(0, 8);
  const quoteId = ranWith.config.primary_quote_asset;
  const margin = ranWith.config.margin;

  const position = list.findIndex((r) => r.id === run.id);
  const older = position > 0 ? list[position - 1] : null;
  const newer = position >= 0 && position < list.length - 1 ? list[position + 1] : null;
  const duration = runDuration(run);
  const restorable = !!runner && canRestoreRun(runner.status);
    // What the simulation's set-up no longer shares with the one this run used.
  const changed = runner ? setupChanges(runner, run.runner) : [];

  const navLink = (target: RunSummary | null, label: string, icon: ReactNode) =>
    target ? (
      <Button asChild variant="ghost" size="icon" aria-label={label}>
        <Link to={runRoute(simulationId, target.id, family)} replace>
          {icon}
        </Link>
      </Button>
    ) : (
      <Button variant="ghost" size="icon" aria-label={label} disabled>
        {icon}
      </Button>
    );

  return (
    <div className="flex flex-col gap-4" data-testid="run-page">
      <Card className="flex flex-col gap-3 p-4">
        <header className="flex flex-wrap items-start justify-between gap-3">
          <div className="flex min-w-0 flex-col gap-1">
            <h1 className="text-lg">
              <EditableRunLabel runnerId={simulationId} run={run} />
            </h1>
            <div className="flex flex-wrap items-center gap-2 text-sm text-muted-foreground">
              <RunOutcome outcome={run.outcome} />
              <RunMarginBadge run={run} />
              <span>{formatDateTime(run.started_at ?? null) ?? '—'}</span>
              {run.finished_at && duration !== null && <span>took {formatDurationWords(duration)}</span>}
            </div>
            <EditableRunTags runnerId={simulationId} run={run} />
            <RunFailure outcome={run.outcome} />
          </div>
          <div className="flex items-center gap-1">
            {listQuery.isLoading && <Spinner />}
            {position >= 0 && list.length > 1 && (
              <>
                {navLink(older, 'Older run', <ChevronLeft aria-hidden />)}
                <span className="text-xs text-muted-foreground">
                  Run {formatCountOf(position + 1, list.length)}
                </span>
                {navLink(newer, 'Newer run', <ChevronRight aria-hidden />)}
              </>
            )}
            <RestoreRunDialog runnerId={simulationId} run={run} restorable={restorable} />
            <DeleteRunDialog runnerId={simulationId} run={run} />
          </div>
        </header>
        <RunFigures
          results={run.results}
          instanceIds={instanceIds}
          multiAccount={multi}
          extended
          quote={quoteId ? symbolOf(quoteId) : ''}
          titleOf={(id) => titles.get(id) ?? id.slice(0, 8)}
          symbolOf={symbolOf}
          marginCallLevel={margin?.margin_call_level ?? null}
          liquidationLevel={margin?.liquidation_level ?? null}
        />
      </Card>

      {multi && (
        <Section title={`Every ${noun}`} note="one account each, on the same data — pick a row to inspect it">
          <RunComparisonPanel
            runnerId={simulationId}
            run={run}
            selectedAlgorithmId={selected}
            onSelectAlgorithm={(id) => {
              setSelected(id);
              detail.current?.scrollIntoView?.({ block: 'start' });
            }}
          />
        </Section>
      )}

      <div ref={detail}>
        <Section title={multi ? `One ${noun} in detail` : 'In detail'} note="net worth, the market with the orders placed on it, and the journal">
          <RunPerformancePanel
            runnerId={simulationId}
            run={run}
            algorithmId={multi ? selected : undefined}
            onAlgorithmChange={multi ? setSelected : undefined}
          />
        </Section>
      </div>

      <Section
        title={
          <button type="button" className="flex items-center gap-1" aria-expanded={recordOpen} onClick={() => setRecordOpen(!recordOpen)}>
            {recordOpen ? <ChevronUp className="size-4" aria-hidden /> : <ChevronDown className="size-4" aria-hidden />}
            Run record
          </button>
        }
        note={
          <>
            the setup it ran with, and results and activity per {noun}
            {changed.length > 0 && <span className="ml-2 text-[var(--warning)]">The simulation now has different {describeSetupChanges(changed)}</span>}
          </>
        }
      >
        {recordOpen && <RunDetails run={run} runnerId={simulationId} />}
      </Section>
    </div>
  );
}
