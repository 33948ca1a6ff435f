// The five-step wizard that sets up a new runner: details, balances, data, algorithms, review.
// Nothing reaches the engine before the create button is pressed.
import { useState, type FormEvent, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import { ArrowLeft, ArrowRight, Check, Loader2, Plus, Trash2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import { Checkbox, Dialog, DialogContent, DialogDescription, DialogTitle, RadioGroup, RadioItem, Switch } from '@/components/ui/overlay';
import { describeApiError } from '@/api/errors';
import { useCreateSimulationMutation, useGetAlgorithmsQuery, useGetAssetsQuery, useGetTickersQuery } from '@/api/endpoints';
import type { AssetRecord, DataSourceDescription } from '@/api/records';
import { cn } from '@/lib/cn';
import { apiRangeToDays, dayRangeToApi } from '@/lib/dayRange';
import { algorithmTitle, formatNumber } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { Toolbar } from '@/shell/DashboardLayout';
import { AddAlgorithmDialog, ConfigureAlgorithmDialog } from './algorithms';
import {
  addBalance,
  addDraftAlgorithm,
  addDraftDataSources,
  buildCreateRequest,
  describeMargin,
  emptyDraft,
  familyOfKind,
  groupChildrenOf,
  holdsOneSetup,
  isAmountComplete,
  isSweepKind,
  kindOf,
  linkEverySourceOfSingle,
  listPathOf,
  marginConfigOf,
  MAX_AMOUNT_DECIMALS,
  parseNumericField,
  removeBalance,
  removeDraftAlgorithms,
  removeDraftDataSources,
  restepDraftDataSources,
  retimeDraftDataSources,
  setDraftAlgorithmChild,
  setDraftAlgorithmParameters,
  setDraftKind,
  SIMULATION_KINDS,
  simulationPathOf,
  sourceTypeOf,
  toggleDraftAlgorithmSource,
  toggleRestriction,
  validateAlgorithms,
  validateAmount,
  validateBalances,
  validateData,
  validateDetails,
  validateDraft,
  validateFeePercent,
  validateLeverageLevels,
  validateMarginBar,
  validateName,
  validateRatePercent,
  type Balance,
  type Family,
  type MarginDraft,
  type SimulationDraft,
} from './draft';
import { AddDataSourceDialog, AssetPicker, type Timing } from './pickers';

const STEPS = [
  { id: 'details', label: 'Details', description: 'What the simulation is called, how it runs, what it costs.', blocker: validateDetails },
  { id: 'balances', label: 'Balances', description: 'The funds the simulation starts with.', blocker: validateBalances },
  { id: 'data', label: 'Data', description: 'The market data the algorithms will read — recorded, or streamed as it happens.', blocker: validateData },
  { id: 'algorithms', label: 'Algorithms', description: 'What trades the balances, and what each of them reads.', blocker: validateAlgorithms },
  { id: 'review', label: 'Review', description: 'Everything the simulation will be created with.', blocker: () => null },
] as const;
const AFTER_CREATE = [
  { id: 'list', label: 'Back to list' },
  { id: 'open', label: 'Open it' },
  { id: 'another', label: 'Create another' },
] as const;
type AfterCreate = (typeof AFTER_CREATE)[number]['id'];

// The furthest step the draft may reach: the first one that blocks, else the review.
export function furthestStep(draft: SimulationDraft): number {
  const at = STEPS.findIndex((s) => s.blocker(draft) !== null);
  return at < 0 ? STEPS.length - 1 : at;
}

const countText = (n: number, noun: string) => (n === 0 ? 'None' : `${n} ${noun}${n === 1 ? '' : 's'}`);

function timingOf(sources: Record<string, DataSourceDescription>): Timing | null {
  const first = Object.values(sources)[0];
  if (!first) return null;
  if (first.type === 'live') return { type: 'live', interval: first.interval };
  const days = apiRangeToDays(first.start, first.end);
  return days ? { type: 'historical', ...days, interval: first.interval } : null;
}

function Field({ label, note, message, children }: { label: string; note?: string; message?: string | null; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-sm font-medium">{label}</span>
      {children}
      {note && <p className="text-xs text-muted-foreground">{note}</p>}
      {message && <p className="text-xs text-amber-600">{message}</p>}
    </div>
  );
}

function NumberText({ id, value, onChange, step, disabled, label }: { id: string; value: string; onChange: (v: string) => void; step: string; disabled: boolean; label: string }) {
  return (
    <Input id={id} aria-label={label} type="number" inputMode="decimal" min={0} step={step} className="w-32" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
  );
}

function BalanceTable({ balances, assets, onRemove }: { balances: Balance[]; assets: AssetRecord[]; onRemove?: (asset: string) => void }) {
  return (
    <table className="w-full text-sm">
      <thead>
        <tr className="text-left text-muted-foreground">
          <th className="py-1 font-medium">Asset</th>
          <th className="py-1 text-right font-medium">Amount</th>
          {onRemove && <th />}
        </tr>
      </thead>
      <tbody>
        {balances.map((b) => {
          const a = assets.find((x) => x.id === b.asset);
          return (
            <tr key={b.asset} className="border-t">
              <td className="py-1.5">{a ? <><b>{a.symbol}</b> {a.name}</> : b.asset}</td>
              <td className="py-1.5 text-right tabular-nums">{formatNumber(b.amount, MAX_AMOUNT_DECIMALS)}</td>
              {onRemove && (
                <td className="w-8 text-right">
                  <Button variant="ghost" size="icon" className="size-7" aria-label={a ? `Remove ${a.symbol}` : 'Remove asset'} onClick={() => onRemove(b.asset)}>
                    <Trash2 aria-hidden />
                  </Button>
                </td>
              )}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

export function NewSimulationPage({ family = 'simulation' }: { family?: Family }) {
  const navigate = useNavigate();
  const [draft, setDraftRaw] = useState(() => emptyDraft(family));
  const [step, setStep] = useState(0);
  const [after, setAfter] = useState<AfterCreate>('list');
  const [nameTouched, setNameTouched] = useState(false);
  const [pickedAsset, setPickedAsset] = useState<string | null>(null);
  const [amount, setAmount] = useState('');
  const [create, { isLoading: creating }] = useCreateSimulationMutation();
  const assets = useGetAssetsQuery(undefined);
  const tickers = useGetTickersQuery(undefined);
  const definitions = useGetAlgorithmsQuery();
  const assetList = assets.data ?? [];
  const tickerList = tickers.data ?? [];
  const definitionList = definitions.data ?? [];

  const setDraft = (change: (d: SimulationDraft) => SimulationDraft) => setDraftRaw((d) => linkEverySourceOfSingle(change(d)));
  const kind = kindOf(draft.kind);
  const liveFamily = kind.family === 'live';
  const furthest = furthestStep(draft);
  const reachable = Math.max(furthest, step);
  const go = (to: number) => {
    if (creating) return;
    setStep(Math.min(Math.max(0, to), reachable));
  };
  const blocker = step === STEPS.length - 1 ? validateDraft(draft) : STEPS[step].blocker(draft);
  const symbolOf = (tickerId: string) => tickerList.find((t) => t.id === tickerId)?.symbol;
  const sourceLabel = (tickerId: string) => symbolOf(tickerId) ?? tickerId.slice(0, 8);

  const pendingAsset =
    pickedAsset ?? (draft.primaryQuoteAsset && !draft.balances.some((b) => b.asset === draft.primaryQuoteAsset) ? draft.primaryQuoteAsset : null);
  const canAddBalance = pendingAsset !== null && isAmountComplete(amount);
  const addPending = () => {
    if (!canAddBalance || pendingAsset === null) return;
    const n = parseNumericField(amount)!;
    setDraft((d) => ({ ...d, balances: addBalance(d.balances, pendingAsset, n) }));
    setPickedAsset(null);
    setAmount('');
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (step !== STEPS.length - 1 || validateDraft(draft) !== null || creating) return;
    const body = buildCreateRequest(draft, symbolOf);
    const result = await create(body);
    if ('error' in result) {
      toast.error(liveFamily ? 'Could not create live simulation' : 'Could not create simulation', { description: describeApiError(result.error) });
      return;
    }
    toast.success(liveFamily ? 'Live simulation created' : 'Simulation created', { description: draft.name.trim() });
    if (after === 'open') navigate(simulationPathOf(kind.family, result.data));
    else if (after === 'another') {
      setDraftRaw(emptyDraft(family));
      setPickedAsset(null);
      setAmount('');
      setNameTouched(false);
      setStep(0);
    } else navigate(listPathOf(kind.family));
  };

  const grouped = holdsOneSetup(draft.kind) && draft.algorithms.length >= 2;
  const children = grouped ? groupChildrenOf(draft) : [];
  const sourceIds = Object.keys(draft.dataSources);
  const margin = draft.margin;
  const setMargin = (change: Partial<MarginDraft>) => setDraft((d) => ({ ...d, margin: { ...d.margin, ...change } }));
  const quote = assetList.find((a) => a.id === draft.primaryQuoteAsset);
  const definitionOf = (id: string) => definitionList.find((d) => d.id === id);
  const rowTitle = (a: SimulationDraft['algorithms'][number]) => algorithmTitle(a, definitionOf(a.id)?.name);

  const details = (
    <div className="flex flex-col gap-5">
      <Field label="Name" message={nameTouched ? validateName(draft.name) : null}>
        <Input
          autoFocus
          aria-label="Name"
          placeholder="New simulation"
          value={draft.name}
          disabled={creating}
          onChange={(e) => {
            setNameTouched(true);
            const name = e.target.value;
            setDraft((d) => ({ ...d, name }));
          }}
          onBlur={() => setNameTouched(true)}
        />
      </Field>
      <Field label="Type">
        <RadioGroup value={draft.kind} onValueChange={(v) => setDraft((d) => setDraftKind(d, v as SimulationDraft['kind']))} disabled={creating} className="flex flex-col gap-2">
          {SIMULATION_KINDS.map((k) => (
            <label key={k.id} htmlFor={`kind-${k.id}`} className="flex items-start gap-2">
              <RadioItem id={`kind-${k.id}`} value={k.id} className="mt-0.5" />
              <span>
                <span className="text-sm font-medium">{k.label}</span>
                <span className="block text-xs text-muted-foreground">{k.description}</span>
              </span>
            </label>
          ))}
        </RadioGroup>
      </Field>
      <Field label="Quote asset" note="Net worth and every return are valued in this asset. It cannot be changed once the simulation is created.">
        <AssetPicker aria-label="Quote asset" value={draft.primaryQuoteAsset} disabled={creating} onChange={(id) => setDraft((d) => ({ ...d, primaryQuoteAsset: id }))} />
      </Field>
      <Field label="Fees" note="Charged per trade, as a percentage of its value.">
        <div className="flex flex-wrap gap-4">
          {(
            [
              ['Maker fee (%)', 'makerFeePercent'],
              ['Taker fee (%)', 'takerFeePercent'],
            ] as const
          ).map(([label, key]) => (
            <span key={key} className="flex flex-col gap-1">
              <Label htmlFor={key}>{label}</Label>
              <Input id={key} type="number" inputMode="decimal" step="0.01" min={0} max={100} className="w-32" value={draft[key]} disabled={creating} onChange={(e) => {
                const v = e.target.value;
                setDraft((d) => ({ ...d, [key]: v }));
              }} />
              {validateFeePercent(draft[key]) && <span className="text-xs text-amber-600">{validateFeePercent(draft[key])}</span>}
            </span>
          ))}
        </div>
      </Field>
      <Field
        label="Margin"
        note={
          margin.enabled
            ? 'The account may borrow to fund an order at one of the leverage levels offered, pays interest on what it owes, and is called and liquidated by its margin level.'
            : 'Spot: the account trades only what it holds and cannot lose more than it started with.'
        }
      >
        <span className="flex items-center gap-2 text-sm">
          <Switch id="margin-account" checked={margin.enabled} disabled={creating} onCheckedChange={(c) => setMargin({ enabled: c })} />
          <Label htmlFor="margin-account">Margin account</Label>
        </span>
      </Field>
      {margin.enabled && (
        <div className="flex flex-col gap-3 rounded-md border p-3">
          <Field
            label="Leverage levels offered"
            message={validateLeverageLevels(margin.leverageLevels)}
            note={validateLeverageLevels(margin.leverageLevels) ? undefined : 'Ascending, each above 1, at most 8. An order asks for one of them; spot (1x) is always accepted.'}
          >
            <Input aria-label="Leverage levels offered" placeholder="2, 3" className="w-48" value={margin.leverageLevels} disabled={creating} onChange={(e) => setMargin({ leverageLevels: e.target.value })} />
          </Field>
          <div className="flex flex-wrap gap-4">
            {(
              [
                ['Margin call at', 'marginCallLevel', '0.01', validateMarginBar],
                ['Call clears above', 'normalLevel', '0.01', validateMarginBar],
                ['Liquidation at', 'liquidationLevel', '0.01', validateMarginBar],
                ['Interest (% per hour)', 'hourlyInterestPercent', '0.0001', validateRatePercent],
                ['Liquidation fee (%)', 'liquidationFeePercent', '0.01', validateRatePercent],
              ] as const
            ).map(([label, key, stepText, check]) => (
              <Field key={key} label={label} message={check(margin[key])}>
                <NumberText id={key} label={label} value={margin[key]} step={stepText} disabled={creating} onChange={(v) => setMargin({ [key]: v })} />
              </Field>
            ))}
          </div>
          <p className="text-xs text-muted-foreground">
            Margin level is total assets over total liabilities. The bars are Binance's cross-margin ones by default: a call at 1.3 that clears above 1.5, and a liquidation at 1.1.
          </p>
        </div>
      )}
    </div>
  );

  const balances = (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-end gap-3">
        <Field label="Asset">
          <AssetPicker aria-label="Balance asset" value={pendingAsset} disabled={creating} onChange={setPickedAsset} />
        </Field>
        <Field label="Amount">
          <Input
            aria-label="Amount"
            type="number"
            inputMode="decimal"
            step="any"
            min={0}
            placeholder="1000"
            className="w-40"
            value={amount}
            disabled={creating}
            onChange={(e) => setAmount(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                addPending();
              }
            }}
          />
        </Field>
        <Button type="button" variant="outline" disabled={!canAddBalance || creating} onClick={addPending}>
          <Plus aria-hidden />
          Add
        </Button>
      </div>
      {validateAmount(amount) && <p className="text-xs text-amber-600">{validateAmount(amount)}</p>}
      {draft.balances.length === 0 ? (
        <p className="text-sm text-muted-foreground">No balances yet. Pick an asset and an amount above.</p>
      ) : (
        <BalanceTable balances={draft.balances} assets={assetList} onRemove={(a) => setDraft((d) => ({ ...d, balances: removeBalance(d.balances, a) }))} />
      )}
    </div>
  );

  const data = (
    <div className="flex flex-col gap-2 rounded-md border p-3">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{isSweepKind(draft.kind) ? 'Instruments' : 'Data sources'}</span>
        <AddDataSourceDialog
          sourceType={sourceTypeOf(draft.kind)}
          defaults={timingOf(draft.dataSources)}
          existingSources={sourceIds.length}
          primaryQuoteAsset={draft.primaryQuoteAsset}
          disabled={creating}
          onRetime={async (timing) => {
            setDraft((d) => ({
              ...d,
              dataSources:
                timing.type === 'historical'
                  ? retimeDraftDataSources(d.dataSources, { ...dayRangeToApi(timing.start, timing.end), interval: timing.interval })
                  : restepDraftDataSources(d.dataSources, timing.interval),
            }));
            return true;
          }}
          onAdd={async (descriptions) => {
            setDraft((d) => ({ ...d, dataSources: addDraftDataSources(d.dataSources, descriptions) }));
            return [];
          }}
        />
      </div>
      {sourceIds.length === 0 ? (
        <p className="text-sm text-muted-foreground">No data sources yet.</p>
      ) : (
        <ul className="flex flex-col gap-1" aria-label="Data sources">
          {Object.entries(draft.dataSources).map(([id, d]) => {
            const days = d.type === 'historical' ? apiRangeToDays(d.start, d.end) : null;
            return (
              <li key={id} className="flex items-center gap-2 text-sm">
                <b>{sourceLabel(d.ticker)}</b>
                <span className="text-muted-foreground">
                  {d.interval}
                  {days ? ` · ${days.start} to ${days.end}` : d.type === 'live' ? ` · ${d.venue}` : ''}
                </span>
                <Button variant="ghost" size="icon" className="ml-auto size-7" aria-label={`Remove ${sourceLabel(d.ticker)}`} onClick={() => setDraft((x) => removeDraftDataSources(x, [id]))}>
                  <Trash2 aria-hidden />
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );

  const taken = grouped ? children.map((c) => c.label) : draft.algorithms.map(rowTitle);
  const algorithms = (
    <div className="flex flex-col gap-2 rounded-md border p-3">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">Algorithms</span>
        <AddAlgorithmDialog
          single={holdsOneSetup(draft.kind) && draft.algorithms.length === 0}
          sweep={isSweepKind(draft.kind)}
          joining={holdsOneSetup(draft.kind) && draft.algorithms.length > 0 ? { taken } : undefined}
          disabled={creating}
          onAdd={async (a) => {
            setDraft((d) => ({ ...d, algorithms: addDraftAlgorithm(d.algorithms, a) }));
            return true;
          }}
        />
      </div>
      {draft.algorithms.length === 0 ? (
        <p className="text-sm text-muted-foreground">No algorithms yet.</p>
      ) : (
        <ul className="flex flex-col gap-1" aria-label="Algorithms">
          {draft.algorithms.map((a, i) => {
            const linksShown = !isSweepKind(draft.kind) && !(holdsOneSetup(draft.kind) && draft.algorithms.length === 1);
            const reads = grouped && a.data_sources.length === 0 ? sourceIds : a.data_sources;
            return (
              <li key={a.key} className="flex flex-wrap items-center gap-2 text-sm">
                <b>{grouped ? children[i].label : rowTitle(a)}</b>
                <span className="text-muted-foreground">{grouped && children[i].tickers === null ? 'reads every source' : `${reads.length} of ${sourceIds.length} sources`}</span>
                {linksShown &&
                  Object.entries(draft.dataSources).map(([id, d]) => (
                    <label key={id} className="flex items-center gap-1 text-xs">
                      <Checkbox
                        checked={reads.includes(id)}
                        aria-label={`${rowTitle(a)} reads ${sourceLabel(d.ticker)}`}
                        onCheckedChange={() =>
                          setDraft((x) => ({
                            ...x,
                            algorithms: grouped
                              ? x.algorithms.map((y) => (y.key === a.key ? { ...y, data_sources: toggleRestriction(y.data_sources, sourceIds, id) } : y))
                              : toggleDraftAlgorithmSource(x.algorithms, a.key, id),
                          }))
                        }
                      />
                      {sourceLabel(d.ticker)}
                    </label>
                  ))}
                <span className="ml-auto flex items-center">
                  <ConfigureAlgorithmDialog
                    algorithmId={a.key}
                    algorithm={a}
                    definition={definitionOf(a.id)}
                    child={grouped ? { label: children[i].label, taken: children.filter((_, j) => j !== i).map((c) => c.label) } : undefined}
                    onSave={async (parameters, child) => {
                      setDraft((x) => {
                        let list = setDraftAlgorithmParameters(x.algorithms, a.key, parameters);
                        if (child) list = setDraftAlgorithmChild(list, a.key, child);
                        return { ...x, algorithms: list };
                      });
                      return true;
                    }}
                  />
                  <Button variant="ghost" size="icon" className="size-7" aria-label={`Remove ${rowTitle(a)}`} onClick={() => setDraft((x) => ({ ...x, algorithms: removeDraftAlgorithms(x.algorithms, [a.key]) }))}>
                    <Trash2 aria-hidden />
                  </Button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {grouped && <p className="text-xs text-muted-foreground">{draft.algorithms.length} algorithms on one account, traded together</p>}
    </div>
  );

  const sweep = isSweepKind(draft.kind);
  const nAlg = draft.algorithms.length;
  const algorithmsText =
    sweep && nAlg > 0
      ? `${nAlg === 1 ? '1 algorithm' : `${nAlg} algorithms on one account`}, run once on each of ${countText(sourceIds.length, 'instrument')}`
      : holdsOneSetup(draft.kind) && nAlg >= 2
        ? `${nAlg} algorithms on one account`
        : countText(nAlg, 'algorithm');
  const review = (
    <div className="flex flex-col gap-4">
      <dl className="grid grid-cols-[10rem_1fr] gap-x-4 gap-y-1.5 text-sm">
        <dt className="text-muted-foreground">Name</dt>
        <dd>{draft.name.trim()}</dd>
        <dt className="text-muted-foreground">Type</dt>
        <dd>{kind.label}</dd>
        <dt className="text-muted-foreground">Quote asset</dt>
        <dd>{quote ? `${quote.symbol} — ${quote.name}` : (draft.primaryQuoteAsset ?? '—')}</dd>
        <dt className="text-muted-foreground">Maker fee</dt>
        <dd>{draft.makerFeePercent}%</dd>
        <dt className="text-muted-foreground">Taker fee</dt>
        <dd>{draft.takerFeePercent}%</dd>
        <dt className="text-muted-foreground">Margin</dt>
        <dd>{describeMargin(marginConfigOf(draft.margin))}</dd>
        <dt className="text-muted-foreground">{sweep ? 'Instruments' : 'Data sources'}</dt>
        <dd>{countText(sourceIds.length, sweep ? 'instrument' : 'data source')}</dd>
        <dt className="text-muted-foreground">Algorithms</dt>
        <dd>{algorithmsText}</dd>
      </dl>
      <div>
        <p className="mb-1 text-sm font-medium">Initial balances</p>
        {draft.balances.length === 0 ? (
          <p className="text-sm text-muted-foreground">No balances — go back a step and add at least one.</p>
        ) : (
          <BalanceTable balances={draft.balances} assets={assetList} />
        )}
      </div>
      <div>
        <p className="mb-1 text-sm font-medium">After creating</p>
        <div className="flex flex-wrap gap-4">
          {AFTER_CREATE.map((c) => (
            <span key={c.id} className="flex items-center gap-1.5 text-sm">
              <Checkbox id={`after-${c.id}`} checked={after === c.id} disabled={creating} onCheckedChange={(v) => v === true && setAfter(c.id)} />
              <Label htmlFor={`after-${c.id}`}>{c.label}</Label>
            </span>
          ))}
        </div>
      </div>
    </div>
  );

  const bodies = [details, balances, data, algorithms, review];
  const cancel = () => navigate(listPathOf(family));
  const home = listPathOf(family);
  const last = step === STEPS.length - 1;
  const liveDraft = familyOfKind(draft.kind) === 'live';

  return (
    <>
      <Toolbar>
        <Button variant="ghost" size="sm" asChild>
          <Link to={home}>
            <ArrowLeft aria-hidden />
            {family === 'live' ? 'Live' : 'Simulations'}
          </Link>
        </Button>
        <h1 className="text-sm font-semibold">{family === 'live' ? 'New Live Simulation' : 'New Simulation'}</h1>
      </Toolbar>
      <Dialog open onOpenChange={(open) => !open && !creating && cancel()}>
        <DialogContent
          className="max-w-3xl"
          hideClose={creating}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => creating && e.preventDefault()}
        >
          <DialogTitle>{liveDraft ? 'New live simulation' : 'New simulation'}</DialogTitle>
          <DialogDescription>{STEPS[step].description}</DialogDescription>
          <nav aria-label="Steps" className="flex flex-wrap gap-1">
            {STEPS.map((s, i) => {
              const done = i < step && s.blocker(draft) === null;
              return (
                <Button
                  key={s.id}
                  type="button"
                  size="sm"
                  variant={i === step ? 'secondary' : 'ghost'}
                  aria-current={i === step ? 'step' : undefined}
                  disabled={creating || i > reachable}
                  onClick={() => go(i)}
                >
                  <span className={cn('flex size-5 items-center justify-center rounded-full border text-xs', i === step && 'border-primary')}>
                    {done ? <Check className="size-3" aria-hidden /> : i + 1}
                  </span>
                  {s.label}
                </Button>
              );
            })}
          </nav>
          <div className="h-1 overflow-hidden rounded-full bg-muted">
            <div className={cn('h-full bg-primary transition-all', creating && 'animate-pulse')} style={{ width: `${((step + 1) / STEPS.length) * 100}%` }} />
          </div>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (last) void submit();
            }}
            className="flex flex-col gap-4"
          >
            <fieldset disabled={creating} className="min-h-64">
              {bodies[step]}
            </fieldset>
            <div className="flex items-center justify-between gap-2 border-t pt-3">
              {step === 0 ? (
                <Button type="button" variant="outline" disabled={creating} onClick={cancel}>
                  Cancel
                </Button>
              ) : (
                <Button type="button" variant="outline" disabled={creating} onClick={() => go(step - 1)}>
                  <ArrowLeft aria-hidden />
                  Back
                </Button>
              )}
              <span className="text-center text-sm text-amber-600" data-testid="step-blocker">
                {blocker}
              </span>
              {last ? (
                <Button key="create" type="submit" disabled={validateDraft(draft) !== null || creating}>
                  {creating && <Loader2 className="animate-spin" aria-hidden />}
                  {liveDraft ? 'Create live simulation' : 'Create simulation'}
                </Button>
              ) : (
                // Its own element: a click that moves to the review step must not land on the
                // submit button drawn in its place (the browser would then submit the form).
                <Button
                  key="next"
                  type="button"
                  disabled={STEPS[step].blocker(draft) !== null || creating}
                  onClick={(e) => {
                    e.preventDefault();
                    go(step + 1);
                  }}
                >
                  Next
                  <ArrowRight aria-hidden />
                </Button>
              )}
            </div>
          </form>
        </DialogContent>
      </Dialog>
    </>
  );
}

export const NewLiveSimulationPage = () => <NewSimulationPage family="live" />;

