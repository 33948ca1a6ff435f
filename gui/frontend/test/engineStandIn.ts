// A stand-in engine for unit tests: a real HTTP server on 127.0.0.1 (port chosen by the system)
// answering from a route table ("METHOD /path", or "METHOD /prefix*") and recording what it
// received.
import http from 'node:http';
import type { AddressInfo } from 'node:net';

export interface Received {
  method: string;
  url: string;
  headers: http.IncomingHttpHeaders;
  body: string;
}
export type Route = (req: Received, res: http.ServerResponse) => void;

export interface EngineStandIn {
  port: number;
  received: Received[];
  // Resolves when the n-th request (counting from 1) has arrived.
  requestArrived(n: number): Promise<Received>;
  close(): Promise<void>;
}

// A route whose key ends in "*" answers every path that starts with what comes before it.
function prefixRoute(routes: Record<string, Route>, key: string): Route | undefined {
  const match = Object.keys(routes).find((k) => k.endsWith('*') && key.startsWith(k.slice(0, -1)));
  return match === undefined ? undefined : routes[match];
}

export async function startEngineStandIn(routes: Record<string, Route>): Promise<EngineStandIn> {
  const received: Received[] = [];
  const waiters: { n: number; resolve: (r: Received) => void }[] = [];
  const open = new Set<import('node:net').Socket>();
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const r: Received = { method: req.method ?? '', url: req.url ?? '', headers: req.headers, body };
      received.push(r);
      for (const w of waiters.filter((w) => w.n === received.length)) w.resolve(r);
      const path = (req.url ?? '').split('?')[0];
      const route = routes[`${req.method} ${path}`] ?? prefixRoute(routes, `${req.method} ${path}`);
      if (route) route(r, res);
      else {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end('{"result":"Error","message":"No such route","timestamp":"2026-01-01T00:00:00Z"}');
      }
    });
  });
  // Idle connections stay open until the client closes them (or the stand-in does): a
  // server that drops an idle keep-alive connection races the client's next request on it,
  // which then fails as if the server could not be reached.
  server.keepAliveTimeout = 0;
  server.on('connection', (s) => {
    open.add(s);
    s.on('close', () => open.delete(s));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: (server.address() as AddressInfo).port,
    received,
    requestArrived: (n) =>
      received.length >= n ? Promise.resolve(received[n - 1]) : new Promise((resolve) => waiters.push({ n, resolve })),
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of open) s.destroy();
        server.close(() => resolve());
      }),
  };
}

export function json(status: number, value: unknown): Route {
  return (_req, res) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(value));
  };
}

// Reads the request and never answers (until the stand-in closes).
export const silent: Route = () => {};
