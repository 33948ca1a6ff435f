// An instrument sweep runs one setup on every instrument: one instance per data source, each
// reading only its source, all of one definition with one set of parameters. These functions
// find that setup on a runner, plan the writes that bring every instrument to a setup, and say
// when the runner has drifted from its own. They read values and return values: no request.
import { formatCountOf } from '@/lib/format';
import type { AlgorithmDescription, Parameters, Runner } from '@/api/records';
import { childrenOf, GROUP_ALGORITHM_ID, groupParameters, isGroup, type ChildSpec } from '@/setup/draft';
import { canonical } from './setupChanges';

// What every instrument runs: one definition with its parameters (none: null), or the group
// algorithm with the parameters that name its members.
export interface SweepSetup {
  id: string;
  parameters: Parameters | null;
}

// The setup a runner holds, with the first instance that holds it.
export interface FoundSetup extends SweepSetup {
  instanceId: string;
}

export interface SweepPlan {
  add: AlgorithmDescription[];
  change: { instanceId: string; params: Parameters }[];
  remove: string[];
}

export interface WriteResult {
  total: number;
  failed: number;
  error: unknown;
}

// A ticker's symbol, or nothing when the catalogue does not know it.
export type SymbolOf = (tickerId: string) => string | null | undefined;

type SweepRunner = Pick<Runner, 'data' | 'algorithms'>;
type Instance = Runner['algorithms'][string];

const asParameters = (value: unknown): Parameters | null =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Parameters) : null;

// Absent parameters compare as an empty object: both run the definition's defaults.
const parametersKey = (value: unknown) => canonical(value ?? {});

function holds(instance: Instance, setup: SweepSetup): boolean {
  return instance.id === setup.id && parametersKey(instance.parameters) === parametersKey(setup.parameters);
}

// The setup most instances share (the first found on a tie), or none without instances.
export function sweepSetup(runner: SweepRunner): FoundSetup | null {
  const tally = new Map<string, { setup: FoundSetup; count: number }>();
  for (const [instanceId, instance] of Object.entries(runner.algorithms ?? {})) {
    const key = `${instance.id}\n${parametersKey(instance.parameters)}`;
    const seen = tally.get(key);
    if (seen) seen.count += 1;
    else tally.set(key, { setup: { id: instance.id, parameters: asParameters(instance.parameters), instanceId }, count: 1 });
  }
  let best: { setup: FoundSetup; count: number } | null = null;
  for (const entry of tally.values()) if (best === null || entry.count > best.count) best = entry;
  return best?.setup ?? null;
}

// Each data source with the instances that read exactly that one source, in the runner's order.
export function instancesBySource(runner: SweepRunner): Map<string, [string, Instance][]> {
  const out = new Map<string, [string, Instance][]>();
  for (const [instanceId, instance] of Object.entries(runner.algorithms ?? {})) {
    const reads = instance.data_sources ?? [];
    if (reads.length !== 1) continue;
    const list = out.get(reads[0]) ?? [];
    list.push([instanceId, instance]);
    out.set(reads[0], list);
  }
  return out;
}

export function planSize(plan: SweepPlan): number {
  return plan.add.length + plan.change.length + plan.remove.length;
}

// The writes that leave every data source with one instance of `setup` reading it alone, and
// nothing else: an instance of the setup's definition is kept (and reconfigured when its
// parameters differ), a source without one gets a new instance, every other instance goes.
// Without a setup every instance goes.
export function sweepPlan(runner: SweepRunner, setup: SweepSetup | null, symbolOf: SymbolOf): SweepPlan {
  const plan: SweepPlan = { add: [], change: [], remove: [] };
  const instances = Object.keys(runner.algorithms ?? {});
  if (setup === null) {
    plan.remove = instances;
    return plan;
  }
  const bySource = instancesBySource(runner);
  const kept = new Set<string>();
  const wanted = setup.parameters ?? {};
  for (const [sourceId, source] of Object.entries(runner.data ?? {})) {
    const readers = bySource.get(sourceId) ?? [];
    const pick = readers.find(([, a]) => holds(a, setup)) ?? readers.find(([, a]) => a.id === setup.id) ?? readers[0];
    const ticker = String(source.ticker ?? '');
    const symbol = symbolOf(ticker) || ticker.slice(0, 8);
    const addition = (label: string): AlgorithmDescription => ({ id: setup.id, label, parameters: setup.parameters, data_sources: [sourceId] });
    if (pick === undefined) {
      plan.add.push(addition(symbol));
      continue;
    }
    const [instanceId, instance] = pick;
    if (instance.id !== setup.id) {
      plan.add.push(addition(instance.label || symbol));
      continue;
    }
    kept.add(instanceId);
    if (parametersKey(instance.parameters) !== canonical(wanted)) plan.change.push({ instanceId, params: wanted });
  }
  plan.remove = instances.filter((id) => !kept.has(id));
  return plan;
}

// Why the sweep will not run, or null when every instrument holds the runner's own setup.
export function sweepDrift(runner: SweepRunner): string | null {
  const setup = sweepSetup(runner);
  if (planSize(sweepPlan(runner, setup, () => undefined)) === 0) return null;
  const bySource = instancesBySource(runner);
  const sources = Object.keys(runner.data ?? {});
  const n = sources.length;
  const k = sources.filter((id) => {
    const readers = bySource.get(id) ?? [];
    return !(setup !== null && readers.length === 1 && holds(readers[0][1], setup));
  }).length;
  if (k === 0) return 'Some algorithm instances belong to no instrument, so the sweep will not run.';
  return `${formatCountOf(k, n)} ${n === 1 ? 'instrument' : 'instruments'} ${k === 1 ? 'does' : 'do'} not hold the setup, so the sweep will not run.`;
}

// The members of a setup: a group's own, or the one definition as a member under `title`.
export function setupMembers(setup: SweepSetup, title: string): ChildSpec[] {
  if (isGroup(setup)) return childrenOf(setup);
  const member: ChildSpec = { label: title, algorithm: setup.id, tickers: null };
  if (setup.parameters !== null && Object.keys(setup.parameters).length > 0) member.parameters = setup.parameters;
  return [member];
}

// The setup that runs `members`: none for no member, the one definition itself, or a group.
export function setupOfMembers(members: ChildSpec[]): SweepSetup | null {
  if (members.length === 0) return null;
  if (members.length === 1) {
    const [only] = members;
    return { id: only.algorithm, parameters: only.parameters && Object.keys(only.parameters).length > 0 ? only.parameters : null };
  }
  return { id: GROUP_ALGORITHM_ID, parameters: groupParameters(members) };
}
