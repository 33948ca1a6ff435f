// The set-up cards of a saved simulation: its data sources, its algorithms and its account.
// Each action becomes engine requests on the runner routes, in an order that keeps the runner
// valid between them, and its outcome is told by toast.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Check, Loader2, Lock, Pencil, Trash2, Ungroup } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import { Badge } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { describeApiError } from '@/api/errors';
import { engineApi, useAddSimulationAlgorithmMutation, useAddSimulationDataSourceMutation, useDeleteSimulationAlgorithmMutation, useDeleteSimulationDataSourcesMutation, useGetAlgorithmsQuery, useGetAssetsQuery, useGetLiveVenuesQuery, useGetTickersQuery, useUpdateSimulationAlgorithmMutation, useUpdateSimulationDataSourceMutation, useUpdateSimulationMutation } from '@/api/endpoints';
import type { AlgorithmChange, DataSourceDescription, LiveVenue, Parameters, Runner } from '@/api/records';
import { algorithmNameMap, algorithmTitle, formatCount, formatDateTime, formatIsoDay, formatQuantity } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { isLiveSimulation, isSingleSimulation, isSweepSimulation, runnerUpdateTag, simulationTypeLabel } from '@/overviews/rules';
import { AddAlgorithmDialog, ConfigureAlgorithmDialog } from '@/setup/algorithms';
import { liveVenueLabel } from '@/market/dataRules';
import { childrenOf, describeMargin, feeToPercent, formatFeePercent, isGroup, validateFeePercent } from '@/setup/draft';
import { AddDataSourceDialog, AssetTypeBadge, type Timing } from '@/setup/pickers';
import { useAppDispatch } from '@/store/store';
import {
  addAlgorithmPlan,
  addOutcome,
  changeMemberParams,
  feeSave,
  groupPlan,
  joinGroupParams,
  memberSourcesParams,
  missingLinks,
  readersOnlyOf,
  removeMembersPlan,
  removeOutcome,
  retimeBody,
  retimeOutcome,
  ungroupPlan,
  withSettings,
  type AddStep,
} from './editing';
import { AlgorithmCard } from './AlgorithmCard';
import { algorithmRows, ListItem, SetupCard, togetherFooter, type AlgorithmRow } from './cardParts';
import { AlgorithmSourcesPopover, GroupAlgorithmsDialog, useLinkableSources } from './groups';
import { sweepPlan, sweepSetup, type SymbolOf } from './sweep';
import { useSweepWrites } from './sweepWrites';

type Failure = { error: unknown };
const failed = (r: unknown): r is Failure => typeof r === 'object' && r !== null && 'error' in r;

// ---- look-ups ----------------------------------------------------------------------------

export function useSymbols() {
  const tickers = useGetTickersQuery(undefined);
  const assets = useGetAssetsQuery(undefined);
  const tickerList = tickers.data ?? [];
  const assetList = assets.data ?? [];
  return useMemo(() => {
    const ticker = (id: string) => tickerList.find((t) => t.id === id);
    const asset = (id: string) => assetList.find((a) => a.id === id);
    return {
      tickerSymbol: (id: string) => ticker(id)?.symbol ?? id.slice(0, 8),
      assetSymbol: (id: string) => asset(id)?.symbol ?? id.slice(0, 8),
      knownAssetSymbol: (id: string) => asset(id)?.symbol ?? null,
      baseAssetType: (tickerId: string) => {
        const id = ticker(tickerId)?.base;
        return id ? asset(id)?.type ?? null : null;
      },
    };
  }, [tickerList, assetList]);
}

export function isHistoricalSource(source: { type?: unknown }): boolean {
  return source.type === 'historical';
}

