// The decisions behind editing a saved simulation's set-up: what a change of range costs in
// requests and how its outcome reads, which instances still miss sources, and how an added
// algorithm joins a single account.
import { formatCountOf } from '@/lib/format';
import type { AlgorithmDescription, DataSourceDescription, Runner } from '@/api/records';
import { dayRangeToApi } from '@/lib/dayRange';
import type { Timing } from '@/setup/pickers';
import {
  algorithmFromChild,
  childAsAlgorithm,
  childFromAlgorithm,
  childrenOf,
  groupParameters,
  groupRequest,
  isGroup,
  parseNumericField,
  percentToFraction,
  tickersOfSources,
  validateFeePercent,
  type ChildSpec,
} from '@/setup/draft';

export type SourceChange = { start: string; end: string; interval: string } | { interval: string };

// The body of each source's re-timing: the calendar days as midnight UTC (the end day kept, so
// the engine's exclusive end is the next midnight), or the interval alone for live sources.
export function retimeBody(timing: Timing): SourceChange {
  if (timing.type === 'live') return { interval: timing.interval };
  return { ...dayRangeToApi(timing.start, timing.end), interval: timing.interval };
}

export interface Outcome {
  ok: boolean;
  title: string | null;
  description?: string;
}

// What the card says after the re-timing requests: nothing when all went through.
export function retimeOutcome(total: number, failures: readonly string[]): Outcome {
  if (failures.length === 0) return { ok: true, title: null };
  const title = failures.length === total ? 'The range could not be changed.' : `${formatCountOf(failures.length, total)} data sources kept their old range.`;
  return { ok: false, title, description: failures[0] };
}

export function addOutcome(added: number, failures: readonly string[]): Outcome[] {
  const out: Outcome[] = [];
  if (added > 0) out.push({ ok: true, title: added === 1 ? 'Data source added.' : `${added} data sources added.` });
  if (failures.length > 0)
    out.push({
      ok: false,
      title: failures.length === 1 ? '1 data source could not be added.' : `${failures.length} data sources could not be added.`,
      description: failures[0],
    });
  return out;
}

export function removeOutcome(count: number, failure: string | null): Outcome {
  if (failure !== null)
    return { ok: false, title: count === 1 ? 'The data source could not be removed.' : 'The data sources could not be removed.', description: failure };
  return { ok: true, title: count === 1 ? 'Data source removed.' : `${count} data sources removed.` };
}

// One add_data_provider change per instance that does not read every source yet.
export function missingLinks(runner: Pick<Runner, 'data' | 'algorithms'>): { instanceId: string; data: string[] }[] {
  const all = Object.keys(runner.data ?? {});
  const out: { instanceId: string; data: string[] }[] = [];
  for (const [instanceId, a] of Object.entries(runner.algorithms ?? {})) {
    const missing = all.filter((id) => !(a.data_sources ?? []).includes(id));
    if (missing.length > 0) out.push({ instanceId, data: missing });
  }
  return out;
}

// The instances that read only sources among `ids` (and read at least one): removing those
// sources would leave them reading nothing.
export function readersOnlyOf(runner: Pick<Runner, 'algorithms'>, ids: readonly string[]): string[] {
  return Object.entries(runner.algorithms ?? {})
    .filter(([, a]) => (a.data_sources ?? []).length > 0 && (a.data_sources ?? []).every((s) => ids.includes(s)))
    .map(([instanceId]) => instanceId);
}

// One step of an addition on a single account, run in order (stop at the first failure).
export type AddStep =
  | { kind: 'add'; algorithm: AlgorithmDescription }
  | { kind: 'change'; instanceId: string; params: Record<string, unknown> }
  | { kind: 'delete'; instanceId: string };

export interface AddPlan {
  steps: AddStep[];
  success: string;
}

const sources = (runner: Pick<Runner, 'data'>): Record<string, DataSourceDescription> => runner.data;

