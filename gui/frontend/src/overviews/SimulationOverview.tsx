// The simulations and live overview pages: one view given a kind, its toolbar, and the card of
// each runner, kept current through the event socket while it is shown.
import { useMemo, type KeyboardEvent, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import { FolderPlus, RefreshCw } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/overlay';
import { useRunnersQuery } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { cn } from '@/lib/cn';
import { formatDate } from '@/lib/format';
import { useLiveTopic } from '@/live/components';
import { Toolbar } from '@/shell/DashboardLayout';
import {
  selectIsSelectionMode,
  selectIsSimulationSelected,
  selectSimulationFilters,
  selectSimulationSort,
  toggleSimulationSelection,
} from '@/store/simulationSlices';
import { useAppDispatch, useAppSelector } from '@/store/store';
import {
  LiveMakeSimulationButton,
  LiveRestartButton,
  SimulationCardMenu,
  SimulationDeleteButton,
  SimulationMoveToLiveButton,
  SimulationPauseButton,
  SimulationRunButton,
  SimulationSelectAllButton,
  SimulationSelectionButton,
  SimulationStopButton,
} from './bulk';
import {
  SimulationClearFiltersButton,
  SimulationFavoritesFilterButton,
  SimulationFilterDialog,
  SimulationSearch,
  SimulationSortDialog,
} from './filters';
import {
  OVERVIEW_WORDING,
  OverviewListing,
  SimulationFavoriteButton,
  SimulationProgressBar,
  SimulationRunStats,
  SimulationStatus,
  ToolbarStrip,
} from './parts';
import { filterSimulations, orderSimulations, type OverviewKind } from './rules';

const CARD_PAGE: Record<OverviewKind, string> = { simulation: '/simulations', live: '/live' };

export function SimulationCard({ simulation, kind }: { simulation: Runner; kind: OverviewKind }) {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const selecting = useAppSelector(selectIsSelectionMode);
  const selected = useAppSelector(selectIsSimulationSelected(simulation.id));
  useLiveTopic(simulation.id);
  const activate = () => {
    if (selecting) dispatch(toggleSimulationSelection(simulation.id));
    else navigate(`${CARD_PAGE[kind]}/${encodeURIComponent(simulation.id)}`);
  };
  const created = formatDate(simulation.created_at ?? null);
  return (
    <div
      role={selecting ? 'checkbox' : 'link'}
      aria-checked={selecting ? selected : undefined}
      aria-label={simulation.name}
      tabIndex={0}
      data-testid="simulation-card"
      onClick={activate}
      onKeyDown={(e: KeyboardEvent) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          activate();
        }
      }}
      className={cn(
        'flex h-[10.5rem] w-[19.5rem] cursor-pointer flex-col gap-2 overflow-hidden rounded-xl border bg-card p-4 text-card-foreground shadow-sm outline-none transition-colors hover:border-primary focus-visible:ring-2 focus-visible:ring-ring',
        selected && 'border-primary bg-accent/30 ring-2 ring-primary',
      )}
    >
      <div className="flex items-start justify-between gap-2">
        <div className="min-w-0">
          <p className="truncate font-semibold">{simulation.name}</p>
          <p className="text-xs text-muted-foreground">Created {created ?? 'N/A'}</p>
        </div>
        <div className="flex shrink-0 items-center gap-0.5">
          <SimulationFavoriteButton simulation={simulation} />
          {selecting ? (
            <Checkbox checked={selected} tabIndex={-1} aria-hidden className="pointer-events-none mx-1.5" />
          ) : (
            <SimulationCardMenu simulation={simulation} />
          )}
        </div>
      </div>
      <div className="flex flex-col gap-1.5 text-muted-foreground">
        <SimulationStatus status={simulation.status} />
        <SimulationRunStats simulation={simulation} />
        <SimulationProgressBar simulation={simulation} />
      </div>
    </div>
  );
}

export function SimulationOverview({ kind, card }: { kind: OverviewKind; card: (runner: Runner) => ReactNode }) {
  const list = useRunnersQuery(kind);
  const filters = useAppSelector(selectSimulationFilters);
  const sort = useAppSelector(selectSimulationSort);
  const runners = list.data;
  const shown = useMemo(() => orderSimulations(filterSimulations(runners ?? [], filters), sort), [runners, filters, sort]);
  return (
    <OverviewListing
      isLoading={list.isLoading}
      isError={list.isError}
      total={runners?.length ?? 0}
      visible={shown.length}
      wording={OVERVIEW_WORDING[kind]}
      onRetry={() => void list.refetch()}
    >
      {shown.map((r) => (
        <div key={r.id}>{card(r)}</div>
      ))}
    </OverviewListing>
  );
}

export function OverviewToolbar({
  kind,
  newHref,
  newLabel,
  children,
}: {
  kind: OverviewKind;
  newHref: string;
  newLabel: string;
  children: ReactNode;
}) {
  const list = useRunnersQuery(kind);
  const fetching = list.isFetching;
  const hasRunners = (list.data?.length ?? 0) > 0;
  return (
    <ToolbarStrip>
      <Button variant="ghost" size="sm" asChild>
        <Link to={newHref}>
          <FolderPlus aria-hidden />
          {newLabel}
        </Link>
      </Button>
      <Button variant="ghost" size="sm" disabled={fetching} onClick={() => void list.refetch()}>
        <RefreshCw className={fetching ? 'animate-spin' : undefined} aria-hidden />
        Refresh
      </Button>
      {hasRunners && children}
    </ToolbarStrip>
  );
}

export function SimulationsPage() {
  return (
    <>
      <Toolbar>
        <OverviewToolbar kind="simulation" newHref="/simulations/new" newLabel="New Simulation">
          <SimulationSelectionButton />
          <SimulationSelectAllButton />
          <SimulationRunButton />
          <SimulationStopButton />
          <SimulationPauseButton />
          <SimulationMoveToLiveButton />
          <SimulationDeleteButton />
          <SimulationFavoritesFilterButton />
          <SimulationFilterDialog />
          <SimulationClearFiltersButton />
          <SimulationSortDialog />
          <SimulationSearch />
        </OverviewToolbar>
      </Toolbar>
      <SimulationOverview kind="simulation" card={(r) => <SimulationCard simulation={r} kind="simulation" />} />
    </>
  );
}

export function LiveSimulationsPage() {
  return (
    <>
      <Toolbar>
        <OverviewToolbar kind="live" newHref="/live/new" newLabel="New Live Simulation">
          <SimulationSelectionButton />
          <SimulationSelectAllButton kind="live" />
          <LiveRestartButton />
          <LiveMakeSimulationButton />
          <SimulationStopButton kind="live" />
          <SimulationDeleteButton kind="live" />
          <SimulationFavoritesFilterButton />
          <SimulationFilterDialog />
          <SimulationClearFiltersButton />
          <SimulationSortDialog />
          <SimulationSearch />
        </OverviewToolbar>
      </Toolbar>
      <SimulationOverview kind="live" card={(r) => <SimulationCard simulation={r} kind="live" />} />
    </>
  );
}