export function describeDataSource(source: Record<string, unknown>, liveVenues: readonly LiveVenue[] | undefined): string {
  if (source.type === 'live') return `Live · ${liveVenueLabel(String(source.venue ?? ''), liveVenues)} · ${source.interval}`;
  const day = (t: unknown) => (typeof t === 'string' ? (formatIsoDay(t) ?? t) : '—');
  const start = typeof source.start === 'string' ? new Date(source.start).toLocaleDateString(undefined, { dateStyle: 'short', timeZone: 'UTC' }) : day(source.start);
  // The engine's end is exclusive: the last day shown is the one before it.
  const endMs = typeof source.end === 'string' ? Date.parse(source.end) - 1 : NaN;
  const end = Number.isNaN(endMs) ? day(source.end) : new Date(endMs).toLocaleDateString(undefined, { dateStyle: 'short', timeZone: 'UTC' });
  return `${start} → ${end} · ${source.interval}`;
}

function timingOf(data: Record<string, Record<string, unknown>>): Timing | null {
  const first = Object.values(data)[0];
  if (!first) return null;
  if (first.type === 'live') return { type: 'live', interval: String(first.interval) };
  const start = formatIsoDay(String(first.start));
  const after = Date.parse(String(first.end));
  if (start === null || Number.isNaN(after)) return null;
  const end = new Date(after - 86_400_000).toISOString().slice(0, 10);
  return { type: 'historical', start, end, interval: String(first.interval) };
}

// ---- data card ---------------------------------------------------------------------------

// The requests behind the data card: a change of range re-times every source at once (and
// stops the addition when any kept its old range), additions go out together and a single
// account then links every instance to the new sources, removals go out as one request.
export function useDataSourceEdits(simulation: Runner, symbolOf: SymbolOf = () => undefined) {
  const dispatch = useAppDispatch();
  const sweep = useSweepWrites(simulation, symbolOf);
  const [deleteAlgorithm] = useDeleteSimulationAlgorithmMutation();
  const [retime] = useUpdateSimulationDataSourceMutation();
  const [addSource] = useAddSimulationDataSourceMutation();
  const [removeSources] = useDeleteSimulationDataSourcesMutation();
  const [link] = useUpdateSimulationAlgorithmMutation();
  const id = simulation.id;
  const entries = Object.keys(simulation.data ?? {});

  const onRetime = async (timing: Timing): Promise<boolean> => {
    const change = retimeBody(timing);
    const answers = await Promise.all(entries.map((sourceId) => retime({ id, sourceId, change })));
    const outcome = retimeOutcome(
      entries.length,
      answers.filter(failed).map((a) => describeApiError(a.error)),
    );
    if (!outcome.ok) toast.error(outcome.title!, { description: outcome.description });
    return outcome.ok;
  };

  const onAdd = async (descriptions: DataSourceDescription[]): Promise<string[]> => {
    const answers = await Promise.all(descriptions.map((source) => addSource({ id, source })));
    const refused = descriptions.filter((_, i) => failed(answers[i])).map((d) => d.ticker);
    const added = descriptions.length - refused.length;
    for (const o of addOutcome(added, answers.filter(failed).map((a) => describeApiError(a.error))))
      (o.ok ? toast.success : toast.error)(o.title!, { description: o.description });
    if (added > 0 && isSweepSimulation(simulation)) {
      // Each new instrument gets an instance of the setup; nothing else is touched here.
      const fresh = await dispatch(engineApi.endpoints.getSimulation.initiate(id, { forceRefetch: true, subscribe: false }));
      const setup = fresh.data ? sweepSetup(fresh.data) : null;
      if (fresh.data && setup) {
        const plan = sweepPlan(fresh.data, setup, symbolOf);
        const result = await sweep.run({ add: plan.add, change: [], remove: [] });
        if (result.failed > 0)
          toast.error('The setup was not added on every new instrument, so the sweep will not run until it is. Repair it from the Algorithms card.', {
            description: describeApiError(result.error),
          });
      }
    } else if (added > 0 && isSingleSimulation(simulation)) {
      const fresh = await dispatch(engineApi.endpoints.getSimulation.initiate(id, { forceRefetch: true, subscribe: false }));
      if (fresh.data) {
        const links = await Promise.all(
          missingLinks(fresh.data).map((m) => link({ id, algorithmId: m.instanceId, change: { type: 'add_data_provider', data: m.data } })),
        );
        if (links.some(failed)) toast.error('The algorithm was not linked to the new data sources.');
      }
    }
    return refused;
  };

  const remove = async (ids: string[]): Promise<boolean> => {
    if (isSweepSimulation(simulation)) {
      // An instrument's instances go before its sources, so that no instance is left reading
      // nothing; the first refusal stops the removal.
      for (const instanceId of readersOnlyOf(simulation, ids)) {
        if (failed(await deleteAlgorithm({ id, algorithmId: instanceId }))) {
          toast.error('The instruments could not be removed: their algorithms are still there.');
          return false;
        }
      }
    }
    const answer = await removeSources({ id, sources: ids });
    const outcome = removeOutcome(ids.length, failed(answer) ? describeApiError(answer.error) : null);
    (outcome.ok ? toast.success : toast.error)(outcome.title!, { description: outcome.description });
    return outcome.ok;
  };
  return { onRetime, onAdd, remove };
}

