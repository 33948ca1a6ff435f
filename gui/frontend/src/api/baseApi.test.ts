// @vitest-environment node
// (Node's own fetch, FormData and File, as one implementation: the page's are the browser's.)
import type { RunnerDescription } from './records';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { setCustomApiAddress } from '@/store/settingsSlice';
import { json, silent, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { engineApi } from './endpoints';
import { describeApiError } from './errors';
import { REQUEST_TIMEOUT_MS, UPLOAD_TIMEOUT_MS } from './baseApi';
import { SecretSubmissionError, storeSecret } from './secrets';
import { setAccessTokenSource } from './token';

let engine: EngineStandIn;

beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/ticker': json(200, []),
    'GET /v1/asset': json(200, []),
    'POST /v1/runner': (_req, res) => {
      res.writeHead(201, { 'content-type': 'application/json' });
      res.end(' "5b2f3c1e-0000-4000-8000-000000000001"\n');
    },
    'POST /v1/plugin/upload': json(200, { id: 'p', name: 'p', source: { type: 'uploaded' }, state: { kind: 'loaded' } }),
    'DELETE /v1/secret/a/b': json(204, null),
    'DELETE /v1/secret/a%2Fb': (_req, res) => {
      res.writeHead(204);
      res.end();
    },
    'GET /v1/info': silent,
    'POST /v1/plugin/slow/build': silent,
    'PUT /v1/secret/binance.credentials': json(200, { result: 'Success', message: 'Stored', timestamp: 'x' }),
    'PUT /v1/secret/refused': json(400, { result: 'Error', message: '  The key type is not known. ', timestamp: 'x' }),
    'PUT /v1/secret/bare': (_req, res) => {
      res.writeHead(503);
      res.end();
    },
    'GET /v1/runner/missing': (_req, res) => {
      res.writeHead(404);
      res.end();
    },
  });
});
afterAll(async () => {
  await engine.close();
});
afterEach(() => {
  setAccessTokenSource(async () => null);
  vi.useRealTimers();
});

function storeOnStandIn() {
  return storeOnEngine(engine.port);
}

function lastRequest() {
  return engine.received[engine.received.length - 1];
}

