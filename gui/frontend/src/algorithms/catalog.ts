// The algorithm catalogue as the algorithms page shows it: the engine's definitions joined with
// the plug-in registrations that publish them, narrowed, sorted and split into two groups.
import type { AlgorithmDefinition, PluginRegistration } from '@/api/records';
import { ALGORITHM_CATEGORIES, formatCategory, readParameterSchema, type ParameterField } from '@/setup/parameters';
import type { CatalogFilters, CatalogSortField, SortOrder } from '@/store/catalogSlices';

export type Availability = 'available' | 'unavailable' | 'failed' | 'building';
export const ALGORITHM_AVAILABILITIES: readonly Availability[] = ['available', 'unavailable', 'failed', 'building'];
export const AVAILABILITY_LABELS: Record<Availability, string> = {
  available: 'Available',
  unavailable: 'Not loaded',
  failed: 'Failed to load',
  building: 'Building',
};
export const AVAILABILITY_EXPLANATIONS: Record<Availability, string> = {
  available: 'Loaded in this engine. Ready to run.',
  unavailable: "In the engine's catalog but not loaded. Load the library to use it.",
  failed: 'The engine could not load the library. The details pane has the reason.',
  building: 'The engine is building the project. The outcome follows shortly.',
};
export type SourceKind = 'plugin' | 'builtin';
export const ALGORITHM_SOURCE_KINDS: readonly SourceKind[] = ['plugin', 'builtin'];
export const SOURCE_LABELS: Record<SourceKind, string> = { builtin: 'Built-in', plugin: 'Your library' };
export { ALGORITHM_CATEGORIES, formatCategory };

export function describePluginSource(source: PluginRegistration['source'] | undefined): string {
  return source?.type === 'linked' ? 'Linked project' : 'Uploaded package';
}

