// The built web front end (gui/frontend/dist) in headless Chromium (Debian's, driven by
// playwright-core), signing in against the identity stand-in and talking to a running engine.
//   node front_end_sign_in.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint
// (the stand-in's JSON actions, http), hostedDomain (its hosted pages, https, host:port), caFile
// (the test CA of the hosted pages), chromium, screenshot (where the signed-in dashboard is drawn). Prints one JSON line per case:
// {"case":…,"passed":true|false,"detail":…}; exits 0 when every case ran (passed or not).
import fs from 'node:fs';
import https from 'node:https';
import { addPageSettings, expectEqual, identityOf, LIMIT, poolTest as poolCall, readSettings, startDriver } from './harness.mjs';

const settings = readSettings();
const identity = identityOf(settings);

const ca = fs.readFileSync(settings.caFile, 'utf8');
// A GET of the hosted pages as the user's browser would make it (following nothing): the
// redirect address the stand-in answers with.
function hostedRedirect(url) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca, signal: AbortSignal.timeout(LIMIT) }, (res) => {
        res.resume();
        if (res.statusCode !== 302 || !res.headers.location) reject(new Error(`authorize answered ${res.statusCode}`));
        else resolve(res.headers.location);
      })
      .on('error', reject);
  });
}

const poolTest = (method, route, body) => poolCall(settings, method, route, body);
const origin = `http://127.0.0.1:${settings.pagePort}`;

function report(name, passed, detail) {
  console.log(JSON.stringify({ case: name, passed, detail }));
}

async function check(name, body) {
  try {
    const detail = await body();
    report(name, true, detail ?? null);
    return true;
  } catch (e) {
    report(name, false, String((e && e.stack) || e));
    return false;
  }
}

// Cases that go on from where the one before left the page: once one fails, the rest are
// reported as not run instead of each waiting out its bound on a page in the wrong state.
function chain() {
  let broken = null;
  return async (name, body) => {
    if (broken) return report(name, false, `not run: "${broken}" failed`);
    if (!(await check(name, body))) broken = name;
  };
}