function newMember(algorithm: AlgorithmDescription): ChildSpec {
  const label = (algorithm.label ?? '').trim();
  const child: ChildSpec = { label: label === '' ? algorithm.id.slice(0, 8) : label, algorithm: algorithm.id, tickers: null };
  if (algorithm.parameters && Object.keys(algorithm.parameters).length > 0) child.parameters = algorithm.parameters;
  return child;
}

// A new algorithm on a runner: on several accounts one addition; on one account the first
// instance reads every source, a group gains a member, and a plain instance becomes a group
// of two (the new group is added before the old instance is deleted).
export function addAlgorithmPlan(runner: Pick<Runner, 'data' | 'algorithms' | 'config'>, algorithm: AlgorithmDescription, title: (a: { id: string; label?: string | null }) => string): AddPlan {
  const all = Object.keys(runner.data ?? {});
  const single = runner.config.type === 'simulated';
  const instances = Object.entries(runner.algorithms ?? {});
  if (!single) return { steps: [{ kind: 'add', algorithm }], success: 'Algorithm added.' };
  if (instances.length === 0) return { steps: [{ kind: 'add', algorithm: { ...algorithm, data_sources: all } }], success: 'Algorithm added.' };
  if (instances.length === 1 && isGroup(instances[0][1])) {
    const [groupId, group] = instances[0];
    return {
      steps: [{ kind: 'change', instanceId: groupId, params: groupParameters([...childrenOf(group), newMember(algorithm)]) }],
      success: 'Algorithm added.',
    };
  }
  if (instances.length === 1) {
    const [oldId, old] = instances[0];
    const existing = childFromAlgorithm(
      { id: old.id, label: old.label ?? null, parameters: old.parameters ?? null, data_sources: old.data_sources ?? [] },
      sources(runner),
      title(old),
    );
    const group = groupRequest([{ ...existing, label: title(old) }, newMember(algorithm)], sources(runner));
    return {
      steps: [
        { kind: 'add', algorithm: { id: group.id, parameters: group.parameters, data_sources: all } },
        { kind: 'delete', instanceId: oldId },
      ],
      success: 'Algorithm added. The two now trade the account together.',
    };
  }
  return { steps: [{ kind: 'add', algorithm: { ...algorithm, data_sources: all } }], success: 'Algorithm added.' };
}

// A fee field's save: a problem leaves the fee as it is; an unchanged fee sends nothing.
export type FeeSave = { kind: 'problem'; title: string; detail: string } | { kind: 'unchanged' } | { kind: 'save'; config: Record<string, unknown> };

export function feeSave(config: Record<string, unknown>, key: 'maker_fee' | 'taker_fee', label: string, text: string): FeeSave {
  const problem = validateFeePercent(text);
  if (problem !== null) return { kind: 'problem', title: `${label} unchanged.`, detail: problem };
  const fraction = percentToFraction(parseNumericField(text) ?? 0);
  if (fraction === config[key]) return { kind: 'unchanged' };
  return { kind: 'save', config: { ...config, [key]: fraction } };
}

// ---- groups on a runner ------------------------------------------------------------------

const hasParameters = (p: unknown): p is Record<string, unknown> => typeof p === 'object' && p !== null && Object.keys(p).length > 0;
const deletions = (ids: readonly string[]): AddStep[] => ids.map((instanceId) => ({ kind: 'delete', instanceId }));

// Several plain instances onto one account: the group (named as entered, its members labelled as
// entered, every member reading every source) is added first, then each grouped instance is
// deleted in order, so the runner never loses an instance before its replacement exists.
export function groupPlan(runner: Pick<Runner, 'data' | 'algorithms'>, instanceIds: readonly string[], name: string, labels: readonly string[]): AddStep[] {
  const children = instanceIds.map((instanceId, i): ChildSpec => {
    const a = runner.algorithms[instanceId];
    const child: ChildSpec = { label: labels[i].trim(), algorithm: a.id, tickers: null };
    if (hasParameters(a.parameters)) child.parameters = a.parameters;
    return child;
  });
  const group = groupRequest(children, sources(runner), name);
  const added: AlgorithmDescription = { id: group.id, parameters: group.parameters, data_sources: Object.keys(runner.data ?? {}) };
  if (group.label !== undefined) added.label = group.label;
  return [{ kind: 'add', algorithm: added }, ...deletions(instanceIds)];
}

