// The toolbar controls that narrow and order the overview cards.
import { Bookmark, FunnelX, Search } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import { NativeSelect } from '@/components/ui/overlay';
import { FilterCheckboxGroup, FilterDatePicker, FilterPopover, SortPopover, type FilterOption } from '@/components/toolbarPopovers';
import { Tooltip } from '@/components/ui/tooltip';
import {
  ANY_DATE,
  clearSimulationFilters,
  selectFavoritesOnly,
  selectHasSimulationFilters,
  selectSimulationFilters,
  selectSimulationSort,
  setSimulationFilters,
  setSimulationNameFilter,
  setSimulationSort,
  SIMULATION_STATUSES,
  toggleSimulationFavoritesOnly,
  type DateFilter,
  type DateFilterMode,
  type ExecutionFilter,
  type SimulationFilterState,
  type SimulationSortField,
} from '@/store/simulationSlices';
import { useAppDispatch, useAppSelector } from '@/store/store';

export function SimulationSearch() {
  const dispatch = useAppDispatch();
  const name = useAppSelector(selectSimulationFilters).name;
  return (
    <span className="relative w-56">
      <Search className="pointer-events-none absolute left-2 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
      <Input
        type="search"
        className="h-8 pl-8"
        placeholder="Search by name"
        aria-label="Search simulations by name"
        value={name}
        onChange={(e) => dispatch(setSimulationNameFilter(e.target.value))}
      />
    </span>
  );
}

export function SimulationFavoritesFilterButton() {
  const dispatch = useAppDispatch();
  const on = useAppSelector(selectFavoritesOnly);
  return (
    <Tooltip content={on ? 'Show all simulations' : 'Show only bookmarked simulations'}>
      <Button variant="ghost" size="sm" aria-pressed={on} className={on ? 'bg-accent' : undefined} onClick={() => dispatch(toggleSimulationFavoritesOnly())}>
        <Bookmark className={on ? 'fill-current' : undefined} aria-hidden />
        Bookmarks
      </Button>
    </Tooltip>
  );
}

export function SimulationClearFiltersButton() {
  const dispatch = useAppDispatch();
  const active = useAppSelector(selectHasSimulationFilters);
  return (
    <Button variant="ghost" size="sm" disabled={!active} onClick={() => dispatch(clearSimulationFilters())}>
      <FunnelX aria-hidden />
      Clear Filters
    </Button>
  );
}

// ---- filter popover ----------------------------------------------------------------------

const DATE_MODES: FilterOption<DateFilterMode>[] = [
  { value: 'any', label: 'Any time' },
  { value: 'on', label: 'On' },
  { value: 'between', label: 'Between' },
  { value: 'before', label: 'Before' },
  { value: 'after', label: 'After' },
];
const EXECUTIONS: FilterOption<ExecutionFilter>[] = [
  { value: 'all', label: 'All' },
  { value: 'executed', label: 'Executed' },
  { value: 'not_executed', label: 'Not executed' },
];
const STATUS_OPTIONS = SIMULATION_STATUSES.map((s) => ({ value: s, label: s.charAt(0).toUpperCase() + s.slice(1) }));
const BOOKMARK_OPTIONS: FilterOption<'favorite' | 'not_favorite'>[] = [
  { value: 'favorite', label: 'Bookmarked' },
  { value: 'not_favorite', label: 'Not bookmarked' },
];

// A new mode keeps `from` unless it is "any", and `to` only for "between".
export function changeDateMode(condition: DateFilter, mode: DateFilterMode): DateFilter {
  return { mode, from: mode === 'any' ? null : condition.from, to: mode === 'between' ? condition.to : null };
}

function DateConditionControl({
  label,
  condition,
  onChange,
  disabled = false,
}: {
  label: string;
  condition: DateFilter;
  onChange: (next: DateFilter) => void;
  disabled?: boolean;
}) {
  const between = condition.mode === 'between';
  return (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium">{label}</span>
      <div className="flex flex-wrap items-center gap-2">
        <NativeSelect
          className="w-28"
          aria-label={`${label} condition`}
          disabled={disabled}
          value={condition.mode}
          onChange={(e) => onChange(changeDateMode(condition, e.target.value as DateFilterMode))}
        >
          {DATE_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </NativeSelect>
        {condition.mode !== 'any' && (
          <FilterDatePicker
            value={condition.from}
            onChange={(from) => onChange({ ...condition, from })}
            disabled={disabled}
            aria-label={between ? `${label} from` : `${label} date`}
            placeholder={between ? 'From' : 'Pick a date'}
          />
        )}
        {between && (
          <FilterDatePicker
            value={condition.to}
            onChange={(to) => onChange({ ...condition, to })}
            disabled={disabled}
            aria-label={`${label} to`}
            placeholder="To"
          />
        )}
      </div>
    </div>
  );
}

type PendingFilter = Omit<SimulationFilterState, 'name'>;

export function SimulationFilterDialog() {
  const dispatch = useAppDispatch();
  const current = useAppSelector(selectSimulationFilters);
  return (
    <FilterPopover<PendingFilter>
      title="Filter simulations"
      hint="Names are filtered from the toolbar search box."
      snapshot={() => {
        const { name: _name, ...rest } = current;
        return structuredClone(rest);
      }}
      onApply={(pending) => dispatch(setSimulationFilters(pending))}
    >
      {(pending, setPending) => (
        <>
          <DateConditionControl label="Created" condition={pending.createdAt} onChange={(createdAt) => setPending({ ...pending, createdAt })} />
          <div className="flex flex-col gap-2">
            <span className="text-sm font-medium">Execution</span>
            <NativeSelect
              className="w-40"
              aria-label="Execution"
              value={pending.execution}
              onChange={(e) => {
                const execution = e.target.value as ExecutionFilter;
                setPending({ ...pending, execution, lastRun: execution === 'not_executed' ? { ...ANY_DATE } : pending.lastRun });
              }}
            >
              {EXECUTIONS.map((x) => (
                <option key={x.value} value={x.value}>
                  {x.label}
                </option>
              ))}
            </NativeSelect>
          </div>
          <DateConditionControl
            label="Last run"
            condition={pending.lastRun}
            disabled={pending.execution === 'not_executed'}
            onChange={(lastRun) => setPending({ ...pending, lastRun })}
          />
          <FilterCheckboxGroup label="Status" name="filter-status" options={STATUS_OPTIONS} selected={pending.statuses} onChange={(statuses) => setPending({ ...pending, statuses })} />
          <FilterCheckboxGroup
            label="Bookmark"
            name="filter-favorite"
            options={BOOKMARK_OPTIONS}
            selected={pending.favorites}
            onChange={(favorites) => setPending({ ...pending, favorites })}
          />
        </>
      )}
    </FilterPopover>
  );
}

// ---- sort popover ------------------------------------------------------------------------

const SORT_FIELDS: FilterOption<SimulationSortField>[] = [
  { value: 'name', label: 'Name' },
  { value: 'last_run', label: 'Last run' },
  { value: 'status', label: 'Status' },
];

export function SimulationSortDialog() {
  const dispatch = useAppDispatch();
  const sort = useAppSelector(selectSimulationSort);
  return <SortPopover fieldTitle="Sort by" prefix="sort" fields={SORT_FIELDS} value={sort} onChange={(next) => dispatch(setSimulationSort(next))} />;
}