// A promise of something the page should do, bounded like every other wait.
function within(promise, what) {
  let timer;
  const bound = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what} within ${LIMIT} ms`)), LIMIT)));
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// The engine requests of a page: their status and the token they carried.
function watchEngine(page) {
  const seen = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    if (url.port !== String(settings.enginePort) || res.request().method() === 'OPTIONS') return;
    seen.push({ path: url.pathname, status: res.status(), token: (res.request().headers().authorization ?? '').replace(/^Bearer /, '') });
  });
  return seen;
}
async function engineAnswer(page, seen, predicate) {
  const found = () => seen.find(predicate);
  if (!found()) await page.waitForResponse((res) => res.url().includes(`:${settings.enginePort}/`) && !!found(), { timeout: LIMIT });
  return found();
}

const driver = await startDriver(settings, { page: false });
const { browser } = driver;
try {
  // One browser profile for the password account: sign-up, reload, refresh, sign-out.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  await addPageSettings(context, settings);
  const page = await context.newPage();
  await page.clock.install();
  page.setDefaultTimeout(LIMIT);
  const engine = watchEngine(page);
  const email = `ada.${Date.now()}@example.com`;
  const step = chain();

  await step('sign up, confirm, land on /simulations', async () => {
    await page.goto(`${origin}/simulations`);
    await page.waitForURL(`${origin}/login`);
    await page.getByRole('link', { name: 'Create an account' }).click();
    await page.waitForURL(`${origin}/signup`);
    await page.getByLabel('First name').fill('Ada');
    await page.getByLabel('Last name').fill('Lovelace');
    await page.getByLabel('Email').fill(email);
    await page.locator('#signup-password').fill('short');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByText('Your password has to be at least 8 characters.').waitFor();
    expectEqual((await poolTest('GET', '/test/calls')).json.SignUp ?? 0, 0, 'sign-ups sent for a short password');
    await page.locator('#signup-password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Confirm your email' }).waitFor();
    await page.getByText('Enter the code we sent to a***@e*** to finish setting up your account.').waitFor();
    await page.getByRole('button', { name: 'Send a new code' }).click();
    await page.getByRole('status').filter({ hasText: 'A new code is on its way to a***@e***.' }).waitFor();
    const code = await poolTest('GET', `/test/confirmation-code?username=${encodeURIComponent(email)}`);
    expectEqual(code.status, 200, 'confirmation code lookup');
    await page.getByLabel('Verification code').fill(code.json.code);
    await page.getByRole('button', { name: 'Confirm and continue' }).click();
    await page.waitForURL(`${origin}/simulations`);
    await page.getByRole('button', { name: 'Account menu for Ada Lovelace' }).waitFor();
    const runners = await engineAnswer(page, engine, (r) => r.path === '/v1/runner');
    expectEqual(runners.status, 200, 'the engine accepted the token');
    await page.locator('[data-testid="live-status"][data-status="live"]').waitFor();
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    return { runnersStatus: runners.status };
  });

  await step('the session survives a reload', async () => {
    const before = engine.length;
    await page.reload();
    await page.waitForURL(`${origin}/simulations`);
    await page.getByRole('button', { name: 'Account menu for Ada Lovelace' }).waitFor();
    const later = await engineAnswer(page, engine, (r, i) => i >= before && r.path === '/v1/runner');
    expectEqual(later.status, 200, 'the engine answer after the reload');
    const calls = (await poolTest('GET', '/test/calls')).json;
    expectEqual(calls.InitiateAuth, 1, 'password sign-ins (the reload signs in again only from the stored session)');
  });

  await step('tokens are refreshed before they expire', async () => {
    const first = engine.find((r) => r.path === '/v1/runner');
    const refreshesBefore = (await poolTest('GET', '/test/calls')).json.GetTokensFromRefreshToken ?? 0;
    // The access token lives an hour: 3597 s on it is within the 5 s margin, so the next request
    // refreshes it first.
    await page.clock.fastForward(3_597_000);
    const count = engine.length;
    const runnerId = '00000000-0000-4000-8000-00000000abcd';
    await page.evaluate((to) => {
      history.pushState({}, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
    }, `/simulations/${runnerId}`);
    const lookup = await engineAnswer(page, engine, (r) => r.path === `/v1/runner/${runnerId}`);
    expectEqual(lookup.status, 404, 'the engine took the refreshed token (an unknown runner, not a refused token)');
    if (lookup.token === first.token) throw new Error('the request went out with the old token');
    const refreshes = (await poolTest('GET', '/test/calls')).json.GetTokensFromRefreshToken ?? 0;
    expectEqual(refreshes, refreshesBefore + 1, 'refreshes');
    return { requestsSince: engine.length - count };
  });

  await step('sign-out empties the session and the store', async () => {
    await page.getByRole('button', { name: 'Account menu for Ada Lovelace' }).click();
    await page.getByRole('menuitem', { name: 'Log out' }).click();
    await page.waitForURL(`${origin}/login`);
    const stored = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('CognitoIdentityServiceProvider.')));
    const calls = (await poolTest('GET', '/test/calls')).json;
    expectEqual(calls.RevokeToken, 1, 'refresh token revocations');
    // The store says signed out: a dashboard page sends the user back to sign in.
    await page.evaluate(() => {
      history.pushState({}, '', '/settings');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForURL(`${origin}/login`);
    const tokenKeys = stored.filter((k) => /(accessToken|idToken|refreshToken)$/.test(k));
    expectEqual(tokenKeys, [], 'token keys left in local storage');
  });

  await step('a password sign-in of that account works again', async () => {
    await page.getByLabel('Email').fill(email);
    await page.locator('#login-password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(`${origin}/simulations`);
  });
  await context.close();

  await check('an unconfirmed account and a wrong password are told apart', async () => {
    const ctx = await browser.newContext();
    await addPageSettings(ctx, settings, { always: true });
    const p = await ctx.newPage();
    p.setDefaultTimeout(LIMIT);
    const other = `bob.${Date.now()}@example.com`;
    await p.goto(`${origin}/signup`);
    await p.getByLabel('First name').fill('Bob');
    await p.getByLabel('Last name').fill('Smith');
    await p.getByLabel('Email').fill(other);
    await p.locator('#signup-password').fill('another long one');
    await p.getByRole('button', { name: 'Create account' }).click();
    await p.getByRole('heading', { name: 'Confirm your email' }).waitFor();
    await p.getByRole('button', { name: 'Use a different address' }).click();
    await p.getByRole('link', { name: 'Sign in' }).click();
    await p.waitForURL(`${origin}/login`);
    await p.getByLabel('Email').fill(other);
    await p.locator('#login-password').fill('another long one');
    await p.getByRole('button', { name: 'Sign in' }).click();
    await p.getByRole('alert').filter({ hasText: "This account hasn't been confirmed yet. Check your email." }).waitFor();
    if (!(await p.getByRole('button', { name: 'Sign in' }).isEnabled())) throw new Error('the form stayed disabled');
    await p.getByLabel('Email').fill(email);
    await p.locator('#login-password').fill('not the password');
    await p.getByRole('button', { name: 'Sign in' }).click();
    await p.getByRole('alert').filter({ hasText: 'Incorrect username or password.' }).waitFor();
    await ctx.close();
  });

  // The desktop sign-in: the shell's bridge stands in for the loopback listener and the system
  // browser; the hosted pages are the stand-in's, over TLS.
  const desktop = async (name, behaviour, expectText) => {
    await check(name, async () => {
      const ctx = await browser.newContext({ ignoreHTTPSErrors: true });
      await ctx.addInitScript(
        ([id, enginePort]) => {
          window.__QUARVELLINE_IDENTITY__ = id;
          window.__QUARVELLINE_ENGINE__ = Object.freeze({ port: enginePort });
          window.__QUARVELLINE_FRAME__ = 'custom';
          window.__QUARVELLINE_OS__ = 'linux';
          // The shell's bridge as the page sees it: invoke gives a promise of the command's value,
          // listeners get {event, payload}.
          const listeners = new Map();
          window.__deliverRedirect = (url) =>
            (listeners.get('oauth://url') ?? []).forEach((h) => h({ event: 'oauth://url', payload: { port: 53817, url } }));
          window.__QUARVELLINE_IPC__ = Object.freeze({
            invoke: async (command, args) => {
              if (command === 'plugin:oauth|start') return 53817;
              if (command === 'plugin:opener|open_url') {
                await window.__openedInBrowser(args.url);
                return null;
              }
              if (command.startsWith('plugin:keystore|')) throw new Error(`${command} not allowed: the shell grants the page no such command`);
              return null;
            },
            listen: (event, handler) => {
              const set = listeners.get(event) ?? new Set();
              set.add(handler);
              listeners.set(event, set);
              return () => set.delete(handler);
            },
          });
        },
        [identity, settings.enginePort],
      );
      const p = await ctx.newPage();
      p.setDefaultTimeout(LIMIT);
      let opened = null;
      const openedAll = [];
      const waiters = [];
      // Resolves once the page has opened an address with this path in the browser.
      const whenOpened = (pathname) =>
        within(new Promise((resolve) => (openedAll.includes(pathname) ? resolve() : waiters.push([pathname, resolve]))), `${pathname} was not opened`);
      let markOpened = () => {};
      const openedOnce = new Promise((resolve) => (markOpened = resolve));
      await p.exposeFunction('__openedInBrowser', (url) => {
        opened ??= url;
        openedAll.push(new URL(url).pathname);
        for (const [pathname, resolve] of waiters) if (pathname === new URL(url).pathname) resolve();
        markOpened(url);
        setTimeout(() => void behaviour(p, url), 0);
      });
      if (behaviour.clock) await p.clock.install();
      await p.goto(`${origin}/login`);
      await p.getByRole('button', { name: 'Continue with Google' }).click();
      const shown = await expectText(p, openedOnce, { openedAll, whenOpened });
      await ctx.close();
      return { opened: opened && new URL(opened).pathname, shown };
    });
  };
  const deliver = (p, url) => p.evaluate((u) => window.__deliverRedirect(u), url);
  const stateOf = (url) => new URL(url).searchParams.get('state');
  const alertText = async (p, text) => {
    await p.getByRole('alert').filter({ hasText: text }).waitFor();
    const enabled = await p.getByRole('button', { name: 'Continue with Google' }).isEnabled();
    if (!enabled) throw new Error('the form stayed disabled');
    return text;
  };

  await desktop(
    'desktop sign-in: a redirect of another attempt is refused',
    (p) => deliver(p, 'http://localhost:53817/logincallback?code=abc&state=not-this-attempt'),
    (p) => alertText(p, 'Sign-in was refused: the response did not match this attempt.'),
  );
  await desktop(
    'desktop sign-in: access_denied',
    (p, url) => deliver(p, `http://localhost:53817/logincallback?error=access_denied&state=${encodeURIComponent(stateOf(url))}`),
    (p) => alertText(p, 'Sign-in was cancelled.'),
  );
  await desktop(
    'desktop sign-in: the token endpoint refuses',
    async (p, url) => {
      await poolTest('POST', '/test/token-failure', { status: 400, body: '{"error":"invalid_grant"}' });
      deliver(p, await hostedRedirect(url));
    },
    (p) => alertText(p, 'invalid_grant'),
  );
  const timeOut = async () => {};
  timeOut.clock = true;
  await desktop('desktop sign-in: no redirect within five minutes', timeOut, async (p, openedOnce) => {
    // The browser was opened, so the wait for the redirect runs; five minutes pass on it.
    await within(openedOnce, 'the browser was not opened');
    await p.clock.fastForward(300_000);
    return alertText(p, 'Sign-in timed out. The browser window may have been closed.');
  });
  await desktop(
    'desktop sign-in: the hosted pages sign the user in',
    async (p, url) => deliver(p, await hostedRedirect(url)),
    async (p, _opened, { openedAll, whenOpened }) => {
      await p.waitForURL(`${origin}/simulations`);
      await p.getByRole('button', { name: 'Account menu for Grace Hopper' }).waitFor();
      const marker = await p.evaluate(() => localStorage.getItem('quarvelline.desktop.federated.v1'));
      expectEqual(marker, '1', 'desktop sign-in marker');
      // Signing out also ends the hosted session, in the browser, once.
      await p.getByRole('button', { name: 'Account menu for Grace Hopper' }).click();
      await p.getByRole('menuitem', { name: 'Log out' }).click();
      await p.waitForURL(`${origin}/login`);
      await p.waitForFunction(() => localStorage.getItem('quarvelline.desktop.federated.v1') === null);
      await whenOpened('/logout');
      expectEqual(openedAll, ['/oauth2/authorize', '/logout'], 'addresses opened in the browser');
      return 'signed in and out';
    },
  );
} catch (e) {
  driver.broke(e);
} finally {
  await driver.end();
}
