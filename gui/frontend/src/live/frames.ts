// Reading the event socket's frames. Anything the client does not understand becomes a
// protocol error with its reason, and is then dropped.

export type Frame =
  | { type: 'welcome'; connection_id: string | null; heartbeat_interval_ms: number | null }
  | { type: 'pong' }
  | { type: 'subscribed' | 'unsubscribed'; topics: string[] }
  | { type: 'error'; code: string; message: string; retryable: boolean }
  | { type: 'event'; topic: string; timestamp: string; payload: unknown };

export type FrameReading = { ok: true; frame: Frame } | { ok: false; reason: string };

export function parseFrame(data: unknown): FrameReading {
  if (typeof data !== 'string') {
    const kind = data === null ? 'null' : typeof data === 'object' ? (data.constructor?.name ?? 'object') : typeof data;
    return { ok: false, reason: `unsupported frame data type: ${kind}` };
  }
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return { ok: false, reason: 'malformed JSON' };
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return { ok: false, reason: 'frame is not a JSON object' };
  const o = value as Record<string, unknown>;
  if (typeof o.type !== 'string') return { ok: false, reason: 'frame has no string `type`' };
  switch (o.type) {
    case 'welcome':
      return {
        ok: true,
        frame: {
          type: 'welcome',
          connection_id: typeof o.connection_id === 'string' ? o.connection_id : null,
          heartbeat_interval_ms: typeof o.heartbeat_interval_ms === 'number' ? o.heartbeat_interval_ms : null,
        },
      };
    case 'pong':
      return { ok: true, frame: { type: 'pong' } };
    case 'subscribed':
    case 'unsubscribed':
      return {
        ok: true,
        frame: { type: o.type, topics: Array.isArray(o.topics) ? o.topics.filter((t): t is string => typeof t === 'string') : [] },
      };
    case 'error':
      if (typeof o.code !== 'string' || typeof o.message !== 'string') return { ok: false, reason: 'error: missing code/message' };
      return { ok: true, frame: { type: 'error', code: o.code, message: o.message, retryable: o.retryable === true } };
    case 'event':
      if (typeof o.topic !== 'string' || typeof o.timestamp !== 'string') return { ok: false, reason: 'event: missing topic/timestamp' };
      return { ok: true, frame: { type: 'event', topic: o.topic, timestamp: o.timestamp, payload: o.payload } };
    default:
      return { ok: false, reason: `unknown frame type: ${o.type}` };
  }
}
