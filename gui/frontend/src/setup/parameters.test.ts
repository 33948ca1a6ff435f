import { describe, expect, it } from 'vitest';
import {
  closedBounds,
  filterAlgorithms,
  formatCategory,
  initialParameters,
  parametersForRequest,
  readParameterSchema,
  sliderTrack,
  spinboxStep,
  unknownParameters,
  validateParameters,
  type NumberField,
} from './parameters';

const schema = {
  type: 'object',
  properties: {
    period: { type: 'integer', title: 'Period', minimum: 2, maximum: 50, default: 9, 'ui:widget': 'spinbox' },
    share: { type: 'number', exclusiveMinimum: 0, maximum: 1, 'ui:widget': 'slider', default: 'half' },
    band: { enum: ['middle', 'upper'], default: 'lower' },
    side: { type: 'string', oneOf: [{ const: 'long', title: 'Long only' }, { const: 'both', title: 'Long and short' }, true, { title: 'x' }] },
    flip: { type: ['boolean', 'null'], 'ui:widget': 'switch', default: true },
    note: { type: 'string', description: 'Free text', default: 4 },
    broken: 7,
    open: { type: 'number', exclusiveMinimum: 0, exclusiveMaximum: 10, 'ui:step': -1 },
  },
  required: ['period', 'side'],
};

describe('readParameterSchema', () => {
  const fields = readParameterSchema(schema);
  it('reads each property object in order into its field', () => {
    expect(fields.map((f) => [f.name, f.kind, f.widget])).toEqual([
      ['period', 'number', 'spinbox'],
      ['share', 'number', 'slider'],
      ['band', 'enum', 'dropdown'],
      ['side', 'enum', 'dropdown'],
      ['flip', 'boolean', 'switch'],
      ['note', 'text', 'text'],
      ['open', 'number', 'spinbox'],
    ]);
    expect(fields[0]).toMatchObject({ title: 'Period', required: true, integer: true, minimum: 2, maximum: 50, default: 9 });
    expect(fields[1]).not.toHaveProperty('default');
    expect(fields[2]).toMatchObject({ options: [{ value: 'middle', label: 'middle' }, { value: 'upper', label: 'upper' }] });
    expect(fields[2]).not.toHaveProperty('default');
    expect(fields[3]).toMatchObject({
      required: true,
      options: [{ value: 'long', label: 'Long only' }, { value: 'both', label: 'Long and short' }],
    });
    expect(fields[4]).toMatchObject({ default: true });
    expect(fields[5]).toMatchObject({ title: 'note', description: 'Free text' });
    expect(fields[5]).not.toHaveProperty('default');
    expect(fields[6]).not.toHaveProperty('step');
  });
  it('reads nothing from no schema', () => {
    for (const s of [null, undefined, {}, { type: 'object' }, 'text']) expect(readParameterSchema(s)).toEqual([]);
  });
});

describe('number tracks and bounds', () => {
  const num = (f: Partial<NumberField>): NumberField => ({ name: 'x', title: 'x', required: false, kind: 'number', widget: 'spinbox', integer: false, ...f });
  const tracks: [string, Partial<NumberField>, ReturnType<typeof sliderTrack>][] = [
    ['exclusive low end moves in one step', { exclusiveMinimum: 0, maximum: 1 }, { min: 0.01, max: 1, step: 0.01 }],
    ['integer steps by one', { integer: true, minimum: 2, maximum: 50 }, { min: 2, max: 50, step: 1 }],
    ['both ends exclusive', { exclusiveMinimum: 0, exclusiveMaximum: 10, step: 0.5 }, { min: 0.5, max: 9.5, step: 0.5 }],
    ['minimum wins over the exclusive low', { minimum: 1, exclusiveMinimum: 0, maximum: 2, step: 0.5 }, { min: 1, max: 2, step: 0.5 }],
    ['no high end', { minimum: 0 }, null],
    ['high not above low', { minimum: 3, maximum: 3 }, null],
    ['exclusive ends closer than a step', { exclusiveMinimum: 0, exclusiveMaximum: 1, step: 0.6 }, null],
  ];
  for (const [name, f, want] of tracks) it(name, () => expect(sliderTrack(num(f))).toEqual(want));

  it('gives a spinbox its step and its closed limits', () => {
    expect(spinboxStep(num({ integer: true }))).toBe(1);
    expect(spinboxStep(num({}))).toBe('any');
    expect(spinboxStep(num({ step: 0.25 }))).toBe(0.25);
    expect(closedBounds(num({ exclusiveMinimum: 0, maximum: 5 }), 'any')).toEqual({ min: undefined, max: 5 });
    expect(closedBounds(num({ exclusiveMinimum: 0, exclusiveMaximum: 5 }), 1)).toEqual({ min: 1, max: 4 });
  });
});

describe('validateParameters', () => {
  const fields = readParameterSchema(schema);
  const cases: [Record<string, unknown>, Record<string, string>][] = [
    [{ period: 9, side: 'long' }, {}],
    [{ period: 9.5, side: 'long' }, { period: 'Must be a whole number.' }],
    [{ period: 1, side: 'long' }, { period: 'Must be at least 2.' }],
    [{ period: 51, side: 'long' }, { period: 'Must be at most 50.' }],
    [{ period: 'nine', side: 'long' }, { period: 'Must be a number.' }],
    [{ period: Number.NaN, side: 'long' }, { period: 'Must be a number.' }],
    [{ side: '' }, { period: 'Required.', side: 'Required.' }],
    [{ period: 9, side: 'short' }, { side: 'Must be one of the listed values.' }],
    [{ period: 9, side: 'long', share: 0 }, { share: 'Must be greater than 0.' }],
    [{ period: 9, side: 'long', open: 10 }, { open: 'Must be less than 10.' }],
    [{ period: 9, side: 'long', flip: 'yes' }, { flip: 'Must be true or false.' }],
    [{ period: 9, side: 'long', note: 3 }, { note: 'Must be text.' }],
    [{ period: 9, side: 'long', share: null, note: '' }, {}],
  ];
  for (const [values, want] of cases) it(JSON.stringify(values), () => expect(validateParameters(fields, values)).toEqual(want));

  it('sends only the known values that are set, and keeps stored unknown ones apart', () => {
    expect(parametersForRequest(fields, { period: 9, share: null, note: '', side: 'both', extra: 1 })).toEqual({ period: 9, side: 'both' });
    expect(initialParameters(fields, { period: 12, legacy: 'x' })).toEqual({ period: 12, flip: true });
    expect(unknownParameters(fields, { period: 12, legacy: 'x' })).toEqual({ legacy: 'x' });
  });
});

describe('the algorithm catalogue', () => {
  const defs = [
    { id: '1', name: 'SMA Crossover', description: 'Moving averages', category: ['simple_baseline'] },
    { id: '2', name: 'RSI', description: 'Oscillator THRESHOLD', category: ['technical_analysis'] },
  ];
  it('filters by term and category', () => {
    expect(filterAlgorithms(defs, ' threshold ', []).map((d) => d.id)).toEqual(['2']);
    expect(filterAlgorithms(defs, '', ['simple_baseline']).map((d) => d.id)).toEqual(['1']);
    expect(filterAlgorithms(defs, 'sma', ['technical_analysis'])).toEqual([]);
    expect(formatCategory('technical_analysis')).toBe('Technical analysis');
  });
});
