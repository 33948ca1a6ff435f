import type { AlgorithmDefinition, PluginRegistration } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { readParameterSchema } from '@/setup/parameters';
import type { CatalogFilters } from '@/store/catalogSlices';
import { buildCatalog, categoriesInCatalog, filterCatalog, groupCatalog, indicatorBadges, parameterRange, parameterSummary, sortCatalog } from './catalog';

const schema = (properties: Record<string, unknown>, required: string[] = []) => ({ type: 'object', properties, required });
const ALGORITHMS: AlgorithmDefinition[] = [
  { id: 'b-sma', name: 'SMA Crossover', description: 'Two moving averages.', category: ['technical_analysis'], parameter_schema: schema({ fast: { type: 'integer', title: 'Fast period' } }), available: true },
  { id: 'b-hold', name: 'Buy and Hold', description: '', category: ['simple_baseline'], parameter_schema: null, available: true },
  { id: 'p-grid', name: 'Grid', description: 'Ladders of orders.', category: ['stochastic', 'volatility_based', 'test'], parameter_schema: schema({ step: { type: 'number', title: 'Step size' }, levels: { type: 'integer' } }), available: false },
  { id: 'p-echo', name: 'Échelle', description: 'Echoes.', category: ['test'], parameter_schema: null, available: true },
  { id: 'p-new', name: 'apex', category: [], parameter_schema: schema({ a: { type: 'boolean' } }), available: false },
  { id: 'r-remote', name: 'Remote Mean', category: ['ai'], parameter_schema: null, available: false },
];
const registration = (id: string, state: PluginRegistration['state'], algorithms: string[], added_at: string): PluginRegistration => ({
  id,
  name: id,
  source: { type: 'uploaded' },
  state,
  added_at,
  updated_at: added_at,
  algorithms: algorithms.map((a) => ({ id: a, name: a })),
});
const REGISTRATIONS = [
  registration('grid-lib', { kind: 'building' }, ['p-grid'], '2026-03-01T00:00:00Z'),
  registration('echo-lib', { kind: 'loaded' }, ['p-echo'], '2026-01-01T00:00:00Z'),
  registration('new-lib', { kind: 'failed', reason: 'qv_manifest missing' }, ['p-new'], '2026-02-01T00:00:00Z'),
];
const names = (entries: { algorithm: { name: string } }[]) => entries.map((e) => e.algorithm.name);