describe('engine requests', () => {
  it('carry the bearer token only when there is one, and ask for JSON', async () => {
    const store = storeOnStandIn();
    setAccessTokenSource(async () => 'tok-1');
    await store.dispatch(engineApi.endpoints.getAssets.initiate('crypto'));
    expect(lastRequest().headers.authorization).toBe('Bearer tok-1');
    expect(lastRequest().headers.accept).toBe('application/json');
    expect(lastRequest().url).toBe('/v1/asset?type=crypto');
    setAccessTokenSource(async () => null);
    await store.dispatch(engineApi.endpoints.getAssets.initiate(undefined));
    expect(lastRequest().headers.authorization).toBeUndefined();
    expect(lastRequest().url).toBe('/v1/asset');
  });

  it('share one request for equal ticker searches in any order, and keep a search and the full list apart', async () => {
    const store = storeOnStandIn();
    const before = engine.received.length;
    await Promise.all([
      store.dispatch(engineApi.endpoints.getTickers.initiate({ q: 'btc', market: 'binance', quote: undefined })),
      store.dispatch(engineApi.endpoints.getTickers.initiate({ market: 'binance', q: 'btc' })),
    ]);
    expect(engine.received.length - before).toBe(1);
    await store.dispatch(engineApi.endpoints.getTickers.initiate(undefined));
    expect(engine.received.length - before).toBe(2);
    expect(lastRequest().url).toBe('/v1/ticker');
  });

  it('read a created runner id out of its JSON string', async () => {
    const store = storeOnStandIn();
    const description: RunnerDescription = { type: 'simulation', name: 'x', primary_quote_asset: null, initial_balances: [], maker_fee: 0, taker_fee: 0, data: {}, algorithms: [] };
    const result = await store.dispatch(engineApi.endpoints.createSimulation.initiate(description));
    expect(result.data).toBe('5b2f3c1e-0000-4000-8000-000000000001');
    expect(JSON.parse(lastRequest().body)).toEqual(description);
    expect(lastRequest().headers['content-type']).toBe('application/json');
  });

  it('send an upload as multipart, with override only when asked', async () => {
    const store = storeOnStandIn();
    const file = new File([new Uint8Array([1, 2, 3])], 'grid.so');
    await store.dispatch(engineApi.endpoints.uploadPlugin.initiate({ file }));
    expect(lastRequest().url).toBe('/v1/plugin/upload');
    expect(lastRequest().headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    expect(lastRequest().body).toContain('Content-Disposition: form-data; name="package"; filename="grid.so"');
    await store.dispatch(engineApi.endpoints.uploadPlugin.initiate({ file, override: true }));
    expect(lastRequest().url).toBe('/v1/plugin/upload?override=true');
  });

  it('encode a secret name as one path segment', async () => {
    const store = storeOnStandIn();
    await store.dispatch(engineApi.endpoints.clearSecret.initiate('a/b'));
    expect(lastRequest().url).toBe('/v1/secret/a%2Fb');
  });

  it('refuse a historical range that ends in the current month without sending it', async () => {
    const store = storeOnStandIn();
    const before = engine.received.length;
    const today = new Date();
    const result = await store.dispatch(
      engineApi.endpoints.addSimulationDataSource.initiate({
        id: 'r',
        source: { type: 'historical', ticker: 't', interval: '1h', start: '2020-01-01T00:00:00Z', end: today.toISOString() },
      }),
    );
    expect(describeApiError(result.error)).toMatch(/^Market data is published a month at a time; the latest complete month ends on .+\.$/);
    expect(engine.received.length).toBe(before);
  });

  it('an empty 404 is described by its status', async () => {
    const store = storeOnStandIn();
    const result = await store.dispatch(engineApi.endpoints.getSimulation.initiate('missing'));
    expect(result.error).toEqual({ status: 404, data: null });
    expect(describeApiError(result.error)).toBe('404: It was not found on the server.');
  });

  it('a request the engine never answers ends with a failure value after its time-out', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const store = storeOnStandIn();
    for (const { start, path, limit } of [
      { start: () => store.dispatch(engineApi.endpoints.getEngineInfo.initiate()), path: '/v1/info', limit: REQUEST_TIMEOUT_MS },
      { start: () => store.dispatch(engineApi.endpoints.buildPlugin.initiate('slow')), path: '/v1/plugin/slow/build', limit: UPLOAD_TIMEOUT_MS },
    ]) {
      const n = engine.received.length + 1;
      const pending = start();
      const arrived = await engine.requestArrived(n);
      expect(arrived.url).toBe(path);
      let settled = false;
      void pending.then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(limit - 1);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      const result = await pending;
      expect(result.error).toMatchObject({ status: 'TIMEOUT_ERROR' });
      expect(describeApiError(result.error)).toBe('The engine did not answer in time.');
    }
  });

  it('an engine elsewhere over plain http is refused before anything is sent', async () => {
    const store = storeOnStandIn();
    store.dispatch(setCustomApiAddress({ protocol: 'http', host: 'engine.example', port: 8080 }));
    const result = await store.dispatch(engineApi.endpoints.getVenues.initiate());
    expect(result.error).toMatchObject({ status: 'CUSTOM_ERROR' });
    expect(describeApiError(result.error)).toContain('must be reached over https');
  });

  it('an engine that is not there fails with FETCH_ERROR', async () => {
    const gone = await startEngineStandIn({});
    await gone.close();
    const store = storeOnStandIn();
    store.dispatch(setCustomApiAddress({ protocol: 'http', host: '127.0.0.1', port: gone.port }));
    const result = await store.dispatch(engineApi.endpoints.getVenues.initiate());
    expect(describeApiError(result.error)).toBe('The server could not be reached.');
  });
});

describe('storeSecret', () => {
  it('goes to the engine the store names, with the token, and reports refusals in the engine words', async () => {
    const store = storeOnStandIn();
    setAccessTokenSource(async () => 'tok-2');
    const general = store.getState().settings.general;
    await storeSecret(general, 'binance.credentials', { api_key: 'k', secret: 's' });
    expect(lastRequest()).toMatchObject({ method: 'PUT', url: '/v1/secret/binance.credentials' });
    expect(lastRequest().headers.authorization).toBe('Bearer tok-2');
    expect(JSON.parse(lastRequest().body)).toEqual({ api_key: 'k', secret: 's' });

    const cases: { name: string; message: string; status: number | null }[] = [
      { name: 'refused', message: 'The key type is not known.', status: 400 },
      { name: 'bare', message: 'The credential was refused (503).', status: 503 },
    ];
    for (const c of cases) {
      const failure = await storeSecret(general, c.name, {}).catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(SecretSubmissionError);
      expect((failure as SecretSubmissionError).message).toBe(c.message);
      expect((failure as SecretSubmissionError).status).toBe(c.status);
    }
  });

  it('an unreachable engine and a plain-http remote address are refused with a sentence', async () => {
    const gone = await startEngineStandIn({});
    await gone.close();
    const unreachable = await storeSecret({ apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: '127.0.0.1', port: gone.port } }, 'x', {}).catch((e: Error) => e);
    expect((unreachable as Error).message).toBe('The engine could not be reached.');
    const remote = await storeSecret({ apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: 'engine.example', port: 80 } }, 'x', {}).catch((e: Error) => e);
    expect((remote as Error).message).toContain('must be reached over https');
  });
});
