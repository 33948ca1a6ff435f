// The dialogs that make new runners out of existing ones: a simulation moved to live, and a
// live simulation made into a backtest over a picked range. The sources are never changed.
import { useEffect, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { Loader2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/overlay';
import { describeApiError } from '@/api/errors';
import { useCreateSimulationMutation, useGetLiveVenuesQuery, useGetTickersQuery } from '@/api/endpoints';
import type { Runner, RunnerDescription } from '@/api/records';
import {
  dayRangeMessage,
  dayRangeProblem,
  dayRangeToApi,
  daysInRange,
  lastPublishedDay,
  lastPublishedMonth,
  todayCalendarDay,
} from '@/lib/dayRange';
import { toast } from '@/notifications/toast';
import { DEFAULT_LIVE_VENUE, liveVenueLabel } from '@/market/dataRules';
import { failureSentence, sendBatch } from './batch';
import { FilterDatePicker } from '@/components/toolbarPopovers';
import { countNoun, planMakeSimulation, planMoveToLive, type ConversionPlan } from './rules';

type Planned = Extract<ConversionPlan, { request: RunnerDescription }>;
const isPlanned = (p: ConversionPlan): p is Planned => 'request' in p;

function useCreateBatch() {
  const [create] = useCreateSimulationMutation();
  const [busy, setBusy] = useState(false);
  const [failures, setFailures] = useState(0);
  const send = async (planned: Planned[]) => {
    setBusy(true);
    setFailures(0);
    try {
      const outcome = await sendBatch(planned, (p) => p.runner.id, (p) => create(p.request));
      setFailures(outcome.failed.length);
      return outcome;
    } finally {
      setBusy(false);
    }
  };
  return { send, busy, failures, setFailures };
}

export function MoveToLiveDialog({
  simulations,
  open,
  onOpenChange,
  onMoved,
}: {
  simulations: Runner[];
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onMoved?: (ids: string[]) => void;
}) {
  const navigate = useNavigate();
  const tickers = useGetTickersQuery(undefined, { skip: !open });
  const venues = useGetLiveVenuesQuery(undefined, { skip: !open });
  const { send, busy, failures, setFailures } = useCreateBatch();
  useEffect(() => {
    if (open) setFailures(0);
  }, [open, setFailures]);

  const tickerList = tickers.data;
  const venueList = venues.data;
  const plan = useMemo(
    () => (tickerList && venueList ? planMoveToLive(simulations, tickerList, venueList) : []),
    [simulations, tickerList, venueList],
  );
  const movable = plan.filter(isPlanned);
  const skipped = plan.filter((p): p is Extract<ConversionPlan, { skipped: string }> => 'skipped' in p);
  const loading = tickers.isLoading || venues.isLoading;
  const n = simulations.length;
  const m = movable.length;
  const label = liveVenueLabel(DEFAULT_LIVE_VENUE, venueList);

  const confirm = async () => {
    const outcome = await send(movable);
    onMoved?.(outcome.succeeded);
    const made = outcome.succeeded.length;
    if (made > 0) {
      toast.success(made === 1 ? `Created ${made} live simulation` : `Created ${made} live simulations`, {
        action: { label: 'Open Live Mode', onClick: () => navigate('/live') },
      });
    }
    if (outcome.failed.length === 0) onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent className="max-w-[28rem]" hideClose={busy} onClick={(e) => e.stopPropagation()}>
        <DialogHeader>
          <DialogTitle>{n === 1 ? `Move ${n} simulation to live?` : `Move ${n} simulations to live?`}</DialogTitle>
          <DialogDescription>
            Each becomes a new live simulation with the same settings, algorithms and pairs, streaming its data from {label} instead of
            replaying a date range. The originals are left as they are.
          </DialogDescription>
        </DialogHeader>
        {loading && (
          <p className="flex items-center gap-2 text-sm">
            <Loader2 className="size-4 animate-spin" aria-hidden /> Checking which pairs can stream…
          </p>
        )}
        {(tickers.isError || venues.isError) && (
          <p className="text-sm text-destructive">
            {tickers.isError ? 'The pair catalog could not be loaded' : "The engine's live providers could not be loaded"}, so there is no
            telling which pairs can stream. Try again in a moment.
          </p>
        )}
        {skipped.length > 0 && (
          <div className="text-sm">
            <p>
              {skipped.length === 1
                ? `${skipped.length} simulation cannot move and will be skipped:`
                : `${skipped.length} simulations cannot move and will be skipped:`}
            </p>
            <ul className="mt-1 list-disc pl-5">
              {skipped.map((s) => (
                <li key={s.runner.id}>
                  {s.runner.name} — {s.skipped}
                </li>
              ))}
            </ul>
          </div>
        )}
        {failures > 0 && <p className="text-sm text-destructive">{failureSentence(failures, 'simulation', 'created')}</p>}
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button disabled={busy || loading || m === 0} onClick={() => void confirm()}>
            {busy && <Loader2 className="animate-spin" aria-hidden />}
            {loading ? 'Create live simulations' : m === 0 ? 'Nothing to move' : m === 1 ? `Create ${m} live simulation` : `Create ${m} live simulations`}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function MakeSimulationDialog({
  simulations,
  open,
  onOpenChange,
  onMade,
}: {
  simulations: Runner[];
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onMade?: (ids: string[]) => void;
}) {
  const navigate = useNavigate();
  const [today, setToday] = useState(() => todayCalendarDay(new Date()));
  const [start, setStart] = useState<string | null>(null);
  const [end, setEnd] = useState<string | null>(null);
  const { send, busy, failures, setFailures } = useCreateBatch();
  useEffect(() => {
    if (!open) return;
    const day = todayCalendarDay(new Date());
    const month = lastPublishedMonth(day);
    setToday(day);
    setStart(month.start);
    setEnd(month.end);
    setFailures(0);
  }, [open, setFailures]);

  const n = simulations.length;
  const one = n === 1;
  const sources = simulations.reduce((acc, r) => acc + Object.keys(r.data ?? {}).length, 0);
  const problem = dayRangeProblem(start, end, today);

  const confirm = async () => {
    if (problem !== null || start === null || end === null) return;
    const plan = planMakeSimulation(simulations, dayRangeToApi(start, end));
    const planned = plan.filter(isPlanned);
    const refused = plan.length - planned.length;
    const outcome = await send(planned);
    const failed = outcome.failed.length + refused;
    setFailures(failed);
    onMade?.(outcome.succeeded);
    const made = outcome.succeeded.length;
    if (made > 0) {
      toast.success(made === 1 ? `Created ${made} simulation` : `Created ${made} simulations`, {
        action: { label: 'Open Simulations', onClick: () => navigate('/simulations') },
      });
    }
    if (one && failed === 1) {
      const failure = outcome.failed[0]?.error;
      const skipped = plan.find((p) => 'skipped' in p);
      toast.error(`Could not make a simulation from "${simulations[0].name}"`, {
        description: failure !== undefined ? describeApiError(failure) : skipped && 'skipped' in skipped ? skipped.skipped : undefined,
      });
    }
    if (failed === 0) onOpenChange(false);
  };

  const remark = sources === 0 ? '— no data sources to apply it to yet' : sources === 1 ? '— applied to its data source' : `— applied to all ${sources} data sources`;
  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent className="max-w-[28rem]" hideClose={busy} onClick={(e) => e.stopPropagation()}>
        <DialogHeader>
          <DialogTitle>{one ? `Make a simulation from “${simulations[0].name}”` : `Make ${n} simulations`}</DialogTitle>
          <DialogDescription>
            {one
              ? 'A new simulation with the same settings, algorithms and pairs, replaying the range below instead of following the market. The live simulation is left as it is.'
              : 'A new simulation for each, with the same settings, algorithms and pairs, all replaying the range below instead of following the market. The live simulations are left as they are.'}
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-2">
          <p className="text-sm font-medium">
            Range <span className="font-normal text-muted-foreground">{remark}</span>
          </p>
          <div className="flex flex-wrap gap-2">
            <FilterDatePicker value={start} onChange={setStart} max={lastPublishedDay(today)} disabled={busy} aria-label="Start date" placeholder="Start date" />
            <FilterDatePicker value={end} onChange={setEnd} max={lastPublishedDay(today)} disabled={busy} aria-label="End date" placeholder="End date" />
          </div>
          {problem !== null ? (
            <p className="text-sm text-destructive">{dayRangeMessage(problem, today)}</p>
          ) : (
            start !== null &&
            end !== null && <p className="text-sm text-muted-foreground">{countNoun(daysInRange(start, end), 'day')}</p>
          )}
        </div>
        {!one && failures > 0 && <p className="text-sm text-destructive">{failureSentence(failures, 'simulation', 'created')}</p>}
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button disabled={busy || problem !== null || n === 0} onClick={() => void confirm()}>
            {busy && <Loader2 className="animate-spin" aria-hidden />}
            {one ? 'Create simulation' : `Create ${n} simulations`}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
