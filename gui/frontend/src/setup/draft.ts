// The simulation draft: everything the set-up wizard collects before a runner is created, the
// rules that decide whether it may be created, and its conversion into the engine's create
// request. Pure values and functions: every operation returns a new value.
import { formatLevel, formatMagnitudePercent, formatNumber } from '@/lib/format';
import type { AlgorithmDescription, DataSourceDescription, MarginConfig, MarginSettings, Parameters, RunnerDescription, RunnerKindType } from '@/api/records';

export type Family = 'simulation' | 'live';
export type KindId = 'single' | 'multi' | 'sweep' | 'live' | 'live-multi';

export interface SimulationKind {
  id: KindId;
  family: Family;
  type: RunnerKindType;
  label: string;
  description: string;
}

export const SIMULATION_KINDS: readonly SimulationKind[] = [
  {
    id: 'single',
    family: 'simulation',
    type: 'simulation',
    label: 'Single account',
    description: 'One portfolio. Every algorithm you add trades the same balance, and the run is their combined result.',
  },
  {
    id: 'multi',
    family: 'simulation',
    type: 'multi_simulation',
    label: 'Comparison',
    description:
      'One portfolio per algorithm. Each starts from the same balances and is scored on its own, so the run compares them.',
  },
  {
    id: 'sweep',
    family: 'simulation',
    type: 'sweep_simulation',
    label: 'Instrument sweep',
    description:
      'One setup, one portfolio per instrument. The same algorithm and balances run on every instrument, each scored on its own, so the run compares the instruments.',
  },
  {
    id: 'live',
    family: 'live',
    type: 'paper',
    label: 'Live simulation',
    description:
      'One portfolio, trading against the market as it moves. Execution is simulated and no capital is at risk; the run goes on until it is stopped.',
  },
  {
    id: 'live-multi',
    family: 'live',
    type: 'multi_paper',
    label: 'Live comparison',
    description:
      'One portfolio per algorithm against the live market, each scored on its own. Execution is simulated and no capital is at risk.',
  },
];

export const SIMULATION_KIND_LABELS: Record<KindId, string> = Object.fromEntries(
  SIMULATION_KINDS.map((k) => [k.id, k.label]),
) as Record<KindId, string>;

export function kindOf(id: KindId): SimulationKind {
  return SIMULATION_KINDS.find((k) => k.id === id) ?? SIMULATION_KINDS[0];
}
export const familyOfKind = (id: KindId): Family => kindOf(id).family;
export const isSingleAccountKind = (id: KindId) => !/^(multi_|sweep_)/.test(kindOf(id).type);
export const isSweepKind = (id: KindId) => kindOf(id).type.startsWith('sweep_');
export const holdsOneSetup = (id: KindId) => isSingleAccountKind(id) || isSweepKind(id);
export const sourceTypeOf = (id: KindId): 'historical' | 'live' => (familyOfKind(id) === 'live' ? 'live' : 'historical');

export const MAX_AMOUNT_DECIMALS = 6;
export const MAX_LEVERAGE_LEVELS = 8;
export const GROUP_ALGORITHM_ID = 'c4a7d2e9-3f1b-4e68-9a5c-7b2d8e1f0a36';

export interface Balance {
  asset: string;
  amount: number;
}
export interface DraftAlgorithm {
  key: string;
  id: string;
  label?: string;
  parameters?: Parameters;
  data_sources: string[];
}
export interface MarginDraft {
  enabled: boolean;
  leverageLevels: string;
  marginCallLevel: string;
  normalLevel: string;
  liquidationLevel: string;
  hourlyInterestPercent: string;
  liquidationFeePercent: string;
}
export const DEFAULT_MARGIN_DRAFT: MarginDraft = Object.freeze({
  enabled: false,
  leverageLevels: '2, 3',
  marginCallLevel: '1.3',
  normalLevel: '1.5',
  liquidationLevel: '1.1',
  hourlyInterestPercent: '0.001',
  liquidationFeePercent: '2',
});
export interface SimulationDraft {
  name: string;
  kind: KindId;
  primaryQuoteAsset: string | null;
  balances: Balance[];
  makerFeePercent: string;
  takerFeePercent: string;
  margin: MarginDraft;
  dataSources: Record<string, DataSourceDescription>;
  algorithms: DraftAlgorithm[];
}
export interface ChildSpec {
  label: string;
  algorithm: string;
  parameters?: Parameters;
  tickers: string[] | null;
}