describe('the catalogue', () => {
  it('tells plug-in algorithms from the rest and how available each is', () => {
    const entries = buildCatalog(ALGORITHMS, REGISTRATIONS);
    expect(entries.map((e) => [e.algorithm.id, e.source.kind, e.availability, e.parameterCount])).toEqual([
      ['b-sma', 'builtin', 'available', 1],
      ['b-hold', 'builtin', 'available', 0],
      ['p-grid', 'plugin', 'building', 2],
      ['p-echo', 'plugin', 'available', 0],
      ['p-new', 'plugin', 'failed', 1],
      ['r-remote', 'builtin', 'unavailable', 0],
    ]);
    // A registration that is loaded while its algorithm is not available reads "Not loaded".
    const loaded = buildCatalog(ALGORITHMS, [registration('grid-lib', { kind: 'loaded' }, ['p-grid'], '2026-03-01T00:00:00Z')]);
    expect(loaded.find((e) => e.algorithm.id === 'p-grid')?.availability).toBe('unavailable');
    // Without the plug-in list every algorithm is built-in.
    expect(buildCatalog(ALGORITHMS).every((e) => e.source.kind === 'builtin')).toBe(true);
    expect(groupCatalog(entries).own.map((e) => e.algorithm.id)).toEqual(['p-grid', 'p-echo', 'p-new']);
    expect(categoriesInCatalog(entries)).toEqual(['ai', 'stochastic', 'technical_analysis', 'volatility_based', 'simple_baseline', 'test']);
  });

  it('narrows by term, category, source and availability together', () => {
    const entries = buildCatalog(ALGORITHMS, REGISTRATIONS);
    const none: CatalogFilters = { term: '', categories: [], sources: [], availability: [] };
    const cases: [Partial<CatalogFilters>, string[]][] = [
      [{}, ['SMA Crossover', 'Buy and Hold', 'Grid', 'Échelle', 'apex', 'Remote Mean']],
      [{ term: '  STEP ' }, ['Grid']],
      [{ term: 'moving' }, ['SMA Crossover']],
      [{ term: 'fast period' }, ['SMA Crossover']],
      [{ categories: ['test'] }, ['Grid', 'Échelle']],
      [{ categories: ['test'], sources: ['builtin'] }, []],
      [{ sources: ['builtin'], availability: ['unavailable'] }, ['Remote Mean']],
      [{ availability: ['failed', 'building'] }, ['Grid', 'apex']],
    ];
    for (const [f, want] of cases) expect(names(filterCatalog(entries, { ...none, ...f })), JSON.stringify(f)).toEqual(want);
  });

  it('sorts inside a group with name ties and built-ins last by date', () => {
    const entries = buildCatalog(ALGORITHMS, REGISTRATIONS);
    const cases: [Parameters<typeof sortCatalog>[1], string[]][] = [
      [{ field: 'name', order: 'asc' }, ['apex', 'Buy and Hold', 'Échelle', 'Grid', 'Remote Mean', 'SMA Crossover']],
      [{ field: 'name', order: 'desc' }, ['SMA Crossover', 'Remote Mean', 'Grid', 'Échelle', 'Buy and Hold', 'apex']],
      [{ field: 'added', order: 'desc' }, ['Grid', 'apex', 'Échelle', 'Buy and Hold', 'Remote Mean', 'SMA Crossover']],
      [{ field: 'added', order: 'asc' }, ['Échelle', 'apex', 'Grid', 'Buy and Hold', 'Remote Mean', 'SMA Crossover']],
      // Equal counts stay in ascending name order whatever the direction.
      [{ field: 'parameters', order: 'desc' }, ['Grid', 'apex', 'SMA Crossover', 'Buy and Hold', 'Échelle', 'Remote Mean']],
      [{ field: 'category', order: 'asc' }, ['apex', 'Remote Mean', 'Buy and Hold', 'Grid', 'SMA Crossover', 'Échelle']],
    ];
    for (const [sort, want] of cases) expect(names(sortCatalog(entries, sort)), JSON.stringify(sort)).toEqual(want);
  });
});

describe('the detail pane', () => {
  it('writes each parameter as type, default and range', () => {
    const fields = readParameterSchema(
      schema({
        weight: { type: 'number', exclusiveMinimum: 0, maximum: 1, default: 0.5 },
        cap: { type: 'number', maximum: 10 },
        floor: { type: 'integer', exclusiveMinimum: 2 },
        both: { type: 'integer', minimum: 1, exclusiveMinimum: 0, exclusiveMaximum: 5 },
        any: { type: 'number' },
        label: { type: 'string', default: 'x' },
        short: { type: 'boolean', default: true },
        mode: { type: 'string', oneOf: [{ const: 'a', title: 'Aggressive' }, { const: 'c', title: 'Calm' }], default: 'c' },
      }),
    );
    expect(fields.map(parameterRange)).toEqual(['(0, 1]', '≤ 10', '> 2', '[1, 5)', 'any', '—', '—', 'Aggressive, Calm']);
    expect(fields.map(parameterSummary)).toEqual([
      'number · default 0.5 · (0, 1]',
      'number · default — · ≤ 10',
      'integer · default — · > 2',
      'integer · default — · [1, 5)',
      'number · default — · any',
      'text · default x · —',
      'yes / no · default yes · —',
      'choice · default Calm · Aggressive, Calm',
    ]);
  });

  it('labels indicators by their label, else by kind and name', () => {
    expect(
      indicatorBadges({
        id: 'x',
        name: 'x',
        indicators: { indicators: [{ kind: 'sma', name: 'fast', label: '  Fast SMA ' }, { kind: 'rsi', name: 'rsi', source: 'close' }, { kind: 'ema', name: 'e', label: '   ' }] },
      }),
    ).toEqual([
      { text: 'Fast SMA', tooltip: 'sma · fast' },
      { text: 'rsi (rsi)', tooltip: 'rsi · rsi · source close' },
      { text: 'ema (e)', tooltip: 'ema · e' },
    ]);
    expect(indicatorBadges({ id: 'x', name: 'x' })).toEqual([]);
  });
});
