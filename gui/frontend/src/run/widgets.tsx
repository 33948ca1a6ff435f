// The small widgets of a run that the run page and the simulation page share: its outcome, its
// margin standing, the label and tag editors, the restore and delete dialogs, and a copyable id.
import { useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Ban, Check, CircleAlert, CircleCheck, Copy, Pencil, RotateCcw, Trash2, X } from 'lucide-react';
import { useDeleteRunMutation, useRestoreRunMutation, useUpdateRunMutation } from '@/api/endpoints';
import type { RunSummary } from '@/api/records';
import { apiErrorResult, apiErrorStatus, describeApiError } from '@/api/errors';
import { Input, Spinner } from '@/components/ui/basic';
import { Button } from '@/components/ui/button';
import { Badge, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { cn } from '@/lib/cn';
import { formatCount, formatCountOf, formatDateTime, formatLevel } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { selectAnimationsEnabled } from '@/store/settingsSlice';
import { selectMarginAccounts, selectMarginStanding, type MarginStanding } from '@/store/simulationSlices';
import { useAppSelector } from '@/store/store';
import type { RunResults } from '@/api/records';
import { summariseMargin } from './summary';

// ---- outcome -------------------------------------------------------------------------------

export function RunOutcome({ outcome }: { outcome: { type?: string } | null | undefined }) {
  const type = outcome?.type ?? '';
  const look: Record<string, { label: string; icon: ReactNode; tone: string }> = {
    completed: { label: 'Completed', icon: <CircleCheck aria-hidden />, tone: 'text-[var(--success)]' },
    cancelled: { label: 'Cancelled', icon: <Ban aria-hidden />, tone: 'text-muted-foreground' },
    failed: { label: 'Failed', icon: <CircleAlert aria-hidden />, tone: 'text-destructive' },
  };
  const known = look[type];
  if (!known) return <span className="text-sm text-muted-foreground">{type}</span>;
  return (
    <span data-slot="run-outcome" className={cn('inline-flex items-center gap-1 text-sm font-medium [&_svg]:size-4', known.tone)}>
      {known.icon}
      {known.label}
    </span>
  );
}

// The text of the error that ended a failed run; null for any other outcome.
export function failureMessage(outcome: { type?: string; message?: unknown } | null | undefined): string | null {
  if (outcome?.type !== 'failed') return null;
  return typeof outcome.message === 'string' && outcome.message.trim() !== '' ? outcome.message.trim() : 'The engine gave no reason.';
}

// Why a failed run ended, as the engine said it: a block on the run page and in the selected
// run's card, one clamped line (the whole text on hover) in the runs table.
export function RunFailure({ outcome, compact = false }: { outcome: { type?: string; message?: unknown } | null | undefined; compact?: boolean }) {
  const message = failureMessage(outcome);
  if (message === null) return null;
  if (compact)
    return (
      <p className="line-clamp-2 text-xs text-destructive [overflow-wrap:anywhere]" title={message} data-slot="run-failure">
        {message}
      </p>
    );
  return (
    <div className="flex items-start gap-2 rounded-md border border-destructive/40 bg-destructive/5 p-2 text-sm" data-slot="run-failure">
      <CircleAlert className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
      <p className="min-w-0 break-words">
        <span className="font-medium">The run failed: </span>
        <span>{message}</span>
      </p>
    </div>
  );
}

// A run that ended before its first step recorded no journals and no timelines: its panels say
// so instead of asking the history routes, which answer such a run with "not found".
export function recordedNothing(run: Pick<RunSummary, 'steps_completed' | 'outcome'>): boolean {
  return run.outcome?.type !== 'paused' && (run.steps_completed ?? 0) === 0;
}

// What each panel says of such a run.
export const NOTHING_RECORDED = {
  netWorth: 'The run ended before it recorded any net worth.',
  market: 'The run ended before it read any market data.',
  orders: 'The run ended before it recorded any orders.',
} as const;

// A history route's refusal of a run that wrote none of what was asked (its timeline or its
// order journal): the same as a run that recorded nothing.
export function isNothingRecorded(failure: unknown): boolean {
  if (apiErrorStatus(failure) !== 404) return false;
  const details = apiErrorResult(failure)?.details;
  const error = typeof details === 'object' && details !== null ? (details as { error?: unknown }).error : undefined;
  return typeof error === 'string' && /has no recorded (timeline|order journal)/.test(error);
}

// ---- margin badges -------------------------------------------------------------------------

const STANDING_LOOK: Record<Exclude<MarginStanding, null>, { label: string; tone: string }> = {
  margin_call: { label: 'Margin call', tone: 'bg-amber-500/15 text-[var(--warning)]' },
  liquidated: { label: 'Liquidated', tone: 'bg-destructive/15 text-destructive' },
  bankrupt: { label: 'Bankrupt', tone: 'bg-destructive/15 text-destructive' },
};

function StandingBadge({ standing, hint }: { standing: Exclude<MarginStanding, null>; hint: string | null }) {
  const look = STANDING_LOOK[standing];
  const badge = (
    <Badge className={look.tone} tabIndex={hint ? 0 : undefined} data-standing={standing}>
      {look.label}
    </Badge>
  );
  return hint ? <Tooltip content={hint}>{badge}</Tooltip> : badge;
}

// The standing a finished run ended in, with its hint; null when no account was liquidated.
export function runMarginStanding(results: RunResults | null | undefined): { standing: 'bankrupt' | 'liquidated'; hint: string } | null {
  const margin = summariseMargin(results);
  if (!margin) return null;
  if (margin.bankruptcies > 0) {
    const hint =
      margin.accounts > 1
        ? `${formatCountOf(margin.bankruptcies, margin.accounts)} accounts ended bankrupt.`
        : 'The liquidation did not cover the loans; the shortfall was written off.';
    return { standing: 'bankrupt', hint };
  }
  if (margin.liquidations > 0) {
    const n = margin.liquidations;
    return { standing: 'liquidated', hint: n === 1 ? 'The account was liquidated once during the run.' : `The account was liquidated ${formatCount(n)} times during the run.` };
  }
  return null;
}

export function RunMarginBadge({ run }: { run: Pick<RunSummary, 'results'> | null | undefined }) {
  const found = runMarginStanding(run?.results);
  return found ? <StandingBadge standing={found.standing} hint={found.hint} /> : null;
}

export function LiveMarginBadge({ simulationId }: { simulationId: string }) {
  const standing = useAppSelector((s) => selectMarginStanding(s, simulationId));
  const accounts = useAppSelector((s) => selectMarginAccounts(s, simulationId));
  if (standing === null) return null;
  const troubled = Object.values(accounts).filter((a) => a.standing !== null);
  let hint: string | null = null;
  if (troubled.length > 1) hint = `${formatCount(troubled.length)} accounts of this run are in trouble; the worst is ${STANDING_LOOK[standing].label.toLowerCase()}.`;
  else {
    const levels = troubled.map((a) => a.marginLevel).filter((l): l is number => typeof l === 'number' && Number.isFinite(l));
    if (levels.length === 1) hint = `Margin level ${formatLevel(levels[0])}.`;
  }
  return <StandingBadge standing={standing} hint={hint} />;
}

// ---- label and tags ------------------------------------------------------------------------

export function runName(run: Pick<RunSummary, 'label' | 'started_at'>): string {
  if (run.label) return run.label;
  return `the run started ${formatDateTime(run.started_at ?? null) ?? '—'}`;
}

// The tags to store: trimmed, without empties and duplicates, in order.
export function cleanTags(tags: readonly string[]): string[] {
  const out: string[] = [];
  for (const tag of tags) {
    const t = tag.trim();
    if (t !== '' && !out.includes(t)) out.push(t);
  }
  return out;
}

export function sameTags(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((t, i) => t === b[i]);
}

export function EditableRunLabel({ runnerId, run }: { runnerId: string; run: RunSummary }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const [update, { isLoading }] = useUpdateRunMutation();
  const done = useRef(false);
  const stored = run.label ?? null;

  const begin = () => {
    done.current = false;
    setText(stored ?? '');
    setEditing(true);
  };
  const save = async () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const label = text.trim() === '' ? null : text.trim();
    if (label === stored) return;
    try {
      await update({ runnerId, runId: run.id, change: { label } }).unwrap();
      toast.success(label === null ? 'Label cleared.' : 'Label updated.');
    } catch (error) {
      toast.error('The label could not be saved.', { description: describeApiError(error) });
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') void save();
    else if (e.key === 'Escape') {
      done.current = true;
      setEditing(false);
    }
  };

  if (editing) {
    return (
      <span className="flex items-center gap-1">
        <Input
          aria-label="Run label"
          autoFocus
          maxLength={120}
          placeholder="e.g. Baseline, 1m interval"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          onBlur={() => void save()}
          className="h-8 max-w-xs"
        />
        <Button size="icon" variant="ghost" aria-label="Save label" onMouseDown={(e) => e.preventDefault()} onClick={() => void save()}>
          <Check aria-hidden />
        </Button>
      </span>
    );
  }
  return (
    <span className="group flex items-center gap-1">
      {stored ? <span className="font-semibold">{stored}</span> : <span className="italic text-muted-foreground">Unlabelled</span>}
      {isLoading ? (
        <Spinner />
      ) : (
        <Button size="icon" variant="ghost" aria-label="Edit run label" className="size-7 opacity-0 focus:opacity-100 group-hover:opacity-100" onClick={begin}>
          <Pencil aria-hidden />
        </Button>
      )}
    </span>
  );
}

export function EditableRunTags({ runnerId, run }: { runnerId: string; run: RunSummary }) {
  const stored = run.tags ?? [];
  const [editing, setEditing] = useState(false);
  const [tags, setTags] = useState<string[]>([]);
  const [input, setInput] = useState('');
  const [update, { isLoading }] = useUpdateRunMutation();
  const done = useRef(false);

  const begin = () => {
    done.current = false;
    setTags(stored);
    setInput('');
    setEditing(true);
  };
  const save = async (list: string[], pending: string) => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const next = cleanTags([...list, pending]);
    if (sameTags(next, stored)) return;
    try {
      await update({ runnerId, runId: run.id, change: { tags: next } }).unwrap();
      toast.success(next.length === 0 ? 'Tags cleared.' : 'Tags updated.');
    } catch (error) {
      toast.error('The tags could not be saved.', { description: describeApiError(error) });
    }
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' || e.key === ',') {
      e.preventDefault();
      const t = input.trim();
      if (input === '') void save(tags, '');
      else if (t !== '') {
        if (!tags.includes(t)) setTags([...tags, t]);
        setInput('');
      }
    } else if (e.key === 'Backspace' && input === '') {
      setTags(tags.slice(0, -1));
    } else if (e.key === 'Escape') {
      done.current = true;
      setEditing(false);
    }
  };

  if (editing) {
    return (
      <div
        className="flex flex-wrap items-center gap-1"
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) void save(tags, input);
        }}
      >
        {tags.map((tag) => (
          <Badge key={tag} className="gap-1">
            {tag}
            <button type="button" aria-label={`Remove ${tag}`} onClick={() => setTags(tags.filter((t) => t !== tag))}>
              <X className="size-3" aria-hidden />
            </button>
          </Badge>
        ))}
        <Input
          aria-label="Add a tag"
          autoFocus
          maxLength={60}
          placeholder={tags.length === 0 ? 'e.g. baseline' : 'Add a tag'}
          value={input}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={onKey}
          className="h-7 w-32"
        />
        <Button size="icon" variant="ghost" aria-label="Save tags" className="size-7" onClick={() => void save(tags, input)}>
          <Check aria-hidden />
        </Button>
      </div>
    );
  }
  return (
    <span className="group flex items-center gap-1">
      <button type="button" aria-label="Edit tags" className="flex flex-wrap items-center gap-1" onClick={begin}>
        {stored.length === 0 ? (
          <span className="text-sm italic text-muted-foreground">None</span>
        ) : (
          stored.map((tag) => <Badge key={tag}>{tag}</Badge>)
        )}
      </button>
      {isLoading ? (
        <Spinner />
      ) : (
        <Button size="icon" variant="ghost" aria-label="Edit tags" className="size-7 opacity-0 focus:opacity-100 group-hover:opacity-100" onClick={begin}>
          <Pencil aria-hidden />
        </Button>
      )}
    </span>
  );
}