export type IdSource = () => string;

// A random version-4 UUID in hyphenated lower-case text.
export function newDraftId(): string {
  return crypto.randomUUID().toLowerCase();
}

// ---- numbers -----------------------------------------------------------------------------

const round15 = (x: number) => Number(x.toPrecision(15));

export function parseNumericField(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export function percentToFraction(x: number): number {
  return round15(x / 100);
}

// ---- draft operations --------------------------------------------------------------------

export function emptyDraft(family: Family = 'simulation'): SimulationDraft {
  return {
    name: '',
    kind: family === 'live' ? 'live' : 'single',
    primaryQuoteAsset: null,
    balances: [],
    makerFeePercent: '0.1',
    takerFeePercent: '0.1',
    margin: { ...DEFAULT_MARGIN_DRAFT },
    dataSources: {},
    algorithms: [],
  };
}

function withoutSources(algorithms: DraftAlgorithm[], gone: ReadonlySet<string>): DraftAlgorithm[] {
  return algorithms.map((a) =>
    a.data_sources.some((id) => gone.has(id)) ? { ...a, data_sources: a.data_sources.filter((id) => !gone.has(id)) } : a,
  );
}

export function setDraftKind(draft: SimulationDraft, kind: KindId): SimulationDraft {
  const type = sourceTypeOf(kind);
  const gone = new Set(Object.entries(draft.dataSources).filter(([, d]) => d.type !== type).map(([id]) => id));
  const dataSources = Object.fromEntries(Object.entries(draft.dataSources).filter(([id]) => !gone.has(id)));
  return { ...draft, kind, dataSources, algorithms: withoutSources(draft.algorithms, gone) };
}

export function addBalance(balances: Balance[], asset: string, amount: number): Balance[] {
  const at = balances.findIndex((b) => b.asset === asset);
  if (at < 0) return [...balances, { asset, amount }];
  return balances.map((b, i) => (i === at ? { asset, amount: round15(b.amount + amount) } : b));
}

export function removeBalance(balances: Balance[], asset: string): Balance[] {
  return balances.filter((b) => b.asset !== asset);
}

export function addDraftDataSources(
  sources: Record<string, DataSourceDescription>,
  descriptions: DataSourceDescription[],
  newId: IdSource = newDraftId,
): Record<string, DataSourceDescription> {
  const next = { ...sources };
  for (const d of descriptions) next[newId()] = d;
  return next;
}

export function removeDraftDataSources(draft: SimulationDraft, ids: string[]): SimulationDraft {
  const gone = new Set(ids);
  const dataSources = Object.fromEntries(Object.entries(draft.dataSources).filter(([id]) => !gone.has(id)));
  return { ...draft, dataSources, algorithms: withoutSources(draft.algorithms, gone) };
}

export function retimeDraftDataSources(
  sources: Record<string, DataSourceDescription>,
  timing: { start: string; end: string; interval: string },
): Record<string, DataSourceDescription> {
  return Object.fromEntries(
    Object.entries(sources).map(([id, d]) => [
      id,
      d.type === 'historical'
        ? { ...d, start: timing.start, end: timing.end, interval: timing.interval }
        : { ...d, interval: timing.interval },
    ]),
  );
}

export function restepDraftDataSources(
  sources: Record<string, DataSourceDescription>,
  interval: string,
): Record<string, DataSourceDescription> {
  return Object.fromEntries(Object.entries(sources).map(([id, d]) => [id, { ...d, interval }]));
}

export function addDraftAlgorithm(
  algorithms: DraftAlgorithm[],
  algorithm: Omit<DraftAlgorithm, 'key'>,
  newId: IdSource = newDraftId,
): DraftAlgorithm[] {
  return [...algorithms, { ...algorithm, key: newId() }];
}

export function removeDraftAlgorithms(algorithms: DraftAlgorithm[], keys: string[]): DraftAlgorithm[] {
  return algorithms.filter((a) => !keys.includes(a.key));
}

export function setDraftAlgorithmParameters(algorithms: DraftAlgorithm[], key: string, parameters: Parameters): DraftAlgorithm[] {
  return algorithms.map((a) => (a.key === key ? { ...a, parameters } : a));
}

export function setDraftAlgorithmChild(algorithms: DraftAlgorithm[], key: string, child: { label: string }): DraftAlgorithm[] {
  return algorithms.map((a) => (a.key === key ? { ...a, label: child.label } : a));
}

export function toggleDraftAlgorithmSource(algorithms: DraftAlgorithm[], key: string, sourceId: string): DraftAlgorithm[] {
  return algorithms.map((a) => {
    if (a.key !== key) return a;
    const has = a.data_sources.includes(sourceId);
    return { ...a, data_sources: has ? a.data_sources.filter((id) => id !== sourceId) : [...a.data_sources, sourceId] };
  });
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export function linkEverySourceOfSingle(draft: SimulationDraft): SimulationDraft {
  if (!holdsOneSetup(draft.kind) || draft.algorithms.length > 1) return draft;
  const ids = Object.keys(draft.dataSources);
  if (draft.algorithms.every((a) => sameList(a.data_sources, ids))) return draft;
  return { ...draft, algorithms: draft.algorithms.map((a) => (sameList(a.data_sources, ids) ? a : { ...a, data_sources: [...ids] })) };
}

// ---- groups ------------------------------------------------------------------------------

export const isGroup = (algorithm: { id: string }) => algorithm.id === GROUP_ALGORITHM_ID;
export function excludesGroup<T extends { id: string }>(definitions: readonly T[]): T[] {
  return definitions.filter((d) => !isGroup(d));
}

export function tickersOfSources(ids: readonly string[], sources: Record<string, DataSourceDescription>): string[] | null {
  const all = Object.keys(sources);
  if (ids.length === 0 || all.every((id) => ids.includes(id))) return null;
  const tickers: string[] = [];
  for (const id of ids) {
    const t = sources[id]?.ticker;
    if (t !== undefined && !tickers.includes(t)) tickers.push(t);
  }
  return tickers;
}

const hasKeys = (p: Parameters | null | undefined): p is Parameters =>
  typeof p === 'object' && p !== null && Object.keys(p).length > 0;

export function childFromAlgorithm(
  algorithm: { id: string; label?: string | null; parameters?: Parameters | null; data_sources: string[] },
  sources: Record<string, DataSourceDescription>,
  fallbackLabel: string,
): ChildSpec {
  const label = (algorithm.label ?? '').trim();
  const child: ChildSpec = {
    label: label === '' ? fallbackLabel : label,
    algorithm: algorithm.id,
    tickers: tickersOfSources(algorithm.data_sources, sources),
  };
  if (hasKeys(algorithm.parameters)) child.parameters = algorithm.parameters;
  return child;
}

export function groupParameters(children: ChildSpec[]): Parameters {
  return {
    children: children.map((c) => {
      const out: Record<string, unknown> = { label: c.label.trim(), algorithm: c.algorithm };
      if (c.parameters !== undefined) out.parameters = c.parameters;
      if (c.tickers && c.tickers.length > 0) out.tickers = c.tickers;
      return out;
    }),
    netting: false,
  };
}

export function groupRequest(
  children: ChildSpec[],
  sources: Record<string, DataSourceDescription>,
  label?: string,
): AlgorithmDescription {
  const out: AlgorithmDescription = {
    id: GROUP_ALGORITHM_ID,
    parameters: groupParameters(children),
    data_sources: Object.keys(sources),
  };
  if (label !== undefined && label.trim() !== '') out.label = label.trim();
  return out;
}

export function childrenOf(algorithm: { id: string; parameters?: unknown }): ChildSpec[] {
  if (!isGroup(algorithm)) return [];
  const list = (algorithm.parameters as { children?: unknown } | null | undefined)?.children;
  if (!Array.isArray(list)) return [];
  const children: ChildSpec[] = [];
  for (const entry of list) {
    if (typeof entry !== 'object' || entry === null || Array.isArray(entry)) continue;
    const e = entry as Record<string, unknown>;
    const child: ChildSpec = {
      label: typeof e.label === 'string' ? e.label : '',
      algorithm: typeof e.algorithm === 'string' ? e.algorithm : '',
      tickers: Array.isArray(e.tickers) ? e.tickers.filter((t): t is string => typeof t === 'string') : null,
    };
    if (typeof e.parameters === 'object' && e.parameters !== null && !Array.isArray(e.parameters)) {
      child.parameters = e.parameters as Parameters;
    }
    children.push(child);
  }
  return children;
}

export function toggleRestriction(restriction: readonly string[], every: readonly string[], id: string): string[] {
  const start = restriction.length === 0 ? [...every] : [...restriction];
  const next = start.includes(id) ? start.filter((x) => x !== id) : [...start, id];
  return every.every((x) => next.includes(x)) ? [] : next;
}

export function groupLabel(children: ChildSpec[]): string {
  const labels = children.map((c) => c.label.trim()).filter((l) => l !== '');
  if (labels.length === 0) return 'Group';
  if (labels.length <= 3) return labels.join(' + ');
  return `${labels.slice(0, 2).join(' + ')} + ${labels.length - 2} more`;
}

function childSources(child: ChildSpec, sources: Record<string, DataSourceDescription>): string[] {
  const ids = Object.keys(sources);
  if (child.tickers === null) return ids;
  return ids.filter((id) => child.tickers!.includes(sources[id].ticker));
}

export function algorithmFromChild(child: ChildSpec, sources: Record<string, DataSourceDescription>): AlgorithmDescription {
  const out: AlgorithmDescription = { id: child.algorithm, label: child.label, data_sources: childSources(child, sources) };
  if (child.parameters !== undefined) out.parameters = child.parameters;
  return out;
}

export function childAsAlgorithm(
  child: ChildSpec,
  sources: Record<string, DataSourceDescription>,
): { id: string; label: string; parameters: Parameters | null; data_sources: string[] } {
  return { id: child.algorithm, label: child.label, parameters: child.parameters ?? null, data_sources: childSources(child, sources) };
}

export function groupChildrenOf(draft: SimulationDraft): ChildSpec[] {
  return draft.algorithms.map((a) => {
    const trimmed = (a.label ?? '').trim();
    const child = childFromAlgorithm(a, draft.dataSources, trimmed === '' ? a.id.slice(0, 8) : trimmed);
    return isSweepKind(draft.kind) ? { ...child, tickers: null } : child;
  });
}

// ---- validators --------------------------------------------------------------------------

const lowerFirst = (message: string) => message.charAt(0).toLowerCase() + message.slice(1);

export function validateName(name: string): string | null {
  return name.trim() === '' ? 'Name cannot be empty.' : null;
}

export function validateFeePercent(text: string): string | null {
  const n = parseNumericField(text);
  if (n === null) return 'Enter a number.';
  if (n < 0) return 'Cannot be negative.';
  if (n > 100) return 'Cannot exceed 100%.';
  return null;
}

export function validateAmount(text: string): string | null {
  if (text.trim() === '') return null;
  const n = parseNumericField(text);
  if (n === null) return 'Enter a number.';
  if (n <= 0) return 'Must be greater than zero.';
  const t = text.trim();
  const point = t.indexOf('.');
  if (point >= 0 && t.length - point - 1 > MAX_AMOUNT_DECIMALS) return `At most ${MAX_AMOUNT_DECIMALS} decimals.`;
  return null;
}

export function isAmountComplete(text: string): boolean {
  return text.trim() !== '' && validateAmount(text) === null;
}

export function validateDetails(draft: SimulationDraft): string | null {
  if (draft.name.trim() === '') return 'Give the simulation a name.';
  if (draft.primaryQuoteAsset === null) return 'Pick a quote asset.';
  for (const fee of [draft.makerFeePercent, draft.takerFeePercent]) {
    const problem = validateFeePercent(fee);
    if (problem) return `Check the fees: ${lowerFirst(problem)}`;
  }
  return validateMargin(draft.margin);
}

export function validateBalances(draft: SimulationDraft): string | null {
  return draft.balances.length === 0 ? 'Add at least one initial balance.' : null;
}

export function validateData(draft: SimulationDraft): string | null {
  const type = sourceTypeOf(draft.kind);
  const sources = Object.values(draft.dataSources);
  if (sources.some((d) => d.type !== type)) {
    return familyOfKind(draft.kind) === 'live'
      ? 'A live simulation reads live feeds only — remove the historical data sources.'
      : 'A simulation replays history only — remove the live data sources.';
  }
  if (isSweepKind(draft.kind) && new Set(sources.map((d) => d.interval)).size > 1) {
    return 'An instrument sweep reads every instrument at one interval — set them all to the same one.';
  }
  return null;
}

export function validateChildLabel(label: string, taken: readonly string[]): string | null {
  const t = label.trim();
  if (t === '') return 'Give it a label.';
  if (/[/.@]/.test(t)) return 'A label may not contain /, . or @.';
  if (taken.some((x) => x.trim() === t)) return 'Another algorithm here already has that label.';
  return null;
}

export function validateGroup(children: ChildSpec[]): string | null {
  if (children.length === 0) return 'A group needs at least one algorithm.';
  for (let i = 0; i < children.length; i++) {
    const others = children.filter((_, j) => j !== i).map((c) => c.label);
    const problem = validateChildLabel(children[i].label, others);
    if (problem) {
      const label = children[i].label.trim();
      return `${label === '' ? 'An algorithm' : label}: ${problem}`;
    }
  }
  return null;
}

export function validateAlgorithms(draft: SimulationDraft): string | null {
  if (isSweepKind(draft.kind) && draft.algorithms.length > 0 && Object.keys(draft.dataSources).length === 0) {
    return 'An instrument sweep runs its setup once per instrument — add at least one instrument.';
  }
  if (holdsOneSetup(draft.kind) && draft.algorithms.length >= 2) return validateGroup(groupChildrenOf(draft));
  return null;
}

export function validateDraft(draft: SimulationDraft): string | null {
  return validateDetails(draft) ?? validateBalances(draft) ?? validateData(draft) ?? validateAlgorithms(draft);
}

// ---- margin ------------------------------------------------------------------------------

// The typed ladder read as numbers, or the first reason it does not read.
export function readLeverageLevels(text: string): { levels: number[] } | { problem: string } {
  const pieces = text
    .split(/[\s,;]+/)
    .map((p) => p.trim().replace(/[xX×]$/, ''))
    .filter((p) => p !== '');
  const levels: number[] = [];
  for (const p of pieces) {
    const n = parseNumericField(p);
    if (n === null) return { problem: 'Enter numbers, separated by commas.' };
    levels.push(n);
  }
  if (levels.length === 0) return { problem: 'Offer at least one level above 1.' };
  if (levels.length > MAX_LEVERAGE_LEVELS) return { problem: `At most ${MAX_LEVERAGE_LEVELS} levels.` };
  if (levels.some((l) => l <= 1)) return { problem: 'Every level must be above 1.' };
  for (let i = 1; i < levels.length; i++) if (!(levels[i] > levels[i - 1])) return { problem: 'Levels must go up: 2, 3, 5.' };
  return { levels };
}

export function validateLeverageLevels(text: string): string | null {
  const read = readLeverageLevels(text);
  return 'problem' in read ? read.problem : null;
}

export function validateMarginBar(text: string): string | null {
  const n = parseNumericField(text);
  if (n === null) return 'Enter a number.';
  if (n <= 1) return 'Must be above 1.';
  return null;
}

export function validateRatePercent(text: string): string | null {
  const n = parseNumericField(text);
  if (n === null) return 'Enter a number.';
  if (n < 0) return 'Cannot be negative.';
  return null;
}

export function formatLeverage(x: number): string {
  return `${formatNumber(x, 2)}x`;
}
export function formatLeverageLadder(levels: readonly number[]): string {
  return levels.map(formatLeverage).join(', ');
}
export function formatMarginLevel(x: number): string {
  return formatLevel(x);
}
export function formatHourlyRate(fraction: number): string {
  const percent = Number((fraction * 100).toFixed(6));
  return `${formatMagnitudePercent(percent, 6)}/h`;
}

export function validateMargin(margin: MarginDraft): string | null {
  if (!margin.enabled) return null;
  const ladder = readLeverageLevels(margin.leverageLevels);
  if ('problem' in ladder) return `Check the leverage levels: ${lowerFirst(ladder.problem)}`;
  const bars: [string, string][] = [
    ['margin call level', margin.marginCallLevel],
    ['normal level', margin.normalLevel],
    ['liquidation level', margin.liquidationLevel],
  ];
  for (const [name, text] of bars) {
    const problem = validateMarginBar(text);
    if (problem) return `Check the ${name}: ${lowerFirst(problem)}`;
  }
  const call = parseNumericField(margin.marginCallLevel)!;
  const normal = parseNumericField(margin.normalLevel)!;
  const liquidation = parseNumericField(margin.liquidationLevel)!;
  if (liquidation >= call) return 'The liquidation level must be below the margin call level.';
  if (call >= normal) return 'The margin call level must be below the normal level.';
  const highest = ladder.levels[ladder.levels.length - 1];
  const opening = highest / (highest - 1);
  if (opening <= call) {
    return `${formatLeverage(highest)} opens the account at a margin level of ${formatMarginLevel(opening)}, at or below the margin call level — lower the ladder or the bars.`;
  }
  const rates: [string, string][] = [
    ['interest rate', margin.hourlyInterestPercent],
    ['liquidation fee', margin.liquidationFeePercent],
  ];
  for (const [name, text] of rates) {
    const problem = validateRatePercent(text);
    if (problem) return `Check the ${name}: ${lowerFirst(problem)}`;
  }
  return null;
}

export function marginConfigOf(margin: MarginDraft): MarginConfig | undefined {
  if (!margin.enabled) return undefined;
  const ladder = readLeverageLevels(margin.leverageLevels);
  const num = (text: string) => parseNumericField(text) ?? 0;
  return {
    leverage_levels: 'levels' in ladder ? ladder.levels : [],
    margin_call_level: num(margin.marginCallLevel),
    normal_level: num(margin.normalLevel),
    liquidation_level: num(margin.liquidationLevel),
    hourly_interest_rate: percentToFraction(num(margin.hourlyInterestPercent)),
    interest_rates: {},
    liquidation_fee: percentToFraction(num(margin.liquidationFeePercent)),
  };
}

export function describeMargin(config: MarginSettings | null | undefined): string {
  if (!config) return 'Spot';
  return [
    formatLeverageLadder(config.leverage_levels),
    `call at ${formatMarginLevel(config.margin_call_level)}`,
    `liquidation at ${formatMarginLevel(config.liquidation_level)}`,
    formatHourlyRate(config.hourly_interest_rate),
  ].join(' · ');
}

export function feeToPercent(fraction: number): number {
  return Number((fraction * 100).toFixed(6));
}
export function formatFeePercent(fraction: number): string {
  return formatMagnitudePercent(feeToPercent(fraction), 6);
}

// ---- paths -------------------------------------------------------------------------------

export function listPathOf(family: Family): string {
  return family === 'live' ? '/live' : '/simulations';
}
export function simulationPathOf(family: Family, id: string): string {
  return `${listPathOf(family)}/${id}`;
}

// ---- the create request ------------------------------------------------------------------

export type SymbolLookup = (tickerId: string) => string | undefined;

export function buildCreateRequest(draft: SimulationDraft, symbolOf: SymbolLookup = () => undefined): RunnerDescription {
  const linked = linkEverySourceOfSingle(draft);
  const fee = (text: string) => percentToFraction(parseNumericField(text) ?? 0);
  const request: RunnerDescription = {
    type: kindOf(linked.kind).type,
    name: linked.name.trim(),
    primary_quote_asset: linked.primaryQuoteAsset,
    initial_balances: linked.balances.map((b) => ({ asset: b.asset, amount: b.amount })),
    maker_fee: fee(linked.makerFeePercent),
    taker_fee: fee(linked.takerFeePercent),
    data: { ...linked.dataSources },
    algorithms: [],
  };
  const margin = marginConfigOf(linked.margin);
  if (margin) request.margin = margin;

  const algorithms = linked.algorithms;
  if (isSweepKind(linked.kind)) {
    if (algorithms.length === 0) return request;
    const setup: { id: string; parameters?: Parameters | null } =
      algorithms.length === 1
        ? { id: algorithms[0].id, parameters: algorithms[0].parameters }
        : groupRequest(groupChildrenOf(linked), linked.dataSources);
    request.algorithms = Object.entries(linked.dataSources).map(([id, source]) => {
      const out: AlgorithmDescription = {
        id: setup.id,
        label: symbolOf(source.ticker) ?? source.ticker.slice(0, 8),
        data_sources: [id],
      };
      if (setup.parameters !== undefined && setup.parameters !== null) out.parameters = setup.parameters;
      return out;
    });
    return request;
  }
  if (isSingleAccountKind(linked.kind) && algorithms.length >= 2) {
    request.algorithms = [groupRequest(groupChildrenOf(linked), linked.dataSources)];
    return request;
  }
  request.algorithms = algorithms.map((a) => {
    const out: AlgorithmDescription = { id: a.id, data_sources: [...a.data_sources] };
    if (a.label !== undefined) out.label = a.label;
    if (a.parameters !== undefined) out.parameters = a.parameters;
    return out;
  });
  return request;
}
