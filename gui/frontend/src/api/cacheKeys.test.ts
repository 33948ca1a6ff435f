// @vitest-environment node
import { afterAll, beforeAll, expect, it } from 'vitest';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { storeOnEngine } from '../../test/pages';
import { assetRecord, tickerRecord } from '../../test/records';
import { engineApi } from './endpoints';

const ASSET = assetRecord({ id: 'a', symbol: 'A' });
const TICKER = tickerRecord({ id: 't', symbol: 'T' });
let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({ 'GET /v1/asset': json(200, [ASSET]), 'GET /v1/ticker': json(200, [TICKER]) });
});
afterAll(async () => {
  await engine.close();
});

it('keeps the whole asset list and the whole ticker list apart in the cache', async () => {
  const store = storeOnEngine(engine.port);
  const assets = await store.dispatch(engineApi.endpoints.getAssets.initiate(undefined));
  const tickers = await store.dispatch(engineApi.endpoints.getTickers.initiate(undefined));
  const searched = await store.dispatch(engineApi.endpoints.getTickers.initiate({ q: 'btc' }));
  expect(assets.data).toEqual([ASSET]);
  expect(tickers.data).toEqual([TICKER]);
  expect(searched.data).toEqual([TICKER]);
  expect(engine.received.map((r) => r.url)).toEqual(['/v1/asset', '/v1/ticker', '/v1/ticker?q=btc']);
});
