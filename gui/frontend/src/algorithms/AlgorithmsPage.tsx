// The algorithms page: every strategy the engine offers in two groups ("Your algorithms" from
// plug-in libraries, and the built-ins), narrowed and sorted from the toolbar, with everything
// known about the selected one in a detail pane.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Bot, Copy, Ellipsis, FunnelX, Play, Plus, RefreshCw, SearchX, Trash2 } from 'lucide-react';
import { Dialog as D } from 'radix-ui';
import { useGetAlgorithmsQuery, useGetPluginsQuery } from '@/api/endpoints';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import {
  Badge,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { useLiveTopic } from '@/live/components';
import { CATALOG_TOPIC } from '@/live/payloads';
import { cn } from '@/lib/cn';
import { formatDate } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { FilterCheckboxGroup, FilterPopover, SortPopover, type FilterOption } from '@/components/toolbarPopovers';
import { OverviewListing, ToolbarStrip } from '@/overviews/parts';
import { Toolbar } from '@/shell/DashboardLayout';
import {
  clearCatalogFilters,
  selectAlgorithm,
  selectCatalogFilters,
  selectCatalogSort,
  selectHasCatalogFilters,
  selectSelectedAlgorithmId,
  setCatalogFilters,
  setCatalogSort,
  setCatalogTerm,
  type CatalogFilters,
  type CatalogSortField,
} from '@/store/catalogSlices';
import { useAppDispatch, useAppSelector } from '@/store/store';
import {
  ALGORITHM_AVAILABILITIES,
  AVAILABILITY_EXPLANATIONS,
  AVAILABILITY_LABELS,
  buildCatalog,
  categoriesInCatalog,
  describePluginSource,
  filterCatalog,
  formatCategory,
  groupCatalog,
  indicatorBadges,
  parameterCountText,
  parameterSummary,
  readAlgorithms,
  readRegistrations,
  sortCatalog,
  SOURCE_LABELS,
  type Availability,
  type CatalogEntry,
} from './catalog';
import { AddAlgorithmWizard, LibraryButtons, LibraryMenuItems, RemoveLibraryDialog } from './PluginOperations';

const WIDE_QUERY = '(min-width: 1024px)';
function useWide(): boolean {
  const [wide, setWide] = useState(() => typeof window.matchMedia !== 'function' || window.matchMedia(WIDE_QUERY).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(WIDE_QUERY);
    const change = () => setWide(query.matches);
    change();
    query.addEventListener('change', change);
    return () => query.removeEventListener('change', change);
  }, []);
  return wide;
}

// Both engine lists joined, as every part of the page reads them.
function useCatalog() {
  const algorithms = useGetAlgorithmsQuery();
  const plugins = useGetPluginsQuery();
  const entries = useMemo(
    () => buildCatalog(readAlgorithms(algorithms.data), plugins.isError ? [] : readRegistrations(plugins.data)),
    [algorithms.data, plugins.data, plugins.isError],
  );
  return { algorithms, plugins, entries };
}

const DOT: Record<Availability, string> = {
  available: 'bg-emerald-500',
  unavailable: 'bg-amber-500',
  failed: 'bg-destructive',
  building: 'bg-muted-foreground animate-pulse',
};

function AvailabilityDot({ availability }: { availability: Availability }) {
  return (
    <Tooltip content={AVAILABILITY_EXPLANATIONS[availability]}>
      <span role="img" aria-label={AVAILABILITY_LABELS[availability]} className={cn('inline-block size-2 shrink-0 rounded-full', DOT[availability])} />
    </Tooltip>
  );
}

async function copyAlgorithmId(id: string) {
  try {
    await navigator.clipboard.writeText(id);
    toast.success('Algorithm id copied');
  } catch {
    toast.error('Could not copy the id', { description: id });
  }
}

function toastNotWiredYet(name: string) {
  toast.info(`"${name}" cannot start a simulation yet`, { description: 'Starting a simulation from the catalogue is not wired to the engine yet.' });
}

