// The shape of the front end's import graph: no module reaches itself through its imports, and
// the foundation the pages stand on (formatting, the engine client and its records, the store,
// the event socket, the chart layer, the market's data rules, ...) imports no page.
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const SRC = path.resolve(__dirname);

// The folders below every feature, and what they may not import.
const FOUNDATION = ['api', 'auth', 'charts', 'components', 'desktop', 'frame', 'lib', 'live', 'market', 'notifications', 'store', 'theme'];

function sources(dir: string): string[] {
  const out: string[] = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(full));
    else if (/\.(ts|tsx)$/.test(entry.name) && !/\.test\.(ts|tsx)$/.test(entry.name)) out.push(full);
  }
  return out;
}

// The module a specifier names inside src/, or null for a package.
function resolve(from: string, specifier: string): string | null {
  let base: string;
  if (specifier.startsWith('@/')) base = path.join(SRC, specifier.slice(2));
  else if (specifier.startsWith('.')) base = path.resolve(path.dirname(from), specifier);
  else return null;
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts'), path.join(base, 'index.tsx')])
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  throw new Error(`${path.relative(SRC, from)} imports ${specifier}, which names no module`);
}

// Every module with the modules it imports (type-only imports too: they tie the modules' shapes).
export function importGraph(files: readonly string[]): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const info = ts.preProcessFile(fs.readFileSync(file, 'utf8'), true, true);
    graph.set(
      file,
      info.importedFiles.map((i) => resolve(file, i.fileName)).filter((m): m is string => m !== null),
    );
  }
  return graph;
}

// The circles of the graph: each strongly connected set of more than one module, or a module
// that imports itself (Tarjan's algorithm).
export function circles(graph: ReadonlyMap<string, readonly string[]>): string[][] {
  let next = 0;
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (v: string) => {
    index.set(v, next);
    low.set(v, next);
    next += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, index.get(w)!));
    }
    if (low.get(v) !== index.get(v)) return;
    const set: string[] = [];
    let w: string;
    do {
      w = stack.pop()!;
      onStack.delete(w);
      set.push(w);
    } while (w !== v);
    if (set.length > 1 || (graph.get(v) ?? []).includes(v)) found.push(set.reverse());
  };
  for (const v of graph.keys()) if (!index.has(v)) visit(v);
  return found;
}

const folderOf = (file: string) => path.relative(SRC, file).split(path.sep)[0];

describe('the import graph', () => {
  const graph = importGraph(sources(SRC));
  const named = (files: readonly string[]) => files.map((f) => path.relative(SRC, f));

  it('finds a circle where there is one', () => {
    const toy = new Map([
      ['a', ['b']],
      ['b', ['c']],
      ['c', ['a', 'd']],
      ['d', []],
      ['e', ['e']],
    ]);
    expect(circles(toy)).toEqual([['a', 'b', 'c'], ['e']]);
  });

  it('has no circles', () => {
    expect(circles(graph).map(named)).toEqual([]);
  });

  it('keeps the foundation below the pages', () => {
    const upward: string[] = [];
    for (const [file, imported] of graph) {
      if (!FOUNDATION.includes(folderOf(file))) continue;
      for (const m of imported) {
        const folder = folderOf(m);
        if (FOUNDATION.includes(folder)) continue;
        upward.push(`${path.relative(SRC, file)} imports ${path.relative(SRC, m)}`);
      }
    }
    expect(upward).toEqual([]);
  });
});
