import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DesktopBridge } from '@/desktop/bridge';
import { exchangeAuthorizationCode, signInWithDesktopBrowser, SIGN_IN_TEXTS, TokenExchangeError } from './identity';
import { codeChallenge, randomUrlSafeText } from './pkce';
import { decodeJwt } from './jwt';
import { isRefreshTokenKey, SplitTokenStorage } from './tokenStorage';

// A shell bridge that records the commands and lets the test play the browser.
function fakeShell(opts: { busyPorts?: number[] } = {}) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(m: { event: string; payload: unknown }) => void>>();
  let opened: URL | null = null;
  const bridge: DesktopBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      if (command === 'plugin:oauth|start') {
        const port = (args!.ports as number[]).find((p) => !(opts.busyPorts ?? []).includes(p));
        if (port === undefined) throw new Error('No free port for the sign-in listener.');
        return port;
      }
      if (command === 'plugin:opener|open_url') opened = new URL(String(args!.url));
      return null;
    },
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
  return {
    bridge,
    calls,
    authorize: () => opened,
    redirect: (url: string) => {
      for (const h of listeners.get('oauth://url') ?? []) h({ event: 'oauth://url', payload: { port: 53817, url } });
    },
    listening: () => listeners.get('oauth://url')?.size ?? 0,
  };
}

// Waits (on events, not on time) until the sign-in has opened the authorize address.
async function untilOpened(shell: ReturnType<typeof fakeShell>) {
  for (let turns = 0; shell.authorize() === null; turns += 1) {
    if (turns > 10_000) throw new Error('the sign-in never opened the browser');
    await new Promise((resolve) => setImmediate(resolve));
  }
  return shell.authorize()!;
}

