import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LiveConnection, NoAccessTokenError, type LiveConnectionOptions, type SocketLike, type StatusReport } from './connection';
import { parseFrame } from './frames';

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  readonly sent: unknown[] = [];
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  // The server side of the test.
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({ code: 1006 });
  }
  deliver(data: unknown) {
    this.onmessage?.({ data });
  }
}

interface Rig {
  connection: LiveConnection;
  sockets: FakeSocket[];
  reports: StatusReport[];
  ready: boolean[];
  frames: unknown[];
  errors: string[];
  visibility: EventTarget;
  connectivity: EventTarget;
  latest: () => FakeSocket;
}

function rig(overrides: Partial<LiveConnectionOptions> = {}): Rig {
  const sockets: FakeSocket[] = [];
  const reports: StatusReport[] = [];
  const ready: boolean[] = [];
  const frames: unknown[] = [];
  const errors: string[] = [];
  const visibility = new EventTarget();
  const connectivity = new EventTarget();
  const connection = new LiveConnection({
    target: () => ({ url: 'ws://127.0.0.1:9/v1/events', token: 'tok' }),
    createSocket: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
    onStatus: (r) => reports.push(r),
    onReady: (r) => ready.push(r),
    onFrame: (f) => frames.push(f),
    onProtocolError: (reason) => errors.push(reason),
    random: () => 0,
    now: () => new Date('2026-01-01T00:00:00Z'),
    visibility,
    connectivity,
    ...overrides,
  });
  return { connection, sockets, reports, ready, frames, errors, visibility, connectivity, latest: () => sockets[sockets.length - 1] };
}

