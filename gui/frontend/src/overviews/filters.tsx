// The toolbar controls that narrow and order the overview cards, and the two building blocks
// shared with other dialogs: the checkbox group with its "All" box and the date picker.
import { useState, type ReactNode } from 'react';
import { DayPicker } from 'react-day-picker';
import { ArrowUpNarrowWide, Bookmark, CalendarDays, Filter, FunnelX, Search } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import { Checkbox, NativeSelect, Popover, PopoverContent, PopoverTrigger, RadioGroup, RadioItem } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { formatDate, parseCalendarDay, toCalendarDay } from '@/lib/format';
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

// ---- checkbox group ----------------------------------------------------------------------

export interface FilterOption<V extends string> {
  value: V;
  label: string;
}

export function FilterCheckboxGroup<V extends string>({
  label,
  name,
  options,
  selected,
  onChange,
}: {
  label: string;
  name: string;
  options: readonly FilterOption<V>[];
  selected: readonly V[];
  onChange: (next: V[]) => void;
}) {
  const all = selected.length === 0;
  return (
    <fieldset className="flex flex-col gap-2">
      <legend className="mb-2 text-sm font-medium">{label}</legend>
      <div className="flex flex-wrap gap-x-4 gap-y-2">
        <span className="flex items-center gap-1.5">
          <Checkbox
            id={`${name}-all`}
            checked={all}
            onCheckedChange={(checked) => onChange(checked === true ? [] : options.map((o) => o.value))}
          />
          <Label htmlFor={`${name}-all`}>All</Label>
        </span>
        {options.map((o) => (
          <span key={o.value} className="flex items-center gap-1.5">
            <Checkbox
              id={`${name}-${o.value}`}
              disabled={all}
              checked={!all && selected.includes(o.value)}
              onCheckedChange={(checked) =>
                onChange(checked === true ? [...selected, o.value] : selected.filter((v) => v !== o.value))
              }
            />
            <Label htmlFor={`${name}-${o.value}`}>{o.label}</Label>
          </span>
        ))}
      </div>
    </fieldset>
  );
}

// ---- date picker -------------------------------------------------------------------------

export function FilterDatePicker({
  value,
  onChange,
  placeholder = 'Pick a date',
  disabled = false,
  min = null,
  max = null,
  'aria-label': ariaLabel,
  now,
}: {
  value: string | null;
  onChange: (day: string | null) => void;
  placeholder?: string;
  disabled?: boolean;
  min?: string | null;
  max?: string | null;
  'aria-label'?: string;
  // The moment the year list ends after (December of the following year); the page's clock.
  now?: Date;
}) {
  const [open, setOpen] = useState(false);
  const chosen = value ? parseCalendarDay(value) : undefined;
  const lowest = min ? parseCalendarDay(min) : undefined;
  const highest = max ? parseCalendarDay(max) : undefined;
  const year = (now ?? new Date()).getFullYear();
  const disabledDays = [...(lowest ? [{ before: lowest }] : []), ...(highest ? [{ after: highest }] : [])];
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="w-40 justify-start font-normal" disabled={disabled} aria-label={ariaLabel}>
          <CalendarDays aria-hidden />
          {value ? formatDate(`${value}T12:00:00`) : <span className="text-muted-foreground">{placeholder}</span>}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-auto p-2">
        <DayPicker
          mode="single"
          required={false}
          selected={chosen}
          defaultMonth={chosen ?? lowest ?? highest}
          captionLayout="dropdown"
          hideNavigation
          showOutsideDays
          startMonth={new Date(2000, 0, 1)}
          endMonth={new Date(year + 1, 11, 1)}
          disabled={disabledDays}
          onDayClick={(day, modifiers) => {
            if (modifiers.disabled) return;
            const picked = toCalendarDay(day);
            onChange(picked === value ? null : picked);
            setOpen(false);
          }}
        />
      </PopoverContent>
    </Popover>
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

// A toolbar "Filter" button whose popover edits a copy of the filters in force: "Apply" hands
// the copy on, "Cancel" or closing drops it. `snapshot` gives the copy each time it opens.
export function FilterPopover<T>({
  title,
  hint,
  snapshot,
  onApply,
  children,
}: {
  title: string;
  hint: string;
  snapshot: () => T;
  onApply: (draft: T) => void;
  children: (draft: T, setDraft: (next: T) => void) => ReactNode;
}) {
  const [draft, setDraft] = useState<{ value: T } | null>(null);
  return (
    <Popover open={draft !== null} onOpenChange={(open) => setDraft(open ? { value: snapshot() } : null)}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="sm">
          <Filter aria-hidden />
          Filter
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-96 flex-col gap-4">
        {draft && (
          <>
            <div>
              <p className="font-medium">{title}</p>
              <p className="text-sm text-muted-foreground">{hint}</p>
            </div>
            {children(draft.value, (value) => setDraft({ value }))}
            <div className="flex justify-end gap-2">
              <Button variant="outline" size="sm" onClick={() => setDraft(null)}>
                Cancel
              </Button>
              <Button
                size="sm"
                onClick={() => {
                  onApply(draft.value);
                  setDraft(null);
                }}
              >
                Apply
              </Button>
            </div>
          </>
        )}
      </PopoverContent>
    </Popover>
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
const SORT_ORDERS: FilterOption<'asc' | 'desc'>[] = [
  { value: 'asc', label: 'Ascending' },
  { value: 'desc', label: 'Descending' },
];

export function SimulationSortDialog() {
  const dispatch = useAppDispatch();
  const sort = useAppSelector(selectSimulationSort);
  const group = <V extends string>(title: string, prefix: string, options: FilterOption<V>[], value: V, set: (v: V) => void) => (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium" id={`${prefix}-label`}>
        {title}
      </span>
      <RadioGroup aria-labelledby={`${prefix}-label`} value={value} onValueChange={(v) => set(v as V)} className="flex flex-col gap-1.5">
        {options.map((o) => (
          <span key={o.value} className="flex items-center gap-2">
            <RadioItem id={`${prefix}-${o.value}`} value={o.value} />
            <Label htmlFor={`${prefix}-${o.value}`}>{o.label}</Label>
          </span>
        ))}
      </RadioGroup>
    </div>
  );
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="sm">
          <ArrowUpNarrowWide aria-hidden />
          Sort
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-56 flex-col gap-4">
        {group('Sort by', 'sort-field', SORT_FIELDS, sort.field, (field) => dispatch(setSimulationSort({ ...sort, field })))}
        {group('Order', 'sort-order', SORT_ORDERS, sort.order, (order) => dispatch(setSimulationSort({ ...sort, order })))}
      </PopoverContent>
    </Popover>
  );
}