beforeEach(() => {
  window.__QUARVELLINE_IDENTITY__ = { userPoolId: 'eu-west-1_Test1', userPoolClientId: 'desk-client', hostedDomain: 'auth.test' };
});
afterEach(() => {
  delete window.__QUARVELLINE_IPC__;
  delete window.__QUARVELLINE_IDENTITY__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('PKCE values', () => {
  it('are 43 base64url characters, and the challenge is the verifier digest', async () => {
    for (let i = 0; i < 20; i += 1) {
      const text = randomUrlSafeText();
      expect(text).toMatch(/^[A-Za-z0-9_-]{43}$/);
    }
    // The example pair of the PKCE definition.
    expect(await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe('E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  });
});

describe('desktop sign-in', () => {
  it('asks the hosted pages with every parameter in order and binds the first free port', async () => {
    const shell = fakeShell({ busyPorts: [53817] });
    window.__QUARVELLINE_IPC__ = shell.bridge;
    const attempt = signInWithDesktopBrowser().catch((e: Error) => e);
    const url = await untilOpened(shell);
    expect(url.origin + url.pathname).toBe('https://auth.test/oauth2/authorize');
    expect([...url.searchParams.keys()]).toEqual([
      'response_type',
      'client_id',
      'redirect_uri',
      'scope',
      'state',
      'code_challenge',
      'code_challenge_method',
      'identity_provider',
    ]);
    expect(url.searchParams.get('redirect_uri')).toBe('http://localhost:53818/logincallback');
    expect(url.searchParams.get('scope')).toBe('email openid profile');
    expect(url.search).toContain('scope=email%20openid%20profile');
    expect(url.searchParams.get('state')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(url.searchParams.get('code_challenge')).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(url.searchParams.get('identity_provider')).toBe('Google');
    shell.redirect(`http://localhost:53818/logincallback?state=${url.searchParams.get('state')}&error=access_denied`);
    expect(((await attempt) as Error).message).toBe(SIGN_IN_TEXTS.cancelled);
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:oauth|cancel', args: { port: 53818 } });
    const start = shell.calls.find((c) => c.command === 'plugin:oauth|start')!;
    expect(start.args!.ports).toEqual([53817, 53818, 53819]);
    expect(start.args!.response).toContain('Signed in. You can close this tab and return to Quarvelline.');
    expect(shell.listening()).toBe(0);
  });

  it('checks the redirect: state first, then the error, then the code', async () => {
    const cases: { query: (state: string) => string; want: string }[] = [
      { query: () => 'state=other&error=access_denied', want: SIGN_IN_TEXTS.refused },
      { query: () => 'code=abc', want: SIGN_IN_TEXTS.refused },
      { query: (s) => `state=${s}&error=access_denied`, want: SIGN_IN_TEXTS.cancelled },
      { query: (s) => `state=${s}&error=server_error&error_description=The+pool+is+down`, want: 'Sign-in failed: The pool is down' },
      { query: (s) => `state=${s}&error=invalid_scope`, want: 'Sign-in failed: invalid_scope' },
      { query: (s) => `state=${s}&code=`, want: SIGN_IN_TEXTS.noCode },
      { query: (s) => `state=${s}`, want: SIGN_IN_TEXTS.noCode },
    ];
    for (const c of cases) {
      const shell = fakeShell();
      window.__QUARVELLINE_IPC__ = shell.bridge;
      const attempt = signInWithDesktopBrowser().catch((e: Error) => e);
      const url = await untilOpened(shell);
      shell.redirect(`http://localhost:53817/logincallback?${c.query(url.searchParams.get('state')!)}`);
      const failure = (await attempt) as Error;
      expect(failure.name).toBe('DesktopSignInError');
      expect(failure.message).toBe(c.want);
      expect(shell.calls.filter((x) => x.command === 'plugin:oauth|cancel')).toHaveLength(1);
    }
  });

  it('gives up after five minutes without a redirect and closes the listener', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const shell = fakeShell();
    window.__QUARVELLINE_IPC__ = shell.bridge;
    const attempt = signInWithDesktopBrowser().catch((e: Error) => e);
    await untilOpened(shell);
    await vi.advanceTimersByTimeAsync(299_999);
    expect(shell.calls.some((c) => c.command === 'plugin:oauth|cancel')).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(((await attempt) as Error).message).toBe(SIGN_IN_TEXTS.timedOut);
    expect(shell.calls.at(-1)?.command).toBe('plugin:oauth|cancel');
  });

  it('fails with the listener error when no port is free, opening nothing', async () => {
    const shell = fakeShell({ busyPorts: [53817, 53818, 53819] });
    window.__QUARVELLINE_IPC__ = shell.bridge;
    const failure = await signInWithDesktopBrowser().catch((e: Error) => e);
    expect((failure as Error).message).toBe('No free port for the sign-in listener.');
    expect(shell.authorize()).toBeNull();
  });
});

describe('token endpoint answers', () => {
  const cases: { name: string; status: number; body: string; want: string | { accessToken: string; idToken?: string; refreshToken?: string } }[] = [
    { name: 'an error text wins', status: 400, body: '{"error":"invalid_grant"}', want: 'invalid_grant' },
    { name: 'an error text even with a token', status: 200, body: '{"error":"slow_down","access_token":"a"}', want: 'slow_down' },
    { name: 'a 200 without a token', status: 200, body: '{"id_token":"x"}', want: 'token endpoint answered 200 without an access token' },
    { name: 'not JSON', status: 502, body: '<html>bad gateway</html>', want: 'token endpoint answered 502 without an access token' },
    { name: 'a JSON array', status: 200, body: '["access_token"]', want: 'token endpoint answered 200 without an access token' },
    { name: 'a token on an error status', status: 500, body: '{"access_token":"a"}', want: 'token endpoint answered 500 without an access token' },
    { name: 'tokens', status: 200, body: '{"access_token":"a","id_token":"i","refresh_token":7}', want: { accessToken: 'a', idToken: 'i' } },
  ];
  for (const c of cases)
    it(c.name, async () => {
      const seen: { url: string; body: string; type: string | null }[] = [];
      vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
        seen.push({ url, body: String(init.body), type: new Headers(init.headers).get('content-type') });
        return new Response(c.body, { status: c.status });
      });
      const got = await exchangeAuthorizationCode('the-code', 'the-verifier', 'http://localhost:53817/logincallback').catch((e: unknown) => e);
      if (typeof c.want === 'string') {
        expect(got).toBeInstanceOf(TokenExchangeError);
        expect((got as Error).message).toBe(c.want);
      } else expect(got).toEqual(c.want);
      expect(seen[0].url).toBe('https://auth.test/oauth2/token');
      expect(seen[0].type).toBe('application/x-www-form-urlencoded');
      expect([...new URLSearchParams(seen[0].body).entries()]).toEqual([
        ['grant_type', 'authorization_code'],
        ['client_id', 'desk-client'],
        ['code', 'the-code'],
        ['code_verifier', 'the-verifier'],
        ['redirect_uri', 'http://localhost:53817/logincallback'],
      ]);
    });
});

describe('token storage', () => {
  function memoryStorage(): Storage {
    const m = new Map<string, string>();
    return {
      get length() {
        return m.size;
      },
      clear: () => m.clear(),
      getItem: (k) => m.get(k) ?? null,
      key: (i) => [...m.keys()][i] ?? null,
      removeItem: (k) => void m.delete(k),
      setItem: (k, v) => void m.set(k, v),
    };
  }
  const refreshKey = 'CognitoIdentityServiceProvider.client.alice.refreshToken';
  const accessKey = 'CognitoIdentityServiceProvider.client.alice.accessToken';

  it('keeps refresh tokens in the shell key store when there is one, and the rest in local storage', async () => {
    const held = new Map<string, string>();
    const bridge: DesktopBridge = {
      invoke: async (command, args) => {
        const key = String(args?.key);
        if (command === 'plugin:keystore|get') return held.get(key) ?? null;
        if (command === 'plugin:keystore|set') held.set(key, String(args?.value));
        if (command === 'plugin:keystore|remove') held.delete(key);
        return null;
      },
      listen: () => () => {},
    };
    const local = memoryStorage();
    const store = new SplitTokenStorage(() => bridge, () => local);
    await store.setItem(refreshKey, 'r-1');
    await store.setItem(accessKey, 'a-1');
    expect(local.getItem(refreshKey)).toBeNull();
    expect(held.get(refreshKey)).toBe('r-1');
    expect(await store.getItem(refreshKey)).toBe('r-1');
    expect(local.getItem(accessKey)).toBe('a-1');
    await store.clear();
    expect(held.size).toBe(0);
    expect(local.length).toBe(0);
  });

  it('keeps a refresh token the key store cannot store for this page only, and says why', async () => {
    // The key store answers, but storing needs a keyring it cannot make (its prompt cannot be shown).
    const bridge: DesktopBridge = {
      invoke: async (command) => {
        if (command === 'plugin:keystore|set') throw new Error('The key store is not available: Cannot create an item in a locked collection');
        return null;
      },
      listen: () => () => {},
    };
    const warnings: unknown[][] = [];
    const warn = vi.spyOn(console, 'warn').mockImplementation((...args: unknown[]) => void warnings.push(args));
    try {
      const local = memoryStorage();
      const store = new SplitTokenStorage(() => bridge, () => local);
      await store.setItem(refreshKey, 'r-3');
      expect(local.getItem(refreshKey)).toBeNull();
      expect(await store.getItem(refreshKey)).toBe('r-3');
      expect(String(warnings[0]?.[0])).toContain('Cannot create an item in a locked collection');
      await store.removeItem(refreshKey);
      expect(await store.getItem(refreshKey)).toBeNull();
      await store.setItem(refreshKey, 'r-4');
      // A new page (a new store) does not find it.
      expect(await new SplitTokenStorage(() => bridge, () => local).getItem(refreshKey)).toBeNull();
    } finally {
      warn.mockRestore();
    }
  });

  it('uses local storage alone without a key store (browser, or a shell that refuses it)', async () => {
    const refusing: DesktopBridge = {
      invoke: async () => {
        throw new Error('plugin:keystore|get not allowed: the shell grants the page no such command');
      },
      listen: () => () => {},
    };
    for (const bridge of [null, refusing]) {
      const local = memoryStorage();
      const store = new SplitTokenStorage(() => bridge, () => local);
      await store.setItem(refreshKey, 'r-2');
      expect(local.getItem(refreshKey)).toBe('r-2');
      expect(await store.getItem(refreshKey)).toBe('r-2');
    }
    expect(isRefreshTokenKey('CognitoIdentityServiceProvider.c.LastAuthUser')).toBe(false);
  });
});

describe('decodeJwt', () => {
  it('reads claims and refuses what is not a token', () => {
    const part = (o: object) => btoa(JSON.stringify(o)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
    const token = `${part({ alg: 'RS256' })}.${part({ username: 'ana', iat: 5 })}.sig`;
    expect(decodeJwt(token).payload).toEqual({ username: 'ana', iat: 5 });
    expect(decodeJwt(token).toString()).toBe(token);
    for (const bad of ['', 'a.b', 'a.b.c.d', `x.${btoa('[1]')}.y`, 'x.%%%.y', `x.${part({ a: 1 })}x!.y`])
      expect(() => decodeJwt(bad)).toThrow('The token is not a JSON Web Token.');
  });
});
