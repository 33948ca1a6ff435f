import { describe, expect, it } from 'vitest';
import type { GeneralSettings } from '@/store/settings';
import {
  addressOrigin,
  addressProblem,
  apiBaseUrlFor,
  effectiveApiAddress,
  effectiveApiEndpoint,
  requestTarget,
  webSocketUrlFor,
  type AddressEnvironment,
} from './address';

const browser: AddressEnvironment = { desktop: false, enginePort: undefined };
const desktop = (port?: unknown): AddressEnvironment => ({ desktop: true, enginePort: port });
const general = (g: Partial<GeneralSettings> = {}): GeneralSettings => ({
  apiEndpoint: null,
  customApiAddress: { protocol: 'http', host: 'localhost', port: 8080 },
  ...g,
});

describe('engine address resolution', () => {
  const cases: { name: string; g: GeneralSettings; env: AddressEnvironment; base: string; ws: string | null; endpoint: string | null }[] = [
    { name: 'desktop, no choice, installed port', g: general(), env: desktop(9123), base: 'http://127.0.0.1:9123/v1/', ws: 'ws://127.0.0.1:9123/v1/events', endpoint: 'local' },
    { name: 'desktop, no choice, no global', g: general(), env: desktop(), base: 'http://127.0.0.1:8080/v1/', ws: 'ws://127.0.0.1:8080/v1/events', endpoint: 'local' },
    { name: 'desktop, port global out of range', g: general(), env: desktop(70000), base: 'http://127.0.0.1:8080/v1/', ws: 'ws://127.0.0.1:8080/v1/events', endpoint: 'local' },
    { name: 'desktop, port global as text', g: general(), env: desktop('9123'), base: 'http://127.0.0.1:8080/v1/', ws: 'ws://127.0.0.1:8080/v1/events', endpoint: 'local' },
    { name: 'browser, no choice', g: general(), env: browser, base: 'http://localhost:8080/v1', ws: null, endpoint: null },
    { name: 'browser, local chosen', g: general({ apiEndpoint: 'local' }), env: browser, base: 'http://127.0.0.1:8080/v1/', ws: 'ws://127.0.0.1:8080/v1/events', endpoint: 'local' },
    {
      name: 'custom https on 443 drops the port',
      g: general({ apiEndpoint: 'custom', customApiAddress: { protocol: 'https', host: 'engine.example', port: 443 } }),
      env: desktop(9123),
      base: 'https://engine.example/v1/',
      ws: 'wss://engine.example/v1/events',
      endpoint: 'custom',
    },
    {
      name: 'custom http on 443 keeps it',
      g: general({ apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: 'localhost', port: 443 } }),
      env: browser,
      base: 'http://localhost:443/v1/',
      ws: 'ws://localhost:443/v1/events',
      endpoint: 'custom',
    },
    {
      name: 'custom http on 80 drops the port',
      g: general({ apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: '127.0.0.2', port: 80 } }),
      env: browser,
      base: 'http://127.0.0.2/v1/',
      ws: 'ws://127.0.0.2/v1/events',
      endpoint: 'custom',
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(apiBaseUrlFor(c.g, c.env)).toBe(c.base);
      expect(webSocketUrlFor(c.g, c.env)).toBe(c.ws);
      expect(effectiveApiEndpoint(c.g, c.env)).toBe(c.endpoint);
    });

  it('the settings page sees an address even without one', () => {
    expect(effectiveApiAddress(general(), browser)).toEqual({ protocol: 'http', host: 'localhost', port: 8080 });
    expect(effectiveApiAddress(general(), desktop(9123))).toEqual({ protocol: 'http', host: '127.0.0.1', port: 9123 });
    expect(addressOrigin({ protocol: 'https', host: 'a', port: 8443 })).toBe('https://a:8443');
  });
});

describe('a token goes over plain http only to this computer', () => {
  const cases: { host: string; protocol: 'http' | 'https'; refused: boolean }[] = [
    { host: 'localhost', protocol: 'http', refused: false },
    { host: '127.0.0.1', protocol: 'http', refused: false },
    { host: '127.9.8.7', protocol: 'http', refused: false },
    { host: 'engine.localhost', protocol: 'http', refused: false },
    { host: 'engine.example', protocol: 'https', refused: false },
    { host: '10.0.0.5', protocol: 'https', refused: false },
    { host: 'engine.example', protocol: 'http', refused: true },
    { host: '10.0.0.5', protocol: 'http', refused: true },
    { host: '127.0.0.1.example', protocol: 'http', refused: true },
    { host: 'localhost.example', protocol: 'http', refused: true },
  ];
  for (const c of cases)
    it(`${c.protocol}://${c.host}`, () => {
      const problem = addressProblem({ protocol: c.protocol, host: c.host, port: 8080 });
      expect(problem !== null).toBe(c.refused);
      const target = requestTarget(general({ apiEndpoint: 'custom', customApiAddress: { protocol: c.protocol, host: c.host, port: 8080 } }), browser);
      expect(target.problem).toBe(problem);
    });
});