export function SimulationDataCard({ simulation, disabled }: { simulation: Runner; disabled: boolean }) {
  const symbols = useSymbols();
  const venues = useGetLiveVenuesQuery(undefined, { skip: !isLiveSimulation(simulation) });
  const edits = useDataSourceEdits(simulation, symbols.tickerSymbol);
  const [selected, setSelected] = useState<string[]>([]);
  const [removing, setRemoving] = useState(false);
  const entries = Object.entries(simulation.data ?? {});
  const present = selected.filter((id) => Object.hasOwn(simulation.data ?? {}, id));
  const { onRetime, onAdd } = edits;

  const remove = async (ids: string[]) => {
    setRemoving(true);
    try {
      if (await edits.remove(ids)) setSelected([]);
    } finally {
      setRemoving(false);
    }
  };

  const quote = simulation.config.primary_quote_asset;
  return (
    <SetupCard
      title="Data"
      label="Data"
      count={entries.length}
      disabled={disabled}
      actions={
        <>
          <Button variant="ghost" size="sm" disabled={entries.length === 0 || present.length === entries.length} onClick={() => setSelected(entries.map(([k]) => k))}>
            Select all<span className="sr-only"> data sources</span>
          </Button>
          <Button variant="ghost" size="sm" disabled={present.length === 0} onClick={() => setSelected([])}>
            Clear<span className="sr-only"> data source selection</span>
          </Button>
          <Tooltip content="Remove selected data sources">
            <Button
              variant="ghost"
              size="icon"
              className="text-destructive"
              aria-label="Remove selected data sources"
              disabled={present.length === 0 || removing}
              onClick={() => void remove(present)}
            >
              {removing ? <Loader2 className="animate-spin" aria-hidden /> : <Trash2 aria-hidden />}
            </Button>
          </Tooltip>
          <AddDataSourceDialog
            sourceType={isLiveSimulation(simulation) ? 'live' : 'historical'}
            defaults={timingOf(simulation.data ?? {})}
            existingSources={entries.length}
            primaryQuoteAsset={quote}
            disabled={disabled}
            onRetime={onRetime}
            onAdd={onAdd}
          />
        </>
      }
    >
      {entries.length === 0 ? (
        <p className="text-sm text-muted-foreground">No data sources yet.</p>
      ) : (
        <ul aria-label="Data sources" className="flex max-h-48 flex-col gap-1 overflow-auto">
          {entries.map(([sourceId, source]) => (
            <ListItem
              key={sourceId}
              title={symbols.tickerSymbol(String(source.ticker))}
              description={describeDataSource(source, venues.data)}
              selected={present.includes(sourceId)}
              onToggle={() => setSelected((s) => (s.includes(sourceId) ? s.filter((x) => x !== sourceId) : [...s, sourceId]))}
              actions={<AssetTypeBadge type={symbols.baseAssetType(String(source.ticker))} />}
            />
          ))}
        </ul>
      )}
    </SetupCard>
  );
}

// ---- algorithm card ----------------------------------------------------------------------

