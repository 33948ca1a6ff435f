// Shapes of the engine's answers: each describes a record's form once, gives its TypeScript
// type, and checks a parsed answer against it at the boundary, naming the first member that
// does not fit. A shape is a Standard Schema, so the query cache checks every answer with it.

export interface ShapeIssue {
  message: string;
  path: readonly (string | number)[];
}

// The Standard Schema interface (standardschema.dev, version 1), as the query cache reads it.
interface StandardSchema<T> {
  readonly '~standard': {
    readonly version: 1;
    readonly vendor: string;
    readonly validate: (value: unknown) => { value: T } | { issues: readonly ShapeIssue[] };
  };
}

export interface Shape<T> extends StandardSchema<T> {
  // What a value of this shape is, for messages ("text", "a number", ...).
  readonly expected: string;
  // The first problem of `value` under this shape, or null when it fits.
  problem(value: unknown, path: (string | number)[]): ShapeIssue | null;
  readonly optional?: boolean;
}

export type Infer<S> = S extends Shape<infer T> ? T : never;

function shape<T>(expected: string, check: (value: unknown, path: (string | number)[]) => ShapeIssue | null, optional = false): Shape<T> {
  const made: Shape<T> = {
    expected,
    optional,
    problem: check,
    '~standard': {
      version: 1,
      vendor: 'quarvelline',
      validate: (value: unknown) => {
        const issue = check(value, []);
        return issue ? { issues: [issue] } : { value: value as T };
      },
    },
  };
  return made;
}

function describe(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'a list';
  if (typeof value === 'string') return 'text';
  if (typeof value === 'number') return 'a number';
  return typeof value === 'object' ? 'an object' : `a ${typeof value}`;
}

const mismatch = (expected: string, value: unknown, path: (string | number)[]): ShapeIssue => ({
  message: `should be ${expected}, not ${describe(value)}`,
  path: [...path],
});

export const text: Shape<string> = shape('text', (v, p) => (typeof v === 'string' ? null : mismatch('text', v, p)));
export const number: Shape<number> = shape('a number', (v, p) => (typeof v === 'number' ? null : mismatch('a number', v, p)));
export const boolean: Shape<boolean> = shape('true or false', (v, p) => (typeof v === 'boolean' ? null : mismatch('true or false', v, p)));
// Any JSON value: parameters, schemas and other records the page hands on as they are.
export const json: Shape<unknown> = shape('any value', () => null);

export function oneOf<const T extends readonly (string | number | boolean)[]>(...values: T): Shape<T[number]> {
  const expected = `one of ${values.map((v) => JSON.stringify(v)).join(', ')}`;
  return shape(expected, (v, p) => (values.includes(v as T[number]) ? null : { message: `should be ${expected}, not ${JSON.stringify(v) ?? describe(v)}`, path: [...p] }));
}

export function nullable<T>(inner: Shape<T>): Shape<T | null> {
  return shape(`${inner.expected} or null`, (v, p) => (v === null ? null : inner.problem(v, p)));
}

// A member that may be missing (or undefined); a present one has the inner shape.
export function optional<T>(inner: Shape<T>): Shape<T | undefined> {
  return shape(inner.expected, (v, p) => (v === undefined ? null : inner.problem(v, p)), true);
}

export function list<T>(item: Shape<T>): Shape<T[]> {
  return shape(`a list of ${item.expected}`, (v, p) => {
    if (!Array.isArray(v)) return mismatch('a list', v, p);
    for (let i = 0; i < v.length; i += 1) {
      p.push(i);
      const issue = item.problem(v[i], p);
      p.pop();
      if (issue) return issue;
    }
    return null;
  });
}

type Tuple<T, N extends number, R extends T[] = []> = R['length'] extends N ? R : Tuple<T, N, [T, ...R]>;