// Lets the open attempt's awaited target settle.
async function settle() {
  await vi.advanceTimersByTimeAsync(0);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('LiveConnection', () => {
  it('opens with the two subprotocols and reports live', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    expect(r.latest().protocols).toEqual(['quarvelline.v1', 'auth.bearer.tok']);
    r.latest().open();
    expect(r.reports.map((x) => x.status)).toEqual(['connecting', 'live']);
    expect(r.reports[1].connectedAt).toBe('2026-01-01T00:00:00.000Z');
    expect(r.ready).toEqual([]);
  });

  it('keeps a topic through a remount within the linger time and drops it after', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    r.latest().open();
    const s = r.latest();
    r.connection.subscribe('T');
    r.connection.subscribe('T');
    r.connection.unsubscribe('T');
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.sent).toEqual([{ action: 'subscribe', topics: ['T'] }]);

    r.connection.unsubscribe('T');
    await vi.advanceTimersByTimeAsync(1999);
    r.connection.subscribe('T');
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.sent).toEqual([{ action: 'subscribe', topics: ['T'] }]);

    r.connection.unsubscribe('T');
    await vi.advanceTimersByTimeAsync(1999);
    expect(s.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.sent).toEqual([
      { action: 'subscribe', topics: ['T'] },
      { action: 'unsubscribe', topics: ['T'] },
    ]);
    expect(r.connection.topics.has('T')).toBe(false);
    r.connection.unsubscribe('T');
    expect(r.connection.topics.has('T')).toBe(false);
  });

  it('replays every held topic in one message, in the order they were added, on each open', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    r.latest().open();
    r.latest().drop();
    expect(r.connection.status).toBe('reconnecting');
    r.connection.subscribe('B');
    r.connection.subscribe('A');
    r.connection.subscribe('C');
    r.connection.unsubscribe('C');
    await vi.advanceTimersByTimeAsync(2000);
    r.latest().open();
    expect(r.latest().sent).toEqual([{ action: 'subscribe', topics: ['B', 'A'] }]);
    expect(r.ready).toEqual([true]);
  });

  it('grows the back-off while connections are short and resets it after 5 s of stability', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    const delays: number[] = [];
    // With a random source of 0 each delay is half of min(30000, 500 * 2^attempt).
    for (let i = 0; i < 3; i += 1) {
      r.latest().open();
      await vi.advanceTimersByTimeAsync(4999);
      r.latest().drop();
      const before = r.sockets.length;
      let waited = 0;
      while (r.sockets.length === before) {
        await vi.advanceTimersByTimeAsync(1);
        waited += 1;
      }
      delays.push(waited);
    }
    expect(delays).toEqual([250, 500, 1000]);
    expect(r.connection.attempt).toBe(3);

    r.latest().open();
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.connection.attempt).toBe(0);
    r.latest().drop();
    expect(r.reports.at(-1)).toMatchObject({ status: 'reconnecting', attempt: 1 });
  });

  it('caps the back-off at 30 s and spreads it by the random source', async () => {
    const opened: number[] = [];
    // Every attempt asks for its target first.
    const r = rig({
      random: () => 0.5,
      target: () => {
        opened.push(Date.now());
        return Promise.reject(new Error('down'));
      },
    });
    r.connection.connect();
    await settle();
    for (let i = 0; i < 10; i += 1) await vi.advanceTimersByTimeAsync(30000);
    const gaps = opened.slice(1).map((t, i) => t - opened[i]);
    // 0.75 of min(30000, 500 * 2^attempt): the delay doubles, then stays at the cap.
    expect(gaps.slice(0, 9)).toEqual([375, 750, 1500, 3000, 6000, 12000, 22500, 22500, 22500]);
    expect(r.connection.lastError).toEqual({ code: 'target_unavailable', message: 'down' });
  });

  it('ignores callbacks of a replaced socket', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    const old = r.latest();
    r.connection.disconnect();
    expect(old.closed).toBe(true);
    r.connection.connect();
    await settle();
    const current = r.latest();
    expect(current).not.toBe(old);
    // The old socket's late events: nothing happens.
    old.onopen?.({});
    old.onmessage?.({ data: '{"type":"pong"}' });
    old.onclose?.({});
    expect(r.connection.status).toBe('connecting');
    expect(r.frames).toEqual([]);
    current.open();
    expect(r.connection.status).toBe('live');
  });

  it('a target that resolves after a disconnect opens nothing', async () => {
    let release: (t: { url: string; token: string }) => void = () => {};
    const r = rig({ target: () => new Promise((resolve) => (release = resolve)) });
    r.connection.connect();
    r.connection.disconnect();
    release({ url: 'ws://x', token: 't' });
    await settle();
    expect(r.sockets).toHaveLength(0);
    expect(r.connection.status).toBe('offline');
  });

  it('without a token the attempt fails and retries until disconnect', async () => {
    const r = rig({ target: () => Promise.reject(new NoAccessTokenError()) });
    r.connection.connect();
    await settle();
    expect(r.reports.at(-1)).toMatchObject({
      status: 'reconnecting',
      attempt: 1,
      error: { code: 'target_unavailable', message: 'no access token — not signed in' },
    });
    r.connection.disconnect();
    await vi.advanceTimersByTimeAsync(60000);
    expect(r.reports.at(-1)?.status).toBe('offline');
  });

  it('a socket that cannot be made is a failed attempt', async () => {
    const r = rig({
      createSocket: () => {
        throw new Error('bad url');
      },
    });
    r.connection.connect();
    await settle();
    expect(r.connection.lastError).toEqual({ code: 'socket_unavailable', message: 'bad url' });
  });

  it('reconnects at once when the page becomes visible or the network returns', async () => {
    for (const [source, event] of [
      ['visibility', 'visibilitychange'],
      ['connectivity', 'online'],
    ] as const) {
      const r = rig();
      r.connection.connect();
      await settle();
      r.latest().open();
      r.latest().drop();
      expect(r.sockets).toHaveLength(1);
      r[source].dispatchEvent(new Event(event));
      await settle();
      expect(r.sockets).toHaveLength(2);
      r.connection.disconnect();
      r[source].dispatchEvent(new Event(event));
      await settle();
      expect(r.sockets).toHaveLength(2);
    }
  });

  it('forgets only unused topics on disconnect, all of them when asked', async () => {
    const r = rig();
    r.connection.subscribe('kept');
    r.connection.subscribe('gone');
    r.connection.unsubscribe('gone');
    r.connection.disconnect();
    expect([...r.connection.topics.keys()]).toEqual(['kept']);
    r.connection.disconnect({ forgetTopics: true });
    expect(r.connection.topics.size).toBe(0);
  });

  it('a socket that refuses a send while it closes takes nothing down', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    r.latest().open();
    r.latest().send = () => {
      throw new DOMException('The socket is closing.', 'InvalidStateError');
    };
    expect(() => r.connection.subscribe('T')).not.toThrow();
    r.latest().drop();
    await vi.advanceTimersByTimeAsync(250);
    r.latest().open();
    expect(r.latest().sent).toEqual([{ action: 'subscribe', topics: ['T'] }]);
  });

  it('passes frames on and reports what it cannot read', async () => {
    const r = rig();
    r.connection.connect();
    await settle();
    r.latest().open();
    r.latest().deliver('{"type":"pong"}');
    r.latest().deliver('nonsense');
    expect(r.frames).toEqual([{ type: 'pong' }]);
    expect(r.errors).toEqual(['malformed JSON']);
  });
});