export function SimulationAlgorithmsCard({ simulation, disabled }: { simulation: Runner; disabled: boolean }) {
  const definitions = useGetAlgorithmsQuery();
  const symbols = useSymbols();
  const [addAlgorithm] = useAddSimulationAlgorithmMutation();
  const [change] = useUpdateSimulationAlgorithmMutation();
  const [deleteAlgorithm] = useDeleteSimulationAlgorithmMutation();
  // What the card is writing (a row's key, 'add' or 'remove'), or null: one edit at a time.
  const [work, setWork] = useState<string | null>(null);
  const busy = work !== null;
  const single = isSingleSimulation(simulation);
  const names = algorithmNameMap(definitions.data);
  const rows = algorithmRows(simulation.algorithms, simulation.data, single);
  const id = simulation.id;
  const titleOf = (a: { id: string; label?: string | null }) => algorithmTitle(a, names.get(a.id));
  const definitionOf = (defId: string) => definitions.data?.find((d) => d.id === defId);
  const group = single && Object.keys(simulation.algorithms ?? {}).length === 1 && isGroup(Object.values(simulation.algorithms)[0]) ? Object.entries(simulation.algorithms)[0] : null;

  // A single account reads every source with every instance; the same links are not asked twice.
  const lastLinks = useRef<string | null>(null);
  useEffect(() => {
    if (disabled || !single) return;
    const missing = missingLinks(simulation);
    const key = JSON.stringify(missing);
    if (missing.length === 0 || lastLinks.current === key) return;
    lastLinks.current = key;
    void Promise.all(missing.map((m) => change({ id, algorithmId: m.instanceId, change: { type: 'add_data_provider', data: m.data } }))).then((answers) => {
      const first = answers.find(failed);
      if (first) toast.error('The algorithm could not be linked to the data sources.', { description: describeApiError(first.error) });
    });
  }, [simulation, disabled, single, change, id]);

  const runSteps = async (steps: AddStep[]): Promise<unknown | null> => {
    for (const s of steps) {
      const answer =
        s.kind === 'add'
          ? await addAlgorithm({ id, algorithm: s.algorithm })
          : s.kind === 'change'
            ? await change({ id, algorithmId: s.instanceId, change: { type: 'change_parameters', params: s.params } })
            : await deleteAlgorithm({ id, algorithmId: s.instanceId });
      if (failed(answer)) return answer.error;
    }
    return null;
  };

  const onAdd = async (algorithm: { id: string; label?: string; parameters: Parameters; data_sources: string[] }) => {
    setWork('add');
    try {
      const plan = addAlgorithmPlan(simulation, algorithm, titleOf);
      const error = await runSteps(plan.steps);
      if (error === null) toast.success(plan.success);
      else toast.error('The algorithm could not be added.', { description: describeApiError(error) });
      return error === null;
    } finally {
      setWork(null);
    }
  };

  // A compound edit: its requests one after another, stopping at the first failure, told by one toast.
  const compound = async (steps: AddStep[], success: string, failure: string, key: string): Promise<boolean> => {
    setWork(key);
    try {
      const error = await runSteps(steps);
      if (error === null) toast.success(success);
      else toast.error(failure, { description: describeApiError(error) });
      return error === null;
    } finally {
      setWork(null);
    }
  };

  // Resolves true when every picked row went (the card then clears its selection).
  const remove = async (keys: string[]): Promise<boolean> => {
    const picked = rows.filter((r) => keys.includes(r.key));
    const members = picked.filter((r) => r.source.kind === 'child');
    if (members.length > 0 && group) {
      const indices = members.map((m) => (m.source.kind === 'child' ? m.source.index : -1));
      return compound(
        removeMembersPlan(simulation, group[0], indices, single),
        members.length === 1 ? 'Algorithm removed.' : `${members.length} algorithms removed.`,
        'The algorithm could not be removed.',
        'remove',
      );
    }
    setWork('remove');
    try {
      const answers = await Promise.all(picked.map((r) => deleteAlgorithm({ id, algorithmId: r.source.instanceId })));
      const failures = answers.filter(failed);
      if (failures.length === 0) toast.success(picked.length === 1 ? 'Algorithm removed.' : `${picked.length} algorithms removed.`);
      else
        toast.error(failures.length === 1 ? '1 algorithm could not be removed.' : `${failures.length} algorithms could not be removed.`, {
          description: describeApiError(failures[0].error),
        });
      return failures.length === 0;
    } finally {
      setWork(null);
    }
  };

  // One change of one instance, told by one toast.
  const changeOne = async (instanceId: string, body: AlgorithmChange, success: string, failure: string, key: string): Promise<boolean> => {
    setWork(key);
    try {
      const answer = await change({ id, algorithmId: instanceId, change: body });
      if (failed(answer)) toast.error(failure, { description: describeApiError(answer.error) });
      else toast.success(success);
      return !failed(answer);
    } finally {
      setWork(null);
    }
  };

  const saveParameters = async (row: AlgorithmRow, parameters: Parameters, child?: { label: string }) => {
    if (row.source.kind === 'child') {
      const { instanceId, index } = row.source;
      const params = changeMemberParams(simulation.algorithms[instanceId], index, (m) => withSettings(m, parameters, child?.label));
      return changeOne(instanceId, { type: 'change_parameters', params }, 'Saved.', 'The changes could not be saved.', row.key);
    }
    return changeOne(row.source.instanceId, { type: 'change_parameters', params: parameters }, 'Parameters saved.', 'The parameters could not be saved.', row.key);
  };

  // The sources popover: an instance gains or loses one source; a member's tickers follow.
  const toggleSource = async (row: AlgorithmRow, sourceId: string, wasLinked: boolean) => {
    const success = wasLinked ? 'Source unlinked.' : 'Source linked.';
    if (row.source.kind === 'child') {
      const params = memberSourcesParams(simulation, row.source.instanceId, row.source.index, sourceId, wasLinked);
      if (params === null) {
        toast.error('The sources could not be changed.', { description: 'A member of a group reads at least one source.' });
        return;
      }
      await changeOne(row.source.instanceId, { type: 'change_parameters', params }, success, 'The sources could not be changed.', `sources:${row.key}`);
      return;
    }
    await changeOne(row.source.instanceId, { type: wasLinked ? 'remove_data_provider' : 'add_data_provider', data: [sourceId] }, success, 'The sources could not be changed.', `sources:${row.key}`);
  };

  const groupSelected = (instanceIds: string[], clear: () => void) => (name: string, labels: string[]) =>
    compound(groupPlan(simulation, instanceIds, name, labels), 'Grouped onto one account.', 'The algorithms could not be grouped.', 'group').then((ok) => {
      if (ok) clear();
      return ok;
    });

  const joinGroup = (groupId: string) => async (algorithm: { id: string; label?: string; parameters: Parameters; data_sources: string[] }) => {
    const params = joinGroupParams(simulation.algorithms[groupId], algorithm, names.get(algorithm.id));
    return changeOne(groupId, { type: 'change_parameters', params }, 'Algorithm added to the group.', 'The algorithm could not be added.', groupId);
  };

  const ungroup = (groupId: string) =>
    compound(ungroupPlan(simulation, groupId), 'Ungrouped; each algorithm is on its own account again.', 'The group could not be taken apart.', `ungroup:${groupId}`);

  const removeMember = (row: AlgorithmRow) => {
    if (row.source.kind !== 'child') return;
    void compound(removeMembersPlan(simulation, row.source.instanceId, [row.source.index], single), 'Algorithm removed.', 'The algorithm could not be removed.', `remove:${row.key}`);
  };

  const readsText = (row: AlgorithmRow) => {
    if (row.readsEverything) return 'Reads every source';
    const reads = row.algorithm.data_sources;
    if (reads.length === 0) return row.children ? `Group of ${formatCount(row.children.length)} · reads nothing yet` : 'Reads nothing yet';
    const all = Object.keys(simulation.data ?? {});
    if (!row.children && all.length > 1 && all.every((s) => reads.includes(s))) return 'Reads every source';
    const labels = reads.map((s) => {
      const source = simulation.data?.[s];
      return source ? symbols.tickerSymbol(String(source.ticker)) : s.slice(0, 8);
    });
    return row.children ? `Group of ${formatCount(row.children.length)} · reads ${labels.join(', ')}` : `Reads ${labels.join(', ')}`;
  };
  const taken = group ? childrenOf(group[1]).map((c) => c.label) : rows.map((r) => titleOf(r.algorithm));
  const footer = single && group ? togetherFooter(childrenOf(group[1]).length) : null;
  const linkable = useLinkableSources(simulation.data, symbols.tickerSymbol);
  // Grouping is offered on several accounts, for the plain instances picked.
  const groupable = (picked: string[]) =>
    single ? [] : rows.filter((r) => picked.includes(r.key) && r.source.kind === 'instance' && !r.children).map((r) => r.key);

  const rowActions = (row: AlgorithmRow, parent?: AlgorithmRow) => {
    const sourcesPopover = (
      <AlgorithmSourcesPopover sources={linkable} linked={row.algorithm.data_sources} isBusy={work === `sources:${row.key}`} disabled={busy} onToggle={(sourceId, wasLinked) => void toggleSource(row, sourceId, wasLinked)} />
    );
    if (row.source.kind === 'child') {
      const members = childrenOf(simulation.algorithms[row.source.instanceId]);
      const index = row.source.index;
      const label = members[index]?.label ?? titleOf(row.algorithm);
      return (
        <>
          {sourcesPopover}
          <ConfigureAlgorithmDialog
            algorithmId={row.key}
            algorithm={row.algorithm}
            definition={definitionOf(row.algorithm.id)}
            child={{ label, taken: members.filter((_, i) => i !== index).map((c) => c.label) }}
            onSave={(parameters, child) => saveParameters(row, parameters, child)}
          />
          {parent && !single && (
            <Button variant="ghost" size="icon" className="size-7" aria-label={`Remove ${label} from the group`} disabled={busy} onClick={() => removeMember(row)}>
              ×
            </Button>
          )}
        </>
      );
    }
    if (row.children) {
      const groupId = row.source.instanceId;
      return (
        <>
          {sourcesPopover}
          <AddAlgorithmDialog joining={{ taken: childrenOf(simulation.algorithms[groupId]).map((c) => c.label) }} disabled={disabled || busy} onAdd={joinGroup(groupId)} />
          <Tooltip content="Ungroup: one account per algorithm again">
            <Button variant="ghost" size="sm" className="h-7 px-2 text-xs" disabled={busy} onClick={() => void ungroup(groupId)}>
              {work === `ungroup:${groupId}` ? <Loader2 className="animate-spin" aria-hidden /> : <Ungroup aria-hidden />}
              Ungroup
            </Button>
          </Tooltip>
        </>
      );
    }
    return (
      <>
        {!single && sourcesPopover}
        <ConfigureAlgorithmDialog algorithmId={row.key} algorithm={row.algorithm} definition={definitionOf(row.algorithm.id)} onSave={(parameters) => saveParameters(row, parameters)} />
      </>
    );
  };

  return (
    <AlgorithmCard
      rows={rows}
      single={single}
      disabled={disabled}
      isRemoving={work === 'remove'}
      isBusy={busy}
      onRemove={remove}
      sources={linkable}
      describe={readsText}
      rowActions={(row, _definition, parent) => rowActions(row, parent)}
      selectionActions={
        single
          ? undefined
          : (picked, clear) => {
              const members = groupable(picked);
              return (
                <GroupAlgorithmsDialog
                  members={members.map((k) => {
                    const a = simulation.algorithms[k];
                    return { title: titleOf(a), name: names.get(a.id) };
                  })}
                  disabled={disabled || busy}
                  onGroup={groupSelected(members, clear)}
                />
              );
            }
      }
      footer={footer && <span className="text-muted-foreground">{footer}</span>}
      addAction={
        <AddAlgorithmDialog
          single={single && rows.length === 0}
          joining={single && rows.length > 0 ? { taken } : undefined}
          disabled={disabled || busy}
          onAdd={onAdd}
        />
      }
    />
  );
}