// A list that starts with `length` items of one shape (more may follow, unread).
export function row<T, N extends number>(item: Shape<T>, length: N): Shape<Tuple<T, N>> {
  const expected = `a list of ${length} or more, each ${item.expected}`;
  return shape(expected, (v, p) => {
    if (!Array.isArray(v) || v.length < length) return { message: `should be ${expected}, not ${Array.isArray(v) ? `${v.length} of them` : describe(v)}`, path: [...p] };
    for (let i = 0; i < length; i += 1) {
      p.push(i);
      const issue = item.problem(v[i], p);
      p.pop();
      if (issue) return issue;
    }
    return null;
  });
}

const isPlainObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// An object keyed by ids (or any names), every value of one shape.
export function keyed<T>(value: Shape<T>): Shape<Record<string, T>> {
  return shape(`an object of ${value.expected}`, (v, p) => {
    if (!isPlainObject(v)) return mismatch('an object', v, p);
    for (const [k, item] of Object.entries(v)) {
      p.push(k);
      const issue = value.problem(item, p);
      p.pop();
      if (issue) return issue;
    }
    return null;
  });
}

type Members = Record<string, Shape<unknown>>;
type OptionalKeys<M extends Members> = { [K in keyof M]: M[K] extends { optional: true } ? K : undefined extends Infer<M[K]> ? K : never }[keyof M];
type Flat<T> = { [K in keyof T]: T[K] } & {};
export type RecordOf<M extends Members> = Flat<
  { [K in Exclude<keyof M, OptionalKeys<M>>]: Infer<M[K]> } & { [K in OptionalKeys<M>]?: Infer<M[K]> }
>;

// A record with these members (members it does not name are allowed and left alone).
export function record<M extends Members>(members: M): Shape<RecordOf<M>> {
  return shape('an object', (v, p) => {
    if (!isPlainObject(v)) return mismatch('an object', v, p);
    for (const [k, member] of Object.entries(members)) {
      p.push(k);
      const issue = k in v ? member.problem(v[k], p) : member.optional ? null : { message: 'is missing', path: [...p] };
      p.pop();
      if (issue) return issue;
    }
    return null;
  });
}

// A tagged union: the member `tag` names which record the object is.
export function tagged<K extends string, V extends Record<string, Shape<unknown>>>(tag: K, variants: V): Shape<Infer<V[keyof V]>> {
  const names = Object.keys(variants);
  return shape(`an object tagged ${names.join(' or ')}`, (v, p) => {
    if (!isPlainObject(v)) return mismatch('an object', v, p);
    const variant = typeof v[tag] === 'string' ? variants[v[tag] as string] : undefined;
    if (!variant) return { message: `should be one of ${names.map((n) => JSON.stringify(n)).join(', ')}, not ${JSON.stringify(v[tag]) ?? 'missing'}`, path: [...p, tag] };
    return variant.problem(v, p);
  });
}

// Either of two shapes (the first that fits).
export function either<A, B>(a: Shape<A>, b: Shape<B>): Shape<A | B> {
  const expected = `${a.expected} or ${b.expected}`;
  return shape(expected, (v, p) => (a.problem(v, p) === null || b.problem(v, p) === null ? null : mismatch(expected, v, p)));
}

// Where a problem is, as the page tells it: `outcome.message`, `[3].status`, or the answer itself.
export function issuePath(path: readonly (string | number)[]): string {
  if (path.length === 0) return 'the answer';
  return `\`${path.map((k, i) => (typeof k === 'number' ? `[${k}]` : i === 0 ? k : `.${k}`)).join('')}\``;
}

// The problem of `value` under `s` as one sentence, or null.
export function shapeProblem<T>(s: Shape<T>, value: unknown): string | null {
  const issue = s.problem(value, []);
  return issue ? `${issuePath(issue.path)} ${issue.message}` : null;
}

export function fits<T>(s: Shape<T>, value: unknown): value is T {
  return s.problem(value, []) === null;
}
