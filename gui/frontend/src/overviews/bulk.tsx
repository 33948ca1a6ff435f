// Selection mode, the bulk buttons of the two overview toolbars, their confirmations, and the
// menu on each card. Nothing here changes a runner on screen: the re-read lists and the event
// socket show what the engine did.
import { useMemo, useState } from 'react';
import {
  CheckCheck,
  Copy,
  EllipsisVertical,
  History,
  ListChecks,
  Loader2,
  Pause,
  Play,
  RadioTower,
  RotateCcw,
  Square,
  Trash2,
} from 'lucide-react';
import { Button } from '@/components/ui/button';
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '@/components/ui/overlay';
import { describeApiError } from '@/api/errors';
import { useCreateSimulationMutation, useDeleteSimulationMutation, useOperateSimulationMutation, useRunnersQuery } from '@/api/endpoints';
import type { Operation, Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import {
  deselectSimulations,
  selectIsSelectionMode,
  selectSelectedSimulationIds,
  selectSimulationFilters,
  selectSimulations,
  toggleSelectionMode,
} from '@/store/simulationSlices';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { failureSentence, sendBatch, type BatchOutcome } from './batch';
import { MakeSimulationDialog, MoveToLiveDialog } from './conversions';
import {
  duplicateRequest,
  filterSimulations,
  isDeletable,
  isLiveSimulation,
  isPausable,
  isResumable,
  isRunnable,
  isStoppable,
  type OverviewKind,
} from './rules';

const EMPTY: Runner[] = [];

// The picked runners of a kind's list, in list order.
function usePicked(kind: OverviewKind): { picked: Runner[]; active: boolean } {
  const list = useRunnersQuery(kind).data ?? EMPTY;
  const ids = useAppSelector(selectSelectedSimulationIds);
  const active = useAppSelector(selectIsSelectionMode);
  const picked = useMemo(() => list.filter((r) => ids.includes(r.id)), [list, ids]);
  return { picked, active };
}

// Sends one operation to every target; the ones the engine took leave the selection.
function useOperationBatch() {
  const dispatch = useAppDispatch();
  const [operate] = useOperateSimulationMutation();
  const [busy, setBusy] = useState(false);
  const run = async (targets: Runner[], operation: Operation): Promise<BatchOutcome> => {
    setBusy(true);
    try {
      const outcome = await sendBatch(targets, (r) => r.id, (r) => operate({ id: r.id, operation }));
      if (outcome.succeeded.length > 0) dispatch(deselectSimulations(outcome.succeeded));
      return outcome;
    } finally {
      setBusy(false);
    }
  };
  return { run, busy };
}

function reportFailures(outcome: BatchOutcome, noun: string, verb: string) {
  const n = outcome.failed.length;
  if (n === 0) return;
  toast.error(failureSentence(n, noun, verb), n === 1 ? { description: describeApiError(outcome.failed[0].error) } : undefined);
}

export function SimulationSelectionButton() {
  const dispatch = useAppDispatch();
  const active = useAppSelector(selectIsSelectionMode);
  const count = useAppSelector(selectSelectedSimulationIds).length;
  return (
    <Button variant="ghost" size="sm" aria-pressed={active} className={active ? 'bg-accent' : undefined} onClick={() => dispatch(toggleSelectionMode())}>
      <CheckCheck aria-hidden />
      Selection{count > 0 ? ` (${count})` : ''}
    </Button>
  );
}

export function SimulationSelectAllButton({ kind = 'simulation' }: { kind?: OverviewKind }) {
  const dispatch = useAppDispatch();
  const active = useAppSelector(selectIsSelectionMode);
  const filters = useAppSelector(selectSimulationFilters);
  const list = useRunnersQuery(kind).data ?? EMPTY;
  const shown = useMemo(() => filterSimulations(list, filters), [list, filters]);
  return (
    <Button variant="ghost" size="sm" disabled={!active || shown.length === 0} onClick={() => dispatch(selectSimulations(shown.map((r) => r.id)))}>
      <ListChecks aria-hidden />
      Select All
    </Button>
  );
}

function OperationButton({
  kind,
  rule,
  operation,
  label,
  icon,
  noun,
  verb,
}: {
  kind: OverviewKind;
  rule: (r: Runner) => boolean;
  operation: Operation;
  label: string;
  icon: React.ReactNode;
  noun: string;
  verb: string;
}) {
  const { picked, active } = usePicked(kind);
  const targets = picked.filter(rule);
  const { run, busy } = useOperationBatch();
  return (
    <Button
      variant="ghost"
      size="sm"
      disabled={!active || targets.length === 0 || busy}
      onClick={async () => reportFailures(await run(targets, operation), noun, verb)}
    >
      {busy ? <Loader2 className="animate-spin" aria-hidden /> : icon}
      {label}
    </Button>
  );
}

export function SimulationRunButton() {
  return <OperationButton kind="simulation" rule={isRunnable} operation="start" label="Run" icon={<Play aria-hidden />} noun="simulation" verb="started" />;
}

export function LiveRestartButton() {
  return (
    <OperationButton kind="live" rule={isRunnable} operation="start" label="Restart" icon={<RotateCcw aria-hidden />} noun="live simulation" verb="restarted" />
  );
}

export function SimulationPauseButton() {
  const { picked, active } = usePicked('simulation');
  const resumeMode = picked.length > 0 && picked.every(isResumable);
  const targets = picked.filter(resumeMode ? isResumable : isPausable);
  const { run, busy } = useOperationBatch();
  return (
    <Button
      variant="ghost"
      size="sm"
      disabled={!active || targets.length === 0 || busy}
      onClick={async () => reportFailures(await run(targets, resumeMode ? 'resume' : 'pause'), 'simulation', resumeMode ? 'resumed' : 'paused')}
    >
      {busy ? <Loader2 className="animate-spin" aria-hidden /> : resumeMode ? <Play aria-hidden /> : <Pause aria-hidden />}
      {resumeMode ? 'Resume' : 'Pause'}
    </Button>
  );
}

const DISCARD_TEXTS = {
  stop: {
    one: 'Stop the paused simulation?',
    many: (n: number) => `Stop ${n} paused simulations?`,
    lead: (n: number) => (n === 1 ? 'The paused run ends' : 'The paused runs end'),
    rest: ' where they stand and cannot be resumed.',
    confirm: 'Stop',
  },
  reset: {
    one: 'Reset the paused simulation?',
    many: (n: number) => `Reset ${n} paused simulations?`,
    lead: (n: number) => (n === 1 ? 'The paused run is' : 'The paused runs are'),
    rest: ' discarded and the simulation returns to ready.',
    confirm: 'Reset',
  },
} as const;
const LOST =
  ' A paused run has not finished, so nothing of it has been recorded in the run history — everything it did is lost.';

export function DiscardPausedRunDialog({
  operation,
  count,
  open,
  onOpenChange,
  isBusy = false,
  onConfirm,
}: {
  operation: 'stop' | 'reset';
  count: number;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  isBusy?: boolean;
  onConfirm: () => void;
}) {
  const t = DISCARD_TEXTS[operation];
  return (
    <Dialog open={open} onOpenChange={(next) => !isBusy && onOpenChange(next)}>
      <DialogContent className="max-w-[28rem]" hideClose={isBusy}>
        <DialogHeader>
          <DialogTitle>{count === 1 ? t.one : t.many(count)}</DialogTitle>
          <DialogDescription>
            {t.lead(count)}
            {t.rest}
            {LOST}
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" disabled={isBusy} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={isBusy} onClick={onConfirm}>
            {isBusy && <Loader2 className="animate-spin" aria-hidden />}
            {t.confirm}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function SimulationStopButton({ kind = 'simulation' }: { kind?: OverviewKind }) {
  const { picked, active } = usePicked(kind);
  const targets = picked.filter(isStoppable);
  const paused = targets.filter((r) => r.status === 'paused').length;
  const { run, busy } = useOperationBatch();
  const [confirming, setConfirming] = useState(false);
  const noun = kind === 'live' ? 'live simulation' : 'simulation';
  const stopAll = async () => {
    const outcome = await run(targets, 'stop');
    reportFailures(outcome, noun, 'stopped');
    if (outcome.failed.length === 0) setConfirming(false);
  };
  return (
    <>
      <Button
        variant="ghost"
        size="sm"
        disabled={!active || targets.length === 0 || busy}
        onClick={() => (paused > 0 ? setConfirming(true) : void stopAll())}
      >
        {busy && !confirming ? <Loader2 className="animate-spin" aria-hidden /> : <Square aria-hidden />}
        Stop
      </Button>
      <DiscardPausedRunDialog operation="stop" count={paused} open={confirming} onOpenChange={setConfirming} isBusy={busy} onConfirm={() => void stopAll()} />
    </>
  );
}

export function SimulationDeleteButton({ kind = 'simulation' }: { kind?: OverviewKind }) {
  const dispatch = useAppDispatch();
  const { picked, active } = usePicked(kind);
  const targets = picked.filter(isDeletable);
  const kept = picked.length - targets.length;
  const [remove] = useDeleteSimulationMutation();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failures, setFailures] = useState(0);
  const confirm = async () => {
    setBusy(true);
    setFailures(0);
    try {
      const outcome = await sendBatch(targets, (r) => r.id, (r) => remove(r.id));
      if (outcome.succeeded.length > 0) dispatch(deselectSimulations(outcome.succeeded));
      setFailures(outcome.failed.length);
      if (outcome.failed.length === 0) setOpen(false);
    } finally {
      setBusy(false);
    }
  };
  const n = targets.length;
  return (
    <>
      <Button
        variant="ghost"
        size="sm"
        disabled={!active || n === 0 || busy}
        onClick={() => {
          setFailures(0);
          setOpen(true);
        }}
      >
        <Trash2 aria-hidden />
        Delete
      </Button>
      <Dialog open={open} onOpenChange={(next) => !busy && setOpen(next)}>
        <DialogContent className="max-w-[28rem]" hideClose={busy}>
          <DialogHeader>
            <DialogTitle>{n === 1 ? `Delete ${n} simulation?` : `Delete ${n} simulations?`}</DialogTitle>
            <DialogDescription>
              This cannot be undone.
              {kept === 1 && ` ${kept} running or paused simulation is selected and will be kept — stop it first.`}
              {kept > 1 && ` ${kept} running or paused simulations are selected and will be kept — stop them first.`}
            </DialogDescription>
          </DialogHeader>
          {failures > 0 && <p className="text-sm text-destructive">{failureSentence(failures, 'simulation', 'deleted')}</p>}
          <DialogFooter>
            <Button variant="outline" disabled={busy} onClick={() => setOpen(false)}>
              Cancel
            </Button>
            <Button variant="destructive" disabled={busy || n === 0} onClick={() => void confirm()}>
              {busy && <Loader2 className="animate-spin" aria-hidden />}
              Delete
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}

function ConversionButton({ kind }: { kind: OverviewKind }) {
  const dispatch = useAppDispatch();
  const { picked, active } = usePicked(kind);
  const [open, setOpen] = useState(false);
  const done = (ids: string[]) => dispatch(deselectSimulations(ids));
  return (
    <>
      <Button variant="ghost" size="sm" disabled={!active || picked.length === 0} onClick={() => setOpen(true)}>
        {kind === 'simulation' ? <RadioTower aria-hidden /> : <History aria-hidden />}
        {kind === 'simulation' ? 'Move to Live' : 'Make Simulation'}
      </Button>
      {kind === 'simulation' ? (
        <MoveToLiveDialog simulations={picked} open={open} onOpenChange={setOpen} onMoved={done} />
      ) : (
        <MakeSimulationDialog simulations={picked} open={open} onOpenChange={setOpen} onMade={done} />
      )}
    </>
  );
}

export const SimulationMoveToLiveButton = () => <ConversionButton kind="simulation" />;
export const LiveMakeSimulationButton = () => <ConversionButton kind="live" />;

// ---- card menu ---------------------------------------------------------------------------

export function SimulationCardMenu({ simulation }: { simulation: Runner }) {
  const [create, creating] = useCreateSimulationMutation();
  const [remove, removing] = useDeleteSimulationMutation();
  const [dialog, setDialog] = useState<null | 'delete' | 'convert'>(null);
  const deletable = isDeletable(simulation);
  const live = isLiveSimulation(simulation);

  const duplicate = async () => {
    const request = duplicateRequest(simulation);
    const result = await create(request);
    if ('error' in result) {
      toast.error(`Could not duplicate "${simulation.name}"`, { description: describeApiError(result.error) });
    } else {
      toast.success(`Created "${request.name}"`);
    }
  };
  const confirmDelete = async () => {
    const result = await remove(simulation.id);
    if ('error' in result) {
      toast.error(`Could not delete "${simulation.name}"`, { description: describeApiError(result.error) });
    } else {
      setDialog(null);
    }
  };
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <span onClick={stop} onKeyDown={stop}>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button
            variant="ghost"
            size="icon"
            className="size-7"
            aria-label={`Actions for ${simulation.name}`}
            disabled={creating.isLoading || removing.isLoading}
          >
            {creating.isLoading ? <Loader2 className="animate-spin" aria-hidden /> : <EllipsisVertical aria-hidden />}
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end" onClick={stop}>
          <DropdownMenuItem onSelect={() => void duplicate()}>
            <Copy aria-hidden />
            Duplicate
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => setDialog('convert')}>
            {live ? <History aria-hidden /> : <RadioTower aria-hidden />}
            {live ? 'Make simulation from…' : 'Move to live…'}
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem destructive disabled={!deletable} onSelect={() => setDialog('delete')}>
            <Trash2 aria-hidden />
            {deletable ? 'Delete' : 'Delete (stop it first)'}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
      <Dialog open={dialog === 'delete'} onOpenChange={(next) => !removing.isLoading && setDialog(next ? 'delete' : null)}>
        <DialogContent className="max-w-[28rem]" hideClose={removing.isLoading}>
          <DialogHeader>
            <DialogTitle>Delete “{simulation.name}”?</DialogTitle>
            <DialogDescription>This cannot be undone.</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" disabled={removing.isLoading} onClick={() => setDialog(null)}>
              Cancel
            </Button>
            <Button variant="destructive" disabled={removing.isLoading} onClick={() => void confirmDelete()}>
              {removing.isLoading && <Loader2 className="animate-spin" aria-hidden />}
              Delete
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
      {live ? (
        <MakeSimulationDialog simulations={[simulation]} open={dialog === 'convert'} onOpenChange={(o) => setDialog(o ? 'convert' : null)} />
      ) : (
        <MoveToLiveDialog simulations={[simulation]} open={dialog === 'convert'} onOpenChange={(o) => setDialog(o ? 'convert' : null)} />
      )}
    </span>
  );
}