describe('parseFrame', () => {
  const cases: { data: unknown; want: unknown }[] = [
    { data: '{"type":"welcome","connection_id":"c1","heartbeat_interval_ms":240000}', want: { ok: true, frame: { type: 'welcome', connection_id: 'c1', heartbeat_interval_ms: 240000 } } },
    { data: '{"type":"welcome","connection_id":5}', want: { ok: true, frame: { type: 'welcome', connection_id: null, heartbeat_interval_ms: null } } },
    { data: '{"type":"pong","extra":1}', want: { ok: true, frame: { type: 'pong' } } },
    { data: '{"type":"subscribed","topics":["a",1,"b"]}', want: { ok: true, frame: { type: 'subscribed', topics: ['a', 'b'] } } },
    { data: '{"type":"unsubscribed","topics":"a"}', want: { ok: true, frame: { type: 'unsubscribed', topics: [] } } },
    { data: '{"type":"error","code":"lagged","message":"dropped 5","retryable":"yes"}', want: { ok: true, frame: { type: 'error', code: 'lagged', message: 'dropped 5', retryable: false } } },
    { data: '{"type":"error","code":"x","message":"y","retryable":true}', want: { ok: true, frame: { type: 'error', code: 'x', message: 'y', retryable: true } } },
    { data: '{"type":"error","code":"x"}', want: { ok: false, reason: 'error: missing code/message' } },
    { data: '{"type":"event","topic":"t","timestamp":"2026-01-01T00:00:00Z","payload":{"kind":"pulse"}}', want: { ok: true, frame: { type: 'event', topic: 't', timestamp: '2026-01-01T00:00:00Z', payload: { kind: 'pulse' } } } },
    { data: '{"type":"event","topic":"t"}', want: { ok: false, reason: 'event: missing topic/timestamp' } },
    { data: '{"type":"hello"}', want: { ok: false, reason: 'unknown frame type: hello' } },
    { data: '{"type":7}', want: { ok: false, reason: 'frame has no string `type`' } },
    { data: '[1,2]', want: { ok: false, reason: 'frame is not a JSON object' } },
    { data: 'null', want: { ok: false, reason: 'frame is not a JSON object' } },
    { data: '{"type":', want: { ok: false, reason: 'malformed JSON' } },
    { data: new ArrayBuffer(2), want: { ok: false, reason: 'unsupported frame data type: ArrayBuffer' } },
    { data: new Blob(['x']), want: { ok: false, reason: 'unsupported frame data type: Blob' } },
  ];
  for (const c of cases) it(typeof c.data === 'string' ? c.data : String(c.data), () => expect(parseFrame(c.data)).toEqual(c.want));
});
