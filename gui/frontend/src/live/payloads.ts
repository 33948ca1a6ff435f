// Readers of the event payloads the page understands.
import type { DataEvent } from '@/store/downloadJobsSlice';
import type { LiveAccount, LiveStep } from '@/store/simulationSlices';

export const CATALOG_TOPIC = '71756172-7665-6c6c-706c-7567696e7301';

export const MARGIN_EVENT_LABELS: Readonly<Record<string, string>> = {
  borrowed: 'Borrowed',
  repaid: 'Repaid',
  interest_charged: 'Interest charged',
  margin_call: 'Margin call',
  margin_call_cleared: 'Margin call cleared',
  liquidation: 'Liquidation',
  bankruptcy: 'Bankrupt',
};

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

const DATA_KINDS = new Set([
  'requested',
  'acquiring',
  'object_ready',
  'object_unavailable',
  'object_failed',
  'downloaded',
  'indexing',
  'complete',
  'failed',
]);

export function parseDataEvent(payload: unknown): DataEvent | null {
  if (!isObj(payload) || typeof payload.kind !== 'string' || !DATA_KINDS.has(payload.kind)) return null;
  if (typeof payload.message !== 'string') return null;
  const event: DataEvent = { kind: payload.kind, message: payload.message };
  for (const key of ['present', 'objects', 'completed', 'total'] as const) if (finite(payload[key])) event[key] = payload[key] as number;
  if (typeof payload.reason === 'string') event.reason = payload.reason;
  return event;
}

export interface PluginEvent {
  kind: string;
  plugin_id: string;
  name: string;
  message: string;
  ok?: boolean;
}
const PLUGIN_KINDS = new Set(['changed', 'loaded', 'unloaded', 'failed', 'build_started', 'build_finished']);
export function parsePluginEvent(payload: unknown): PluginEvent | null {
  if (!isObj(payload) || typeof payload.kind !== 'string' || !PLUGIN_KINDS.has(payload.kind)) return null;
  if (typeof payload.plugin_id !== 'string' || typeof payload.name !== 'string' || typeof payload.message !== 'string') return null;
  return {
    kind: payload.kind,
    plugin_id: payload.plugin_id,
    name: payload.name,
    message: payload.message,
    ...(typeof payload.ok === 'boolean' ? { ok: payload.ok } : {}),
  };
}

export function parseLiveStep(payload: unknown): LiveStep | null {
  if (!isObj(payload) || payload.kind !== 'step' || typeof payload.run_id !== 'string' || !finite(payload.timestamp)) return null;
  const candles: LiveStep['candles'] = {};
  if (isObj(payload.candles))
    for (const [ticker, c] of Object.entries(payload.candles))
      if (isObj(c) && [c.open, c.high, c.low, c.close, c.volume].every(finite))
        candles[ticker] = { open: c.open as number, high: c.high as number, low: c.low as number, close: c.close as number, volume: c.volume as number };
  const algorithms: LiveStep['algorithms'] = {};
  if (isObj(payload.algorithms))
    for (const [instance, a] of Object.entries(payload.algorithms)) {
      if (!isObj(a) || !isObj(a.account)) continue;
      const acc = a.account;
      if (!finite(acc.free) || !finite(acc.frozen) || !finite(acc.total)) continue;
      const account: LiveAccount = { free: acc.free, frozen: acc.frozen, total: acc.total, percent: finite(acc.percent) ? acc.percent : null };
      if (finite(acc.liabilities)) account.liabilities = acc.liabilities;
      if (finite(acc.margin_level) || acc.margin_level === null) account.margin_level = acc.margin_level as number | null;
      const indicators: Record<string, number | null> = {};
      if (isObj(a.indicators)) for (const [name, v] of Object.entries(a.indicators)) indicators[name] = finite(v) ? v : null;
      algorithms[instance] = {
        indicators,
        account,
        decisions: Array.isArray(a.decisions) ? a.decisions : [],
        orders: Array.isArray(a.orders) ? a.orders : [],
      };
    }
  return { kind: 'step', run_id: payload.run_id, timestamp: payload.timestamp, candles, algorithms };
}