// ---- rows --------------------------------------------------------------------------------

function RowMenu({ entry }: { entry: CatalogEntry }) {
  const dispatch = useAppDispatch();
  const [removing, setRemoving] = useState(false);
  const a = entry.algorithm;
  const registration = entry.source.kind === 'plugin' ? entry.source.registration : null;
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();
  return (
    <span onClick={stop} onKeyDown={stop} onPointerDown={stop}>
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="icon" className="size-7" aria-label={`Actions for ${a.name}`}>
            <Ellipsis aria-hidden />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent>
          <DropdownMenuItem onSelect={() => toastNotWiredYet(a.name)}>
            <Play aria-hidden />
            Use in new simulation
          </DropdownMenuItem>
          <DropdownMenuItem onSelect={() => void copyAlgorithmId(a.id)}>
            <Copy aria-hidden />
            Copy id
          </DropdownMenuItem>
          {registration && <LibraryMenuItems registration={registration} onRemove={() => setRemoving(true)} />}
        </DropdownMenuContent>
      </DropdownMenu>
      {registration && (
        <RemoveLibraryDialog
          registration={registration}
          open={removing}
          onOpenChange={setRemoving}
          onRemoved={() => dispatch(selectAlgorithm(null))}
        />
      )}
    </span>
  );
}

function CatalogRow({ entry, selected, wide, onSelect }: { entry: CatalogEntry; selected: boolean; wide: boolean; onSelect: () => void }) {
  const a = entry.algorithm;
  const categories = a.category ?? [];
  const shown = categories.slice(0, 2);
  const rest = categories.slice(2);
  return (
    <div
      role="option"
      aria-selected={selected}
      aria-label={a.name}
      tabIndex={0}
      data-testid="catalog-row"
      className={cn(
        'flex cursor-pointer items-center gap-3 rounded-md px-2 py-1.5 outline-none hover:bg-accent/40 focus-visible:ring-2 focus-visible:ring-ring',
        selected && 'bg-accent',
      )}
      onClick={onSelect}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onSelect();
        }
      }}
    >
      <AvailabilityDot availability={entry.availability} />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-sm font-medium">{a.name}</span>
        <span className="truncate text-xs text-muted-foreground">{a.description || 'No description provided.'}</span>
      </span>
      {wide && (
        <span className="flex shrink-0 items-center gap-1">
          {shown.map((c) => (
            <Badge key={c}>{formatCategory(c)}</Badge>
          ))}
          {rest.length > 0 && (
            <Tooltip content={rest.map(formatCategory).join(', ')}>
              <Badge>+{rest.length}</Badge>
            </Tooltip>
          )}
        </span>
      )}
      {wide && <span className="w-24 shrink-0 text-right text-xs text-muted-foreground">{parameterCountText(entry.parameterCount)}</span>}
      <RowMenu entry={entry} />
    </div>
  );
}