export interface CatalogEntry {
  algorithm: AlgorithmDefinition;
  source: { kind: 'builtin' } | { kind: 'plugin'; registration: PluginRegistration };
  availability: Availability;
  parameters: ParameterField[];
  parameterCount: number;
  parameterTitles: string[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// The engine's lists, keeping only the records the page can show.
export function readAlgorithms(list: unknown): AlgorithmDefinition[] {
  if (!Array.isArray(list)) return [];
  return list.filter((a): a is AlgorithmDefinition => isObj(a) && typeof a.id === 'string' && typeof a.name === 'string');
}
export function readRegistrations(list: unknown): PluginRegistration[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (p): p is PluginRegistration =>
      isObj(p) && typeof p.id === 'string' && typeof p.name === 'string' && isObj(p.state) && typeof p.state.kind === 'string' && isObj(p.source),
  );
}

export function buildCatalog(algorithms: readonly AlgorithmDefinition[], registrations: readonly PluginRegistration[] = []): CatalogEntry[] {
  const owner = new Map<string, PluginRegistration>();
  for (const r of registrations) for (const a of r.algorithms ?? []) if (a && typeof a.id === 'string' && !owner.has(a.id)) owner.set(a.id, r);
  return algorithms.map((algorithm) => {
    const registration = owner.get(String(algorithm.id));
    let availability: Availability;
    if (algorithm.available === true) availability = 'available';
    else if (registration?.state.kind === 'failed') availability = 'failed';
    else if (registration?.state.kind === 'building') availability = 'building';
    else availability = 'unavailable';
    const parameters = readParameterSchema(algorithm.parameter_schema);
    return {
      algorithm,
      source: registration ? { kind: 'plugin', registration } : { kind: 'builtin' },
      availability,
      parameters,
      parameterCount: parameters.length,
      parameterTitles: parameters.map((p) => p.title),
    };
  });
}

export function filterCatalog(entries: readonly CatalogEntry[], filters: CatalogFilters): CatalogEntry[] {
  const term = filters.term.trim().toLowerCase();
  return entries.filter((e) => {
    const a = e.algorithm;
    if (
      term !== '' &&
      !a.name.toLowerCase().includes(term) &&
      !(a.description ?? '').toLowerCase().includes(term) &&
      !e.parameterTitles.some((t) => t.toLowerCase().includes(term))
    )
      return false;
    if (filters.categories.length > 0 && !(a.category ?? []).some((c) => filters.categories.includes(c))) return false;
    if (filters.sources.length > 0 && !filters.sources.includes(e.source.kind)) return false;
    if (filters.availability.length > 0 && !filters.availability.includes(e.availability)) return false;
    return true;
  });
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
function addedMs(e: CatalogEntry): number | null {
  if (e.source.kind !== 'plugin') return null;
  const ms = Date.parse(e.source.registration.added_at ?? '');
  return Number.isNaN(ms) ? null : ms;
}
const firstCategory = (e: CatalogEntry) => {
  const c = e.algorithm.category?.[0];
  return c ? formatCategory(c) : '';
};

export function sortCatalog(entries: readonly CatalogEntry[], sort: { field: CatalogSortField; order: SortOrder }): CatalogEntry[] {
  const sign = sort.order === 'desc' ? -1 : 1;
  const byName = (a: CatalogEntry, b: CatalogEntry) => collator.compare(a.algorithm.name, b.algorithm.name);
  return [...entries].sort((a, b) => {
    if (sort.field === 'added') {
      const da = addedMs(a);
      const db = addedMs(b);
      if (da === null && db === null) return byName(a, b);
      if (da === null) return 1;
      if (db === null) return -1;
      return sign * (da - db) || byName(a, b);
    }
    let c = 0;
    if (sort.field === 'name') c = byName(a, b);
    else if (sort.field === 'category') c = collator.compare(firstCategory(a), firstCategory(b));
    else c = a.parameterCount - b.parameterCount;
    return sign * c || byName(a, b);
  });
}

export function groupCatalog(entries: readonly CatalogEntry[]): { own: CatalogEntry[]; builtin: CatalogEntry[] } {
  return { own: entries.filter((e) => e.source.kind === 'plugin'), builtin: entries.filter((e) => e.source.kind === 'builtin') };
}

export function categoriesInCatalog(entries: readonly CatalogEntry[], categories: readonly string[] = ALGORITHM_CATEGORIES): string[] {
  return categories.filter((c) => entries.some((e) => (e.algorithm.category ?? []).includes(c)));
}

export function parameterCountText(n: number): string {
  return n === 0 ? 'no parameters' : n === 1 ? '1 parameter' : `${n} parameters`;
}

// "{type} · default {value} · {range}" for one parameter of the detail pane.
export function parameterTypeWord(field: ParameterField): string {
  switch (field.kind) {
    case 'number':
      return field.integer ? 'integer' : 'number';
    case 'text':
      return 'text';
    case 'boolean':
      return 'yes / no';
    case 'enum':
      return 'choice';
  }
}

export function parameterRange(field: ParameterField): string {
  if (field.kind === 'enum') return field.options.map((o) => o.label).join(', ');
  if (field.kind !== 'number') return '—';
  // An inclusive bound wins when the schema gives both kinds on one side.
  const low = field.minimum !== undefined ? { v: field.minimum, closed: true } : field.exclusiveMinimum !== undefined ? { v: field.exclusiveMinimum, closed: false } : null;
  const high = field.maximum !== undefined ? { v: field.maximum, closed: true } : field.exclusiveMaximum !== undefined ? { v: field.exclusiveMaximum, closed: false } : null;
  if (!low && !high) return 'any';
  if (low && !high) return `${low.closed ? '≥' : '>'} ${low.v}`;
  if (!low && high) return `${high.closed ? '≤' : '<'} ${high.v}`;
  return `${low!.closed ? '[' : '('}${low!.v}, ${high!.v}${high!.closed ? ']' : ')'}`;
}

function defaultText(field: ParameterField): string {
  if (field.default === undefined) return '—';
  if (field.kind === 'enum') return field.options.find((o) => o.value === field.default)?.label ?? String(field.default);
  if (field.kind === 'boolean') return field.default ? 'yes' : 'no';
  return String(field.default);
}

export function parameterSummary(field: ParameterField): string {
  return `${parameterTypeWord(field)} · default ${defaultText(field)} · ${parameterRange(field)}`;
}

export interface IndicatorBadge {
  text: string;
  tooltip: string;
}
export function indicatorBadges(algorithm: AlgorithmDefinition): IndicatorBadge[] {
  const list = algorithm.indicators?.indicators;
  if (!Array.isArray(list)) return [];
  return list
    .filter((i) => isObj(i))
    .map((i) => {
      const kind = String(i.kind ?? '');
      const name = String(i.name ?? '');
      const label = typeof i.label === 'string' ? i.label.trim() : '';
      return {
        text: label !== '' ? label : `${kind} (${name})`,
        tooltip: `${kind} · ${name}${typeof i.source === 'string' && i.source !== '' ? ` · source ${i.source}` : ''}`,
      };
    });
}
