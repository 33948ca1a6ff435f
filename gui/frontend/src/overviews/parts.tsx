// The pieces of the overview pages that other pages place too: the toolbar row, the listing
// with its four states, and the card parts (status, run figures, progress, bookmark).
import { useEffect, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import {
  BarChart3,
  Bookmark,
  Check,
  CircleAlert,
  FolderPlus,
  FunnelX,
  Loader2,
  Minus,
  Pause,
  Square,
  TrendingDown,
  TrendingUp,
} from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Skeleton } from '@/components/ui/basic';
import { Tooltip } from '@/components/ui/tooltip';
import { describeApiError } from '@/api/errors';
import { useGetRunQuery, useGetRunsQuery, useUpdateSimulationMutation } from '@/api/endpoints';
import type { Runner, RunnerStatus } from '@/api/records';
import { cn } from '@/lib/cn';
import { formatCount, formatCounted, formatDuration, formatMagnitudePercent, formatPercent } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { selectSimulationProgress } from '@/store/simulationSlices';
import { useAppSelector } from '@/store/store';
import { runFigures, runnerUpdateTag, type OverviewKind } from './rules';

// ---- toolbar strip -----------------------------------------------------------------------

const DRAG_THRESHOLD_PX = 5;

function startsOnInput(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest('input, textarea')) return true;
  const editable = target.closest('[contenteditable]');
  return editable !== null && editable.getAttribute('contenteditable') !== 'false';
}

// One row of toolbar items that scrolls sideways; a mouse drag scrolls it too, and the click
// that ends such a drag does not reach the button under the pointer.
export function ToolbarStrip({ children, className }: { children: ReactNode; className?: string }) {
  const row = useRef<HTMLDivElement>(null);
  const drag = useRef<{ id: number; x: number; scroll: number; moving: boolean } | null>(null);
  const swallowClick = useRef(false);

  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.pointerType !== 'mouse' || e.button !== 0 || startsOnInput(e.target) || !row.current) return;
    drag.current = { id: e.pointerId, x: e.clientX, scroll: row.current.scrollLeft, moving: false };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId || !row.current) return;
    const moved = e.clientX - d.x;
    if (!d.moving && Math.abs(moved) < DRAG_THRESHOLD_PX) return;
    if (!d.moving) {
      d.moving = true;
      row.current.setPointerCapture?.(e.pointerId);
    }
    row.current.scrollLeft = d.scroll - moved;
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    swallowClick.current = d.moving;
    drag.current = null;
  };
  return (
    <div
      ref={row}
      data-slot="toolbar-strip"
      className={cn('flex min-w-0 flex-1 items-center gap-1 overflow-x-auto px-1 [scrollbar-width:none] [&>*]:shrink-0', className)}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => {
        drag.current = null;
      }}
      onClickCapture={(e) => {
        if (swallowClick.current) {
          swallowClick.current = false;
          e.preventDefault();
          e.stopPropagation();
        }
      }}
    >
      {children}
    </div>
  );
}

// ---- listing -----------------------------------------------------------------------------

export interface ListingWording {
  loading: string;
  errorTitle: string;
  errorDescription: string;
  emptyTitle: string;
  emptyDescription: string;
  narrowedTitle: string;
  narrowedDescription: string;
  emptyIcon?: ReactNode;
  narrowedIcon?: ReactNode;
}

export const OVERVIEW_WORDING: Record<OverviewKind, ListingWording> = {
  simulation: {
    loading: 'Loading Simulations...',
    errorTitle: 'Unable to load simulations!',
    errorDescription: 'An error occurred while fetching simulations. Please try again.',
    emptyTitle: 'No simulations yet',
    emptyDescription: 'Nothing has been simulated here yet. Create one to get started.',
    narrowedTitle: 'No matching simulations',
    narrowedDescription: 'Every simulation is hidden by the current filters. Clear or widen them to see the rest.',
  },
  live: {
    loading: 'Loading Live Simulations...',
    errorTitle: 'Unable to load live simulations!',
    errorDescription: 'An error occurred while fetching live simulations. Please try again.',
    emptyTitle: 'No live simulations yet',
    emptyDescription: 'Nothing is trading against the market here yet. Create one to get started.',
    narrowedTitle: 'No matching live simulations',
    narrowedDescription: 'Every live simulation is hidden by the current filters. Clear or widen them to see the rest.',
  },
};

