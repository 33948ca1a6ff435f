// The one event socket of a page: reference-counted topics, reconnection with jittered
// back-off, and a generation counter so that callbacks of a replaced socket do nothing.
import type { LiveError, LiveStatus } from '@/store/liveSlice';
import { parseFrame, type Frame } from './frames';

export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: any) => void) | null;
  onclose: ((ev: any) => void) | null;
  onerror: ((ev: any) => void) | null;
  onmessage: ((ev: any) => void) | null;
  send(data: string): void;
  close(code?: number, reason?: string): void;
}
const OPEN = 1;
const CONNECTING = 0;

export interface LiveTarget {
  url: string;
  token: string;
}

export interface StatusReport {
  status: LiveStatus;
  attempt: number;
  error: LiveError | null;
  connectedAt?: string;
}

export interface LiveConnectionOptions {
  // Computed at every open attempt; fails (throws or rejects) when there is no target, for
  // example without an access token.
  target: () => Promise<LiveTarget> | LiveTarget;
  createSocket: (url: string, protocols: string[]) => SocketLike;
  onStatus: (report: StatusReport) => void;
  // After every open: `reconnected` is true unless it was this instance's first connection.
  onReady: (reconnected: boolean) => void;
  onFrame: (frame: Frame) => void;
  onProtocolError?: (reason: string) => void;
  random: () => number;
  now: () => Date;
  visibility?: EventTarget | null;
  connectivity?: EventTarget | null;
  lingerMs?: number;
  minBackoffMs?: number;
  maxBackoffMs?: number;
  stableAfterMs?: number;
}

interface TopicEntry {
  count: number;
  lingerTimer: ReturnType<typeof setTimeout> | null;
}

export class NoAccessTokenError extends Error {
  constructor() {
    super('no access token — not signed in');
  }
}

export class LiveConnection {
  socket: SocketLike | null = null;
  generation = 0;
  status: LiveStatus = 'idle';
  attempt = 0;
  lastError: LiveError | null = null;
  hasConnectedBefore = false;
  manuallyDisconnected = true;
  readonly topics = new Map<string, TopicEntry>();
  reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  stabilityTimer: ReturnType<typeof setTimeout> | null = null;

  private readonly o: Required<Omit<LiveConnectionOptions, 'onProtocolError' | 'visibility' | 'connectivity'>> &
    Pick<LiveConnectionOptions, 'onProtocolError' | 'visibility' | 'connectivity'>;
  private listening = false;

  constructor(options: LiveConnectionOptions) {
    this.o = { lingerMs: 2000, minBackoffMs: 500, maxBackoffMs: 30000, stableAfterMs: 5000, ...options };
  }

  getStatus(): LiveStatus {
    return this.status;
  }

  connect(): void {
    this.manuallyDisconnected = false;
    if (this.status === 'connecting' || this.status === 'live') return;
    this.clearReconnect();
    this.attempt = 0;
    this.startListening();
    void this.open();
  }