function plainInstance(runner: Pick<Runner, 'data'>, child: ChildSpec): AlgorithmDescription {
  const a = algorithmFromChild(child, sources(runner));
  const out: AlgorithmDescription = { id: a.id, data_sources: a.data_sources };
  if (a.label !== undefined) out.label = a.label;
  if (a.parameters !== undefined) out.parameters = a.parameters;
  return out;
}

// A group taken apart: each member added as a plain instance in order (reading the sources of
// its tickers), then the group deleted.
export function ungroupPlan(runner: Pick<Runner, 'data' | 'algorithms'>, groupId: string): AddStep[] {
  const added = childrenOf(runner.algorithms[groupId]).map((child): AddStep => ({ kind: 'add', algorithm: plainInstance(runner, child) }));
  return [...added, ...deletions([groupId])];
}

// Members leaving a group: with none left the group goes; with one left on a single account
// that member becomes a plain instance again; otherwise the group keeps the rest.
export function removeMembersPlan(runner: Pick<Runner, 'data' | 'algorithms'>, groupId: string, indices: readonly number[], single: boolean): AddStep[] {
  const rest = childrenOf(runner.algorithms[groupId]).filter((_, i) => !indices.includes(i));
  if (rest.length === 0) return deletions([groupId]);
  if (rest.length === 1 && single) return [{ kind: 'add', algorithm: plainInstance(runner, rest[0]) }, ...deletions([groupId])];
  return [{ kind: 'change', instanceId: groupId, params: groupParameters(rest) }];
}

// The group's parameters with one member changed (its label and parameters, or its tickers).
export function changeMemberParams(group: { id: string; parameters?: unknown }, index: number, change: (member: ChildSpec) => ChildSpec): Record<string, unknown> {
  return groupParameters(childrenOf(group).map((c, i) => (i === index ? change(c) : c)));
}

export function withSettings(member: ChildSpec, parameters: Record<string, unknown>, label: string | undefined): ChildSpec {
  const next: ChildSpec = { ...member, label: label ?? member.label };
  if (Object.keys(parameters).length > 0) next.parameters = parameters;
  else delete next.parameters;
  return next;
}

// A member linked to one more source, or unlinked from one: its ticker restriction follows the
// sources it now reads. Null when that would leave it reading none (an empty restriction reads
// every source, the opposite of what was asked).
export function memberSourcesParams(runner: Pick<Runner, 'data' | 'algorithms'>, groupId: string, index: number, sourceId: string, wasLinked: boolean): Record<string, unknown> | null {
  const group = runner.algorithms[groupId];
  const member = childrenOf(group)[index];
  if (!member) return null;
  const linked = childAsAlgorithm(member, sources(runner)).data_sources;
  const next = wasLinked ? linked.filter((id) => id !== sourceId) : [...linked, sourceId];
  if (next.length === 0) return null;
  return changeMemberParams(group, index, (m) => ({ ...m, tickers: tickersOfSources(next, sources(runner)) }));
}

// A new member joining a group (labelled by its label, else the definition's name, else the
// first 8 characters of its definition id).
export function joinGroupParams(group: { id: string; parameters?: unknown }, algorithm: AlgorithmDescription, definitionName: string | undefined): Record<string, unknown> {
  const label = (algorithm.label ?? '').trim() || (definitionName ?? '').trim() || algorithm.id.slice(0, 8);
  return groupParameters([...childrenOf(group), { ...newMember(algorithm), label }]);
}