export function OverviewListing({
  isLoading,
  isError,
  total,
  visible,
  wording,
  layout = 'flow',
  onRetry,
  children,
}: {
  isLoading: boolean;
  isError: boolean;
  total: number;
  visible: number;
  wording: ListingWording;
  layout?: string;
  onRetry?: () => void;
  children: ReactNode;
}) {
  if (isLoading) {
    return (
      <div role="status" className="mx-auto mt-16 flex w-fit items-center gap-2 rounded-lg border px-4 py-3 text-sm">
        <Loader2 className="size-4 animate-spin" aria-hidden />
        {wording.loading}
      </div>
    );
  }
  if (isError) {
    return (
      <div role="alert" className="mx-auto mt-16 flex w-fit max-w-md flex-col items-center gap-2 rounded-lg border border-destructive/50 px-4 py-3 text-center text-sm text-destructive">
        <CircleAlert className="size-5" aria-hidden />
        <p className="font-medium">{wording.errorTitle}</p>
        <p>{wording.errorDescription}</p>
        <Button variant="outline" size="sm" onClick={onRetry}>
          Retry
        </Button>
      </div>
    );
  }
  if (visible === 0) {
    const empty = total === 0;
    return (
      <div className="mx-auto mt-16 flex max-w-[28rem] flex-col items-center gap-2 rounded-xl border border-dashed p-6 text-center">
        <span className="text-muted-foreground [&_svg]:size-8">
          {empty ? (wording.emptyIcon ?? <FolderPlus aria-hidden />) : (wording.narrowedIcon ?? <FunnelX aria-hidden />)}
        </span>
        <p className="font-medium">{empty ? wording.emptyTitle : wording.narrowedTitle}</p>
        <p className="text-sm text-muted-foreground">{empty ? wording.emptyDescription : wording.narrowedDescription}</p>
      </div>
    );
  }
  if (layout !== 'flow') return <>{children}</>;
  return <div className="flex flex-wrap content-start items-start justify-start gap-4 p-2">{children}</div>;
}

// ---- status ------------------------------------------------------------------------------

const STATUS_LOOK: Record<RunnerStatus, { label: string; icon: ReactNode; tone: string }> = {
  ready: { label: 'Ready', icon: <Check aria-hidden />, tone: 'text-muted-foreground' },
  running: { label: 'Running', icon: <Loader2 className="animate-spin" aria-hidden />, tone: 'text-emerald-600' },
  paused: { label: 'Paused', icon: <Pause aria-hidden />, tone: 'text-amber-600' },
  stopped: { label: 'Stopped', icon: <Square aria-hidden />, tone: 'text-muted-foreground' },
  error: { label: 'Error', icon: <CircleAlert aria-hidden />, tone: 'text-destructive' },
};

export function SimulationStatus({ status, className }: { status: RunnerStatus; className?: string }) {
  const look = STATUS_LOOK[status] ?? { label: String(status), icon: null, tone: '' };
  return (
    <span data-slot="simulation-status" className={cn('flex items-center gap-1.5 text-sm font-medium [&_svg]:size-4', look.tone, className)}>
      {look.icon}
      {look.label}
    </span>
  );
}

// ---- run figures -------------------------------------------------------------------------

function Figure({ label, value }: { label: string; value: number }) {
  const icon =
    value > 0 ? (
      <TrendingUp className="text-emerald-600" aria-hidden />
    ) : value < 0 ? (
      <TrendingDown className="text-destructive" aria-hidden />
    ) : (
      <Minus aria-hidden />
    );
  return (
    <Tooltip content={label}>
      <span className="flex items-center gap-0.5 [&_svg]:size-3.5">
        {icon}
        <span className="sr-only">{label}: </span>
        {formatPercent(value)}
      </span>
    </Tooltip>
  );
}