  disconnect({ forgetTopics = false }: { forgetTopics?: boolean } = {}): void {
    this.manuallyDisconnected = true;
    this.generation += 1;
    this.clearReconnect();
    this.clearStability();
    for (const [topic, entry] of this.topics) {
      if (entry.lingerTimer !== null) clearTimeout(entry.lingerTimer);
      entry.lingerTimer = null;
      if (forgetTopics || entry.count <= 0) this.topics.delete(topic);
    }
    this.stopListening();
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onclose = socket.onerror = null;
      socket.onmessage = null;
      if (socket.readyState === OPEN || socket.readyState === CONNECTING) {
        try {
          socket.close(1000);
        } catch {
          // Closing a socket that is going away anyway.
        }
      }
    }
    this.setStatus('offline');
  }

  subscribe(topic: string): void {
    const entry = this.topics.get(topic);
    if (entry) {
      if (entry.lingerTimer !== null) clearTimeout(entry.lingerTimer);
      entry.lingerTimer = null;
      entry.count += 1;
      return;
    }
    this.topics.set(topic, { count: 1, lingerTimer: null });
    this.send({ action: 'subscribe', topics: [topic] });
  }

  unsubscribe(topic: string): void {
    const entry = this.topics.get(topic);
    if (!entry) return;
    entry.count -= 1;
    if (entry.count > 0) return;
    if (entry.lingerTimer !== null) clearTimeout(entry.lingerTimer);
    entry.lingerTimer = setTimeout(() => {
      entry.lingerTimer = null;
      if (this.topics.get(topic) === entry && entry.count <= 0) {
        this.topics.delete(topic);
        this.send({ action: 'unsubscribe', topics: [topic] });
      }
    }, this.o.lingerMs);
  }

  private send(message: object): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    try {
      socket.send(JSON.stringify(message));
    } catch {
      // A socket that is closing: its close callback follows, and the topics go out again at
      // the next open.
    }
  }

  private setStatus(status: LiveStatus, connectedAt?: string): void {
    this.status = status;
    this.o.onStatus({ status, attempt: this.attempt, error: this.lastError, ...(connectedAt ? { connectedAt } : {}) });
  }

  private async open(): Promise<void> {
    this.clearStability();
    this.setStatus('connecting');
    this.generation += 1;
    const generation = this.generation;
    let target: LiveTarget;
    try {
      target = await this.o.target();
    } catch (e) {
      if (generation === this.generation) this.failAttempt('target_unavailable', e);
      return;
    }
    if (generation !== this.generation) return;
    let socket: SocketLike;
    try {
      socket = this.o.createSocket(target.url, ['quarvelline.v1', `auth.bearer.${target.token}`]);
    } catch (e) {
      this.failAttempt('socket_unavailable', e);
      return;
    }
    this.socket = socket;
    socket.onerror = () => {};
    socket.onopen = () => {
      if (generation !== this.generation) return;
      const reconnected = this.hasConnectedBefore;
      this.hasConnectedBefore = true;
      this.lastError = null;
      this.setStatus('live', this.o.now().toISOString());
      if (this.topics.size > 0) this.send({ action: 'subscribe', topics: [...this.topics.keys()] });
      this.stabilityTimer = setTimeout(() => {
        this.stabilityTimer = null;
        this.attempt = 0;
      }, this.o.stableAfterMs);
      if (reconnected) this.o.onReady(true);
    };
    socket.onmessage = (event) => {
      if (generation !== this.generation) return;
      const reading = parseFrame(event.data);
      if (reading.ok) this.o.onFrame(reading.frame);
      else this.o.onProtocolError?.(reading.reason);
    };
    socket.onclose = () => {
      if (generation !== this.generation) return;
      this.clearStability();
      this.socket = null;
      if (!this.manuallyDisconnected) this.scheduleReconnect();
    };
  }

  private failAttempt(code: string, failure: unknown): void {
    this.lastError = { code, message: failure instanceof Error ? failure.message : String(failure) };
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    const delay =
      Math.min(this.o.maxBackoffMs, this.o.minBackoffMs * 2 ** this.attempt) * (0.5 + 0.5 * this.o.random());
    this.attempt += 1;
    this.setStatus('reconnecting');
    this.clearReconnect();
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.open();
    }, delay);
  }

  private readonly wake = () => {
    if (this.status === 'reconnecting' && this.reconnectTimer !== null) {
      this.clearReconnect();
      void this.open();
    }
  };

  private startListening(): void {
    if (this.listening) return;
    this.listening = true;
    this.o.visibility?.addEventListener('visibilitychange', this.wake);
    this.o.connectivity?.addEventListener('online', this.wake);
  }

  private stopListening(): void {
    if (!this.listening) return;
    this.listening = false;
    this.o.visibility?.removeEventListener('visibilitychange', this.wake);
    this.o.connectivity?.removeEventListener('online', this.wake);
  }

  private clearReconnect(): void {
    if (this.reconnectTimer !== null) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }

  private clearStability(): void {
    if (this.stabilityTimer !== null) clearTimeout(this.stabilityTimer);
    this.stabilityTimer = null;
  }
}