// ---- restore and delete --------------------------------------------------------------------

function ConfirmDialog(props: {
  open: boolean;
  setOpen: (open: boolean) => void;
  busy: boolean;
  title: string;
  text: string;
  confirm: string;
  onConfirm: () => void;
}) {
  const { open, setOpen, busy } = props;
  return (
    <Dialog open={open} onOpenChange={(next) => !busy && setOpen(next)}>
      <DialogContent hideClose={busy}>
        <DialogHeader>
          <DialogTitle>{props.title}</DialogTitle>
          <DialogDescription>{props.text}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={busy} onClick={props.onConfirm}>
            {busy && <Spinner />}
            {props.confirm}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function RestoreRunDialog({ runnerId, run, restorable }: { runnerId: string; run: RunSummary | null; restorable: boolean }) {
  const [open, setOpen] = useState(false);
  const [restore, { isLoading }] = useRestoreRunMutation();
  const enabled = !!run && restorable;
  const trigger = (
    <span tabIndex={enabled ? undefined : 0}>
      <Button size="icon" variant="ghost" aria-label="Restore run" disabled={!enabled} onClick={() => setOpen(true)}>
        <RotateCcw aria-hidden />
      </Button>
    </span>
  );
  return (
    <>
      {run && !restorable ? (
        <Tooltip content="The simulation is running or paused; its setup can be restored once the run ends.">{trigger}</Tooltip>
      ) : (
        trigger
      )}
      {run && (
        <ConfirmDialog
          open={open}
          setOpen={setOpen}
          busy={isLoading}
          title="Restore this run's configuration?"
          text={`This replaces the simulation's current data sources, algorithms and settings with whatever they were for ${runName(run)}. The current configuration is not saved anywhere first, and this cannot be undone.`}
          confirm="Restore run"
          onConfirm={async () => {
            try {
              await restore({ runnerId, runId: run.id }).unwrap();
              toast.success('Simulation configuration restored.');
              setOpen(false);
            } catch (error) {
              toast.error('The run could not be restored.', { description: describeApiError(error) });
            }
          }}
        />
      )}
    </>
  );
}

export function DeleteRunDialog({ runnerId, run, onDeleted }: { runnerId: string; run: RunSummary | null; onDeleted?: () => void }) {
  const [open, setOpen] = useState(false);
  const [remove, { isLoading }] = useDeleteRunMutation();
  return (
    <>
      <Button size="icon" variant="ghost" aria-label="Delete run" className="text-destructive" disabled={!run} onClick={() => setOpen(true)}>
        <Trash2 aria-hidden />
      </Button>
      {run && (
        <ConfirmDialog
          open={open}
          setOpen={setOpen}
          busy={isLoading}
          title="Delete this run?"
          text={`Everything recorded for ${runName(run)} goes with it — its outcome, its per-algorithm results and its whole net worth history. This cannot be undone, and the run cannot be re-created without running the simulation again.`}
          confirm="Delete run"
          onConfirm={async () => {
            try {
              await remove({ runnerId, runId: run.id }).unwrap();
              toast.success('Run deleted.');
              setOpen(false);
              onDeleted?.();
            } catch (error) {
              toast.error('The run could not be deleted.', { description: describeApiError(error) });
            }
          }}
        />
      )}
    </>
  );
}

// ---- copyable id ---------------------------------------------------------------------------

// The slide of an id that overflows by `d` pixels: there and back in 2 × max(900, 18 × d) ms.
export function slideDuration(overflow: number): number {
  return 2 * Math.max(900, 18 * overflow);
}

export function CopyableId({ value, label }: { value: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const animations = useAppSelector(selectAnimationsEnabled);
  const box = useRef<HTMLSpanElement>(null);
  const text = useRef<HTMLSpanElement>(null);
  const sliding = useRef(false);

  const slide = () => {
    const outer = box.current;
    const inner = text.current;
    if (!animations || !outer || !inner || sliding.current || typeof inner.animate !== 'function') return;
    const d = inner.scrollWidth - outer.clientWidth;
    if (!(d > 0)) return;
    sliding.current = true;
    const animation = inner.animate(
      [
        { transform: 'translateX(0)', offset: 0 },
        { transform: `translateX(-${d}px)`, offset: 0.41 },
        { transform: `translateX(-${d}px)`, offset: 0.59 },
        { transform: 'translateX(0)', offset: 1 },
      ],
      { duration: slideDuration(d), easing: 'ease-in-out' },
    );
    animation.onfinish = () => (sliding.current = false);
    animation.oncancel = () => (sliding.current = false);
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    } catch (error) {
      toast.error(`The ${label} could not be copied.`, { description: error instanceof Error ? error.message : String(error) });
    }
  };
  return (
    <span className="inline-flex min-w-0 items-center gap-1" onMouseEnter={slide} onFocus={slide}>
      <Tooltip content={value}>
        <span
          ref={box}
          tabIndex={0}
          className="min-w-0 overflow-hidden whitespace-nowrap font-mono text-xs [mask-image:linear-gradient(to_right,black_calc(100%-1.5rem),transparent)]"
        >
          <span ref={text} className="inline-block">
            {value}
          </span>
        </span>
      </Tooltip>
      <Button size="icon" variant="ghost" className="size-6" aria-label={copied ? `${label} copied` : `Copy ${label}`} onClick={() => void copy()}>
        {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
      </Button>
    </span>
  );
}