function Section({
  title,
  entries,
  action,
  empty,
  selectedId,
  wide,
  onSelect,
}: {
  title: string;
  entries: CatalogEntry[];
  action?: ReactNode;
  empty?: ReactNode;
  selectedId: string | null;
  wide: boolean;
  onSelect: (id: string) => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  const move = (e: KeyboardEvent) => {
    const rows = [...(list.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? [])];
    const at = rows.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (e.key === 'ArrowDown') next = Math.min(rows.length - 1, at + 1);
    else if (e.key === 'ArrowUp') next = Math.max(0, at - 1);
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = rows.length - 1;
    if (next === null || rows.length === 0) return;
    e.preventDefault();
    rows[next].focus();
  };
  return (
    <section aria-label={title} className="flex flex-col gap-1">
      <header className="flex items-center justify-between gap-2 px-2">
        <h2 className="text-sm font-semibold">
          {title} <span className="font-normal text-muted-foreground">{entries.length}</span>
        </h2>
        {action}
      </header>
      {entries.length === 0 ? (
        empty
      ) : (
        <div ref={list} role="listbox" aria-label={title} onKeyDown={move} className="flex flex-col">
          {entries.map((e) => (
            <CatalogRow key={e.algorithm.id} entry={e} wide={wide} selected={e.algorithm.id === selectedId} onSelect={() => onSelect(e.algorithm.id)} />
          ))}
        </div>
      )}
    </section>
  );
}

// ---- detail pane -------------------------------------------------------------------------

function Term({ term, children }: { term: string; children: ReactNode }) {
  return (
    <div className="contents">
      <dt className="text-muted-foreground">{term}</dt>
      <dd className="min-w-0 break-words">{children}</dd>
    </div>
  );
}

function SourceTerms({ entry }: { entry: CatalogEntry }) {
  if (entry.source.kind === 'builtin')
    return (
      <>
        <Term term="Owner">{SOURCE_LABELS.builtin}</Term>
        <Term term="Ships with">the engine</Term>
      </>
    );
  const r = entry.source.registration;
  const count = r.algorithms?.length ?? 0;
  const added = formatDate(r.added_at ?? null);
  const updated = r.updated_at && r.updated_at !== r.added_at ? formatDate(r.updated_at) : null;
  return (
    <>
      <Term term="Owner">{SOURCE_LABELS.plugin}</Term>
      <Term term="Kind">{describePluginSource(r.source)}</Term>
      <Term term="Library">
        <span className="select-text font-mono">{r.name}</span>
      </Term>
      {r.source.type === 'linked' && (
        <>
          <Term term="Project">
            <span className="font-mono">{r.source.project_dir}</span>
          </Term>
          <Term term="Command">
            <span className="font-mono">{r.source.build_command}</span>
          </Term>
        </>
      )}
      <Term term="Build">
        {r.file ? (
          <Tooltip content={r.sha256 ?? ''}>
            <span>
              Generation {r.generation ?? 0} · {(r.sha256 ?? '').slice(0, 12)}
            </span>
          </Tooltip>
        ) : (
          'Not built yet'
        )}
      </Term>
      {r.sdk_version && (
        <Term term="SDK">
          {r.sdk_version} · ABI {r.abi_version ?? 0}
        </Term>
      )}
      {r.target && <Term term="Target">{r.target}</Term>}
      <Term term="Added">{added ?? 'Unknown'}</Term>
      {updated !== null && <Term term="Updated">{updated}</Term>}
      <Term term="Publishes">{count === 1 ? 'This algorithm only' : `${count} algorithms in this library`}</Term>
    </>
  );
}

export function AlgorithmDetail({ entry }: { entry: CatalogEntry }) {
  const dispatch = useAppDispatch();
  const [removing, setRemoving] = useState(false);
  const a = entry.algorithm;
  const registration = entry.source.kind === 'plugin' ? entry.source.registration : null;
  const indicators = indicatorBadges(a);
  const reason = registration?.state.kind === 'failed' ? (registration.state.reason ?? '') : null;
  return (
    <article aria-label={a.name} className="flex flex-col gap-5 text-sm" data-testid="algorithm-detail">
      <header className="flex flex-col gap-2">
        <h2 className="text-base font-semibold">{a.name}</h2>
        <div className="flex flex-wrap items-center gap-1">
          <Tooltip content={AVAILABILITY_EXPLANATIONS[entry.availability]}>
            <span className="inline-flex items-center gap-1.5 rounded-md border px-1.5 py-0.5 text-xs" data-testid="availability-badge">
              <span className={cn('inline-block size-2 rounded-full', DOT[entry.availability])} aria-hidden />
              {AVAILABILITY_LABELS[entry.availability]}
            </span>
          </Tooltip>
          {(a.category ?? []).map((c) => (
            <Badge key={c}>{formatCategory(c)}</Badge>
          ))}
        </div>
        <p className="text-muted-foreground">{a.description || 'No description provided.'}</p>
        {entry.availability === 'unavailable' && <p className="rounded-md border border-amber-500/50 px-3 py-2 text-amber-600">{AVAILABILITY_EXPLANATIONS.unavailable}</p>}
        {entry.availability === 'building' && <p className="rounded-md border px-3 py-2 text-muted-foreground">{AVAILABILITY_EXPLANATIONS.building}</p>}
        {reason !== null && (
          <div className="flex flex-col gap-1 rounded-md border border-destructive/50 px-3 py-2 text-destructive">
            <p>{AVAILABILITY_EXPLANATIONS.failed}</p>
            <pre className="max-h-40 select-text overflow-auto whitespace-pre-wrap font-mono text-xs">{reason}</pre>
          </div>
        )}
      </header>
      <section aria-label="Source" className="flex flex-col gap-2">
        <h3 className="font-medium">Source</h3>
        <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1">
          <SourceTerms entry={entry} />
        </dl>
        {registration && <LibraryButtons registration={registration} />}
      </section>
      <section aria-label={`Parameters (${entry.parameterCount})`} className="flex flex-col gap-2">
        <h3 className="font-medium">Parameters ({entry.parameterCount})</h3>
        {entry.parameters.length === 0 ? (
          <p className="text-muted-foreground">Takes no configuration.</p>
        ) : (
          <ul className="flex flex-col gap-2">
            {entry.parameters.map((p) => (
              <li key={p.name} className="flex flex-col gap-0.5" data-testid="parameter-line">
                <span className="flex items-baseline justify-between gap-2">
                  <span>
                    {p.title}
                    {p.required && <span aria-label="required"> *</span>}
                  </span>
                  <span className="text-right text-xs text-muted-foreground">{parameterSummary(p)}</span>
                </span>
                {p.description && <span className="text-xs text-muted-foreground">{p.description}</span>}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section aria-label={`Indicators (${indicators.length})`} className="flex flex-col gap-2">
        <h3 className="font-medium">Indicators ({indicators.length})</h3>
        {indicators.length === 0 ? (
          <p className="text-muted-foreground">Declares none.</p>
        ) : (
          <div className="flex flex-wrap gap-1">
            {indicators.map((i, n) => (
              <Tooltip key={n} content={i.tooltip}>
                <span className="rounded-md border px-1.5 py-0.5 text-xs">{i.text}</span>
              </Tooltip>
            ))}
          </div>
        )}
      </section>
      <section aria-label="Id" className="flex flex-col gap-2">
        <h3 className="font-medium">Id</h3>
        <span className="flex items-center gap-2">
          <code className="select-text break-all font-mono text-xs">{a.id}</code>
          <Button variant="ghost" size="icon" className="size-7" aria-label="Copy algorithm id" onClick={() => void copyAlgorithmId(a.id)}>
            <Copy aria-hidden />
          </Button>
        </span>
      </section>
      <div className="flex flex-wrap gap-2">
        <Button size="sm" onClick={() => toastNotWiredYet(a.name)}>
          <Play aria-hidden />
          Use in new simulation
        </Button>
        {registration && (
          <>
            <Button size="sm" variant="outline" className="text-destructive" onClick={() => setRemoving(true)}>
              <Trash2 aria-hidden />
              Remove library…
            </Button>
            <RemoveLibraryDialog registration={registration} open={removing} onOpenChange={setRemoving} onRemoved={() => dispatch(selectAlgorithm(null))} />
          </>
        )}
      </div>
    </article>
  );
}

// ---- body --------------------------------------------------------------------------------

const WORDING = {
  loading: 'Loading Algorithms...',
  errorTitle: 'Unable to load algorithms!',
  errorDescription: 'An error occurred while fetching algorithms. Please try again.',
  emptyTitle: 'No algorithms',
  emptyDescription: 'The engine reports no algorithms at all, not even its built-ins.',
  narrowedTitle: 'No matching algorithms',
  narrowedDescription: 'Every algorithm is hidden by the current search or filters. Clear or widen them to see the rest.',
  emptyIcon: <Bot aria-hidden />,
  narrowedIcon: <SearchX aria-hidden />,
};

export function AlgorithmsBody() {
  const dispatch = useAppDispatch();
  const filters = useAppSelector(selectCatalogFilters);
  const sort = useAppSelector(selectCatalogSort);
  const selectedId = useAppSelector(selectSelectedAlgorithmId);
  const wide = useWide();
  const { algorithms, entries } = useCatalog();
  useLiveTopic(CATALOG_TOPIC);
  const shown = useMemo(() => sortCatalog(filterCatalog(entries, filters), sort), [entries, filters, sort]);
  const groups = groupCatalog(shown);
  const selected = selectedId === null ? undefined : entries.find((e) => e.algorithm.id === selectedId);
  const choose = (id: string) => dispatch(selectAlgorithm(id));
  const addButton = (label: string, variant: 'ghost' | 'outline') => (
    <Button variant={variant} size="sm">
      <Plus aria-hidden />
      {label}
    </Button>
  );

  const listing = (
    <div className="flex min-w-0 flex-1 flex-col gap-6 overflow-y-auto">
      <Section
        title="Your algorithms"
        entries={groups.own}
        action={<AddAlgorithmWizard trigger={addButton('Add', 'ghost')} />}
        empty={
          <div className="mx-2 flex flex-col items-start gap-2 rounded-lg border border-dashed p-4 text-sm text-muted-foreground">
            No algorithms of your own yet. Upload a package or link a project to add one.
            <AddAlgorithmWizard trigger={addButton('Add algorithm', 'outline')} />
          </div>
        }
        selectedId={selectedId}
        wide={wide}
        onSelect={choose}
      />
      <Section title="Built-in" entries={groups.builtin} selectedId={selectedId} wide={wide} onSelect={choose} />
    </div>
  );

  return (
    <OverviewListing
      isLoading={algorithms.isLoading}
      isError={algorithms.isError}
      total={entries.length}
      visible={shown.length}
      wording={WORDING}
      layout="plain"
      onRetry={() => void algorithms.refetch()}
    >
      {wide ? (
        <div className="flex h-full gap-4">
          {listing}
          <aside aria-label="Algorithm details" className="w-96 shrink-0 overflow-y-auto rounded-lg border p-4">
            {selected ? <AlgorithmDetail entry={selected} /> : <p className="text-sm text-muted-foreground">Select an algorithm to read about it.</p>}
          </aside>
        </div>
      ) : (
        <>
          {listing}
          <D.Root open={selected !== undefined} onOpenChange={(open) => !open && dispatch(selectAlgorithm(null))}>
            <D.Portal>
              <D.Overlay className="fixed inset-0 z-50 bg-black/50" />
              <D.Content className="fixed inset-y-0 right-0 z-50 w-full overflow-y-auto border-l bg-background p-4 shadow-lg sm:max-w-md">
                <D.Title className="sr-only">Algorithm details</D.Title>
                <D.Description className="sr-only">Everything the catalogue knows about the selected algorithm.</D.Description>
                {selected && <AlgorithmDetail entry={selected} />}
              </D.Content>
            </D.Portal>
          </D.Root>
        </>
      )}
    </OverviewListing>
  );
}

// ---- toolbar -----------------------------------------------------------------------------

type FilterDraft = Omit<CatalogFilters, 'term'>;
const SOURCE_OPTIONS: FilterOption<'plugin' | 'builtin'>[] = [
  { value: 'plugin', label: SOURCE_LABELS.plugin },
  { value: 'builtin', label: SOURCE_LABELS.builtin },
];
const AVAILABILITY_OPTIONS: FilterOption<Availability>[] = ALGORITHM_AVAILABILITIES.map((a) => ({ value: a, label: AVAILABILITY_LABELS[a] }));
const SORT_FIELDS: FilterOption<CatalogSortField>[] = [
  { value: 'name', label: 'Name' },
  { value: 'category', label: 'Category' },
  { value: 'parameters', label: 'Parameters' },
  { value: 'added', label: 'Date added' },
];
function CatalogFilterPopover({ entries }: { entries: CatalogEntry[] }) {
  const dispatch = useAppDispatch();
  const current = useAppSelector(selectCatalogFilters);
  const categories = categoriesInCatalog(entries).map((c) => ({ value: c, label: formatCategory(c) }));
  return (
    <FilterPopover<FilterDraft>
      title="Filter algorithms"
      hint="Names, descriptions and parameters are searched from the toolbar box."
      snapshot={() => ({ categories: [...current.categories], sources: [...current.sources], availability: [...current.availability] })}
      onApply={(draft) => dispatch(setCatalogFilters(draft))}
    >
      {(draft, setDraft) => (
        <>
          <FilterCheckboxGroup label="Category" name="catalog-category" options={categories} selected={draft.categories} onChange={(c) => setDraft({ ...draft, categories: c })} />
          <FilterCheckboxGroup label="Source" name="catalog-source" options={SOURCE_OPTIONS} selected={draft.sources} onChange={(s) => setDraft({ ...draft, sources: s })} />
          <FilterCheckboxGroup
            label="Availability"
            name="catalog-availability"
            options={AVAILABILITY_OPTIONS}
            selected={draft.availability}
            onChange={(a) => setDraft({ ...draft, availability: a })}
          />
        </>
      )}
    </FilterPopover>
  );
}

function CatalogSortPopover() {
  const dispatch = useAppDispatch();
  const sort = useAppSelector(selectCatalogSort);
  return (
    <SortPopover
      fieldTitle="Sort by"
      prefix="catalog-sort"
      fields={SORT_FIELDS}
      value={sort}
      onChange={(next) => dispatch(setCatalogSort(next))}
      note="Applied inside each group. Built-ins have no date added and sort last by it."
    />
  );
}

export function AlgorithmToolbar() {
  const dispatch = useAppDispatch();
  const term = useAppSelector(selectCatalogFilters).term;
  const narrowed = useAppSelector(selectHasCatalogFilters);
  const { algorithms, plugins, entries } = useCatalog();
  const fetching = algorithms.isFetching || plugins.isFetching;
  return (
    <ToolbarStrip>
      <AddAlgorithmWizard
        trigger={
          <Button variant="ghost" size="sm">
            <Plus aria-hidden />
            Add Algorithm
          </Button>
        }
      />
      <Button
        variant="ghost"
        size="sm"
        disabled={fetching}
        onClick={() => {
          void algorithms.refetch();
          void plugins.refetch();
        }}
      >
        <RefreshCw aria-hidden className={cn(fetching && 'animate-spin')} />
        Refresh
      </Button>
      {entries.length > 0 && (
        <>
          <CatalogFilterPopover entries={entries} />
          <Button variant="ghost" size="sm" disabled={!narrowed} onClick={() => dispatch(clearCatalogFilters())}>
            <FunnelX aria-hidden />
            Clear Filters
          </Button>
          <CatalogSortPopover />
          <Input
            type="search"
            className="h-8 w-64"
            autoComplete="off"
            placeholder="Search name, description, parameter"
            aria-label="Search algorithms"
            value={term}
            onChange={(e) => dispatch(setCatalogTerm(e.target.value))}
          />
        </>
      )}
    </ToolbarStrip>
  );
}

export function AlgorithmsPage() {
  return (
    <>
      <Toolbar>
        <AlgorithmToolbar />
      </Toolbar>
      <AlgorithmsBody />
    </>
  );
}

