// How a runner's set-up differs from the one a run used: the aspects that changed, in a fixed
// order, compared through one canonical text per aspect so that key order, source order and
// zero balances never count as a change.
import type { Runner } from '@/api/records';

export const SETUP_ASPECTS = ['data', 'algorithms', 'holdings', 'fees', 'margin'] as const;
export type SetupAspect = (typeof SETUP_ASPECTS)[number];
export const ASPECT_WORDS: Record<SetupAspect, string> = {
  data: 'market data',
  algorithms: 'algorithms',
  holdings: 'starting balance',
  fees: 'fees',
  margin: 'margin terms',
};

const byCodeUnit = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// Lists as "[a,b]", objects with their keys sorted (undefined entries left out), anything else
// as its JSON text, or "null" when it has none.
export function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (typeof value === 'object' && value !== null) {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, v]) => v !== undefined)
      .sort(([a], [b]) => byCodeUnit(a, b));
    return `{${entries.map(([k, v]) => `${JSON.stringify(k)}:${canonical(v)}`).join(',')}}`;
  }
  const text = JSON.stringify(value);
  return text === undefined ? 'null' : text;
}

type SetupRecord = Pick<Runner, 'data' | 'algorithms' | 'config'>;
type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Obj) : {});

function epochMs(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const t = Date.parse(text);
  return Number.isNaN(t) ? null : t;
}

function sourceForm(source: Obj): string {
  if (source.type === 'live') return canonical(['live', source.ticker, source.interval, source.venue]);
  return canonical(['historical', source.ticker, source.interval, epochMs(source.start), epochMs(source.end)]);
}

function dataForm(r: SetupRecord): string {
  return canonical(Object.values(r.data ?? {}).map((s) => sourceForm(obj(s))).sort(byCodeUnit));
}

// The market a source reads, without its range and interval: re-timing the sources is a change
// of market data alone, not of what each algorithm reads.
function marketForm(source: Obj): string {
  return source.type === 'live' ? canonical(['live', source.ticker, source.venue]) : canonical(['historical', source.ticker]);
}

function algorithmsForm(r: SetupRecord): string {
  const data = r.data ?? {};
  const forms = Object.values(r.algorithms ?? {}).map((a) => {
    const reads = (a.data_sources ?? [])
      .filter((id) => Object.hasOwn(data, id))
      .map((id) => marketForm(obj(data[id])))
      .sort(byCodeUnit);
    return canonical([a.id, a.parameters ?? {}, reads]);
  });
  return canonical(forms.sort(byCodeUnit));
}

function holdingsForm(r: SetupRecord): string {
  const holdings = obj(obj(r.config).initial_holdings);
  const kept: Obj = {};
  for (const [asset, amount] of Object.entries(holdings)) if (amount !== 0) kept[asset] = amount;
  return canonical(kept);
}

function feesForm(r: SetupRecord): string {
  const c = obj(r.config);
  return canonical([c.maker_fee, c.taker_fee]);
}

function marginForm(r: SetupRecord): string {
  const margin = obj(r.config).margin;
  if (margin === undefined || margin === null) return 'spot';
  const m = obj(margin);
  return canonical({ ...m, interest_rates: m.interest_rates ?? {} });
}

const FORMS: Record<SetupAspect, (r: SetupRecord) => string> = {
  data: dataForm,
  algorithms: algorithmsForm,
  holdings: holdingsForm,
  fees: feesForm,
  margin: marginForm,
};

export function setupChanges(current: SetupRecord, ranWith: SetupRecord): SetupAspect[] {
  return SETUP_ASPECTS.filter((aspect) => FORMS[aspect](current) !== FORMS[aspect](ranWith));
}

export function describeSetupChanges(aspects: readonly SetupAspect[]): string {
  const words = aspects.map((a) => ASPECT_WORDS[a]);
  if (words.length <= 1) return words.join('');
  return `${words.slice(0, -1).join(', ')} and ${words[words.length - 1]}`;
}