export function SimulationRunStats({ simulation }: { simulation: Runner }) {
  const neverRan = simulation.last_run_at == null;
  const runs = useGetRunsQuery(simulation.id, { skip: neverRan });
  if (simulation.status === 'running') return null;
  const line = (content: ReactNode) => (
    <span className="flex items-center gap-2 text-sm [&>svg]:size-4">
      <BarChart3 aria-hidden />
      {content}
    </span>
  );
  if (neverRan) return line('Never executed');
  if (!runs.data) return line(<Skeleton className="h-3 w-28" />);
  if (runs.data.length === 0) return line('Never executed');
  const figures = runFigures(runs.data);
  return line(
    <>
      <span>{formatCounted(figures.count, 'run')}</span>
      {figures.single !== null && <Figure label="Return" value={figures.single} />}
      {figures.best !== null && <Figure label="Best run" value={figures.best} />}
      {figures.worst !== null && <Figure label="Worst run" value={figures.worst} />}
    </>,
  );
}

// ---- progress ----------------------------------------------------------------------------

function Elapsed({ startMs }: { startMs: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startMs === null) return;
    let timer: ReturnType<typeof setTimeout>;
    const tick = () => {
      const current = Date.now();
      setNow(current);
      const elapsed = Math.max(0, current - startMs);
      timer = setTimeout(tick, 1000 - (elapsed % 1000));
    };
    const elapsed = Math.max(0, Date.now() - startMs);
    timer = setTimeout(tick, 1000 - (elapsed % 1000));
    return () => clearTimeout(timer);
  }, [startMs]);
  return <span className="tabular-nums">{startMs === null ? '--:--' : formatDuration(now - startMs)}</span>;
}

function Bar({ percent }: { percent: number }) {
  return (
    <span className="h-1.5 flex-1 overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
      <span className="block h-full bg-primary" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
    </span>
  );
}

function PausedProgress({ simulation }: { simulation: Runner }) {
  const run = useGetRunQuery(
    { runnerId: simulation.id, runId: simulation.paused_run ?? '' },
    { skip: simulation.paused_run === null },
  );
  if (simulation.paused_run === null || !run.data) return null;
  const completed = Number(run.data.steps_completed ?? 0);
  const total = run.data.steps_total as number | null | undefined;
  if (total == null) return <span className="text-sm">{formatCount(completed)} steps</span>;
  const percent = total === 0 ? 0 : Math.min(100, Math.max(0, (completed / total) * 100));
  return (
    <span className="flex items-center gap-2 text-sm">
      <Bar percent={percent} />
      <span className="tabular-nums">
        {formatCount(completed)} / {formatCount(total)}
      </span>
    </span>
  );
}

export function SimulationProgressBar({ simulation }: { simulation: Runner }) {
  const progress = useAppSelector((s) => selectSimulationProgress(s, simulation.id));
  if (simulation.status === 'paused') return <PausedProgress simulation={simulation} />;
  if (simulation.status !== 'running') return null;
  const value = progress?.value ?? 0;
  const start = simulation.last_run_at ?? progress?.observedStartAt ?? null;
  const startMs = start === null ? null : Date.parse(start);
  return (
    <span className="flex items-center gap-2 text-sm">
      <Bar percent={value} />
      <span className="tabular-nums">{formatMagnitudePercent(value, 1, 1)}</span>
      <Elapsed startMs={startMs === null || Number.isNaN(startMs) ? null : startMs} />
    </span>
  );
}

// ---- bookmark ----------------------------------------------------------------------------

export function SimulationFavoriteButton({ simulation }: { simulation: Runner }) {
  const [update, { isLoading }] = useUpdateSimulationMutation();
  const on = simulation.is_favorite;
  const label = on ? 'Remove bookmark' : 'Bookmark';
  const toggle = async () => {
    const result = await update({ id: simulation.id, type: runnerUpdateTag(simulation.type), is_favorite: !on });
    if ('error' in result) {
      toast.error(on ? 'Could not remove this bookmark.' : 'Could not bookmark this simulation.', {
        description: describeApiError(result.error),
      });
    }
  };
  return (
    <Tooltip content={label}>
      <Button
        variant="ghost"
        size="icon"
        className="size-7"
        aria-label={label}
        aria-pressed={on}
        disabled={isLoading}
        onClick={(e) => {
          e.stopPropagation();
          void toggle();
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        {isLoading ? (
          <Loader2 className="animate-spin" aria-hidden />
        ) : (
          <Bookmark className={on ? 'fill-current text-primary' : 'opacity-40'} aria-hidden />
        )}
      </Button>
    </Tooltip>
  );
}
