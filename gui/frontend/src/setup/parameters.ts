// An algorithm's parameter schema read into form fields, and what the user enters checked
// against them. The page never knows an algorithm's parameters beyond what its schema says.
import type { AlgorithmDefinition } from '@/api/records';

export type FieldValue = number | string | boolean | null | undefined;
export type ParameterValues = Record<string, unknown>;

interface FieldBase {
  name: string;
  title: string;
  description?: string;
  required: boolean;
}
export interface EnumOption {
  value: string | number | boolean | null;
  label: string;
}
export interface EnumField extends FieldBase {
  kind: 'enum';
  widget: 'dropdown';
  options: EnumOption[];
  default?: string | number | boolean | null;
}
export interface NumberField extends FieldBase {
  kind: 'number';
  widget: 'spinbox' | 'slider';
  integer: boolean;
  minimum?: number;
  maximum?: number;
  exclusiveMinimum?: number;
  exclusiveMaximum?: number;
  step?: number;
  default?: number;
}
export interface BooleanField extends FieldBase {
  kind: 'boolean';
  widget: 'checkbox' | 'switch';
  default?: boolean;
}
export interface TextField extends FieldBase {
  kind: 'text';
  widget: 'text';
  default?: string;
}
export type ParameterField = EnumField | NumberField | BooleanField | TextField;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const isScalar = (v: unknown): v is string | number | boolean | null =>
  v === null || typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean';

function readOptions(property: Record<string, unknown>): EnumOption[] {
  const titled: { value: unknown; title?: unknown }[] = [];
  for (const key of ['oneOf', 'anyOf'] as const) {
    const list = property[key];
    if (!Array.isArray(list)) continue;
    for (const entry of list) if (isObject(entry) && 'const' in entry) titled.push({ value: entry.const, title: entry.title });
  }
  const values: unknown[] = Array.isArray(property.enum) ? property.enum : titled.map((t) => t.value);
  return values.filter(isScalar).map((value) => {
    const match = titled.find((t) => JSON.stringify(t.value) === JSON.stringify(value));
    return { value, label: typeof match?.title === 'string' ? match.title : String(value) };
  });
}

export function readParameterSchema(schema: unknown): ParameterField[] {
  if (!isObject(schema) || !isObject(schema.properties)) return [];
  const required = Array.isArray(schema.required) ? schema.required.filter((r) => typeof r === 'string') : [];
  const fields: ParameterField[] = [];
  for (const [name, property] of Object.entries(schema.properties)) {
    if (!isObject(property)) continue;
    const base: FieldBase = {
      name,
      title: typeof property.title === 'string' ? property.title : name,
      required: required.includes(name),
    };
    if (typeof property.description === 'string') base.description = property.description;
    const options = readOptions(property);
    if (options.length > 0) {
      const field: EnumField = { ...base, kind: 'enum', widget: 'dropdown', options };
      const d = property.default;
      if (isScalar(d) && options.some((o) => o.value === d)) field.default = d;
      fields.push(field);
      continue;
    }
    const type = Array.isArray(property.type) ? property.type[0] : property.type;
    if (type === 'number' || type === 'integer') {
      const field: NumberField = { ...base, kind: 'number', widget: 'spinbox', integer: type === 'integer' };
      for (const limit of ['minimum', 'maximum', 'exclusiveMinimum', 'exclusiveMaximum'] as const) {
        const v = finite(property[limit]);
        if (v !== undefined) field[limit] = v;
      }
      const step = finite(property['ui:step']);
      if (step !== undefined && step > 0) field.step = step;
      const d = finite(property.default);
      if (d !== undefined) field.default = d;
      if (property['ui:widget'] === 'slider' && sliderTrack(field) !== null) field.widget = 'slider';
      fields.push(field);
    } else if (type === 'boolean') {
      const field: BooleanField = { ...base, kind: 'boolean', widget: property['ui:widget'] === 'switch' ? 'switch' : 'checkbox' };
      if (typeof property.default === 'boolean') field.default = property.default;
      fields.push(field);
    } else {
      const field: TextField = { ...base, kind: 'text', widget: 'text' };
      if (typeof property.default === 'string') field.default = property.default;
      fields.push(field);
    }
  }
  return fields;
}

const isBlank = (v: unknown) => v === undefined || v === null || v === '';