// ---- account card ------------------------------------------------------------------------

function FeeField({ simulation, field, label }: { simulation: Runner; field: 'maker_fee' | 'taker_fee'; label: string }) {
  const [update, { isLoading }] = useUpdateSimulationMutation();
  const fee = simulation.config[field];
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const lower = label.toLowerCase();
  const problem = editing ? validateFeePercent(text) : null;

  const save = async () => {
    setEditing(false);
    const decision = feeSave(simulation.config, field, label, text);
    if (decision.kind === 'problem') {
      toast.error(decision.title, { description: decision.detail });
      return;
    }
    if (decision.kind === 'unchanged') return;
    const answer = await update({ id: simulation.id, type: runnerUpdateTag(simulation.type), config: decision.config });
    if (failed(answer)) toast.error(`The ${lower} could not be saved.`, { description: describeApiError(answer.error) });
    else toast.success(`${label} updated.`);
  };

  if (editing)
    return (
      <span className="flex flex-col gap-0.5">
        <span className="flex items-center gap-1">
          <Input
            autoFocus
            type="number"
            step="0.01"
            min={0}
            max={100}
            aria-label={`${label}, in percent`}
            className="h-7 w-24"
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => void save()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
              if (e.key === 'Escape') setEditing(false);
            }}
          />
          <span>%</span>
          <Button variant="ghost" size="icon" className="size-7" aria-label={`Save ${lower}`} onMouseDown={(e) => e.preventDefault()} onClick={() => void save()}>
            <Check aria-hidden />
          </Button>
        </span>
        {problem && <span className="text-xs text-amber-600">{problem}</span>}
      </span>
    );
  return (
    <span className="group flex items-center gap-1">
      <span className="tabular-nums">{formatFeePercent(fee)}</span>
      {isLoading ? (
        <Loader2 className="size-4 animate-spin" aria-hidden />
      ) : (
        <Button
          variant="ghost"
          size="icon"
          className="size-6 opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
          aria-label={`Edit ${lower}`}
          onClick={() => {
            setText(String(feeToPercent(fee)));
            setEditing(true);
          }}
        >
          <Pencil aria-hidden />
        </Button>
      )}
    </span>
  );
}

function AccountRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-start justify-between gap-3 text-sm">
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="text-right">{children}</dd>
    </div>
  );
}

export function SimulationAccountCard({ simulation, disabled }: { simulation: Runner; disabled: boolean }) {
  const symbols = useSymbols();
  const config = simulation.config;
  const holdings = Object.entries(config.initial_holdings ?? {});
  const quote = config.primary_quote_asset ? symbols.assetSymbol(config.primary_quote_asset) : '—';
  const margin = config.margin ?? null;
  return (
    <SetupCard title="Account" label="Account" disabled={disabled}>
      <dl className="flex flex-col gap-1.5">
        <AccountRow label="Starts with">
          {holdings.length === 0
            ? 'Nothing'
            : holdings.map(([asset, amount]) => (
                <div key={asset} className="tabular-nums">
                  {formatQuantity(amount)} {symbols.assetSymbol(asset)}
                </div>
              ))}
        </AccountRow>
        <AccountRow label="Maker fee">
          <FeeField simulation={simulation} field="maker_fee" label="Maker fee" />
        </AccountRow>
        <AccountRow label="Taker fee">
          <FeeField simulation={simulation} field="taker_fee" label="Taker fee" />
        </AccountRow>
        <AccountRow label="Valued in">
          <Tooltip content="Fixed when the simulation was created — every run's results are stated in it.">
            <span className="inline-flex items-center gap-1">
              {quote}
              <Lock className="size-3" aria-hidden />
            </span>
          </Tooltip>
        </AccountRow>
        <AccountRow label="Margin">
          <Tooltip content={margin ? 'Fixed when the simulation was created.' : 'Spot: the account trades only what it holds. Margin is chosen when a simulation is created.'}>
            <span className="inline-flex items-center gap-1">
              {describeMargin(margin)}
              <Lock className="size-3" aria-hidden />
            </span>
          </Tooltip>
        </AccountRow>
        <AccountRow label="Arrangement">{simulationTypeLabel(simulation)}</AccountRow>
        <AccountRow label="Created">{formatDateTime(simulation.created_at) ?? '—'}</AccountRow>
      </dl>
      <Badge className="sr-only">{simulation.type}</Badge>
    </SetupCard>
  );
}