function validateOne(field: ParameterField, value: unknown): string | null {
  if (isBlank(value)) return field.required ? 'Required.' : null;
  switch (field.kind) {
    case 'number': {
      if (typeof value !== 'number' || !Number.isFinite(value)) return 'Must be a number.';
      if (field.integer && !Number.isInteger(value)) return 'Must be a whole number.';
      if (field.minimum !== undefined && value < field.minimum) return `Must be at least ${field.minimum}.`;
      if (field.maximum !== undefined && value > field.maximum) return `Must be at most ${field.maximum}.`;
      if (field.exclusiveMinimum !== undefined && value <= field.exclusiveMinimum) return `Must be greater than ${field.exclusiveMinimum}.`;
      if (field.exclusiveMaximum !== undefined && value >= field.exclusiveMaximum) return `Must be less than ${field.exclusiveMaximum}.`;
      return null;
    }
    case 'boolean':
      return typeof value === 'boolean' ? null : 'Must be true or false.';
    case 'enum':
      return field.options.some((o) => o.value === value) ? null : 'Must be one of the listed values.';
    case 'text':
      return typeof value === 'string' ? null : 'Must be text.';
  }
}

export function validateParameters(fields: ParameterField[], values: ParameterValues): Record<string, string> {
  const errors: Record<string, string> = {};
  for (const f of fields) {
    const message = validateOne(f, values[f.name]);
    if (message !== null) errors[f.name] = message;
  }
  return errors;
}

export function parametersForRequest(fields: ParameterField[], values: ParameterValues): ParameterValues {
  const out: ParameterValues = {};
  for (const f of fields) if (!isBlank(values[f.name])) out[f.name] = values[f.name];
  return out;
}

export function defaultParameters(fields: ParameterField[]): ParameterValues {
  const out: ParameterValues = {};
  for (const f of fields) if (f.default !== undefined) out[f.name] = f.default;
  return out;
}

export function initialParameters(fields: ParameterField[], stored: ParameterValues | null | undefined): ParameterValues {
  const out = defaultParameters(fields);
  for (const [key, value] of Object.entries(stored ?? {})) if (fields.some((f) => f.name === key)) out[key] = value;
  return out;
}

export function unknownParameters(fields: ParameterField[], stored: ParameterValues | null | undefined): ParameterValues {
  const out: ParameterValues = {};
  for (const [key, value] of Object.entries(stored ?? {})) if (!fields.some((f) => f.name === key)) out[key] = value;
  return out;
}

export function spinboxStep(field: NumberField): number | 'any' {
  if (field.step !== undefined) return field.step;
  return field.integer ? 1 : 'any';
}

// The closed limits a number may take: an exclusive limit moves in by one step (and is not used
// without a step).
export function closedBounds(field: NumberField, step: number | 'any'): { min?: number; max?: number } {
  const s = typeof step === 'number' ? step : undefined;
  const lows = [field.minimum, field.exclusiveMinimum !== undefined && s !== undefined ? field.exclusiveMinimum + s : undefined];
  const highs = [field.maximum, field.exclusiveMaximum !== undefined && s !== undefined ? field.exclusiveMaximum - s : undefined];
  const known = (xs: (number | undefined)[]) => xs.filter((x): x is number => x !== undefined);
  const lo = known(lows);
  const hi = known(highs);
  return { min: lo.length ? Math.max(...lo) : undefined, max: hi.length ? Math.min(...hi) : undefined };
}

// Rounds away the binary noise of a step sum (0.01 + 0 stays 0.01, 1 - 0.01 gives 0.99).
const tidy = (x: number) => Number(x.toPrecision(12));

export function sliderTrack(field: NumberField): { min: number; max: number; step: number } | null {
  const low = field.minimum ?? field.exclusiveMinimum;
  const high = field.maximum ?? field.exclusiveMaximum;
  if (low === undefined || high === undefined || !(high > low)) return null;
  const step = tidy(field.step ?? (field.integer ? 1 : (high - low) / 100));
  const { min, max } = closedBounds(field, step);
  if (min === undefined || max === undefined || max < min) return null;
  return { min: tidy(min), max: tidy(max), step };
}

export const ALGORITHM_CATEGORIES = [
  'ai', 'stochastic', 'technical_analysis', 'event_driven', 'fundamental', 'volatility_based', 'simple_baseline', 'test',
] as const;

export function formatCategory(category: string): string {
  const words = category.replace(/_/g, ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function filterAlgorithms<T extends AlgorithmDefinition>(definitions: readonly T[], term: string, categories: readonly string[]): T[] {
  const q = term.trim().toLowerCase();
  return definitions.filter(
    (d) =>
      (q === '' || d.name.toLowerCase().includes(q) || (d.description ?? '').toLowerCase().includes(q)) &&
      (categories.length === 0 || (d.category ?? []).some((c) => categories.includes(c))),
  );
}

export function categoriesInUse(definitions: readonly AlgorithmDefinition[], categories: readonly string[]): string[] {
  return categories.filter((c) => definitions.some((d) => (d.category ?? []).includes(c)));
}
