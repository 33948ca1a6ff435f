// What the front-end drivers share: the export served as the shell serves it, the identity
// stand-in's test routes, a signed-up user, the case lines the C++ tests read, and the engine's
// answers to the page.
//
// A driver reads one settings file with at least: dist, pagePort, enginePort, userPoolId,
// clientId, poolEndpoint, hostedDomain, chromium, and optionally screenshot (written when a
// case fails, with ".failed.png" appended).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const LIMIT = 30_000; // a bound for a broken page, not a delay anything waits out

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.ico': 'image/x-icon' };

export function readSettings() {
  return JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
}

// The export: files as they are, the root page for any other path.
export function serveExport(dist, port) {
  const root = path.resolve(dist);
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      let file = path.resolve(root, '.' + decodeURIComponent(url.pathname));
      if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      fs.createReadStream(file).pipe(res);
    });
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

export function expectEqual(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// One JSON line per case; after a failed case the rest report that an earlier one failed.
export function cases(settings) {
  let stop = false;
  let page = null;
  return {
    setPage: (p) => {
      page = p;
    },
    async check(name, body) {
      if (stop) return console.log(JSON.stringify({ case: name, passed: false, detail: 'an earlier case failed' }));
      try {
        const detail = await body();
        console.log(JSON.stringify({ case: name, passed: true, detail: detail ?? null }));
      } catch (e) {
        stop = true;
        if (settings.screenshot && page) await page.screenshot({ path: `${settings.screenshot}.failed.png` }).catch(() => {});
        console.log(JSON.stringify({ case: name, passed: false, detail: String((e && e.stack) || e) }));
      }
    },
  };
}

// The engine's answers to the page, by method, path and status.
export function watchEngine(page, enginePort) {
  const seen = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    const method = res.request().method();
    if (url.port !== String(enginePort) || method === 'OPTIONS') return;
    seen.push({ method, path: url.pathname, status: res.status() });
  });
  return seen;
}

// Headless Chromium as every driver starts it.
export function launchBrowser(settings) {
  return chromium.launch({
    executablePath: settings.chromium,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The identity stand-in as the page's identity client is configured for it.
export function identityOf(settings) {
  return {
    userPoolId: settings.userPoolId,
    userPoolClientId: settings.clientId,
    hostedDomain: settings.hostedDomain,
    userPoolEndpoint: settings.poolEndpoint,
  };
}

// Tells every page of `context` where the identity stand-in and the engine are: the identity
// global, and the settings in local storage (only when none are stored yet, unless `always`).
export async function addPageSettings(context, settings, { always = false } = {}) {
  const identity = identityOf(settings);
  const stored = { general: { apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: '127.0.0.1', port: settings.enginePort } } };
  await context.addInitScript(
    ([id, text, overwrite]) => {
      window.__QUARVELLINE_IDENTITY__ = id;
      if (overwrite || !localStorage.getItem('quarvelline.settings.v1')) localStorage.setItem('quarvelline.settings.v1', text);
    },
    [identity, JSON.stringify(stored), always],
  );
}

// A browser with a page that finds the identity stand-in and the engine at their addresses.
export async function openBrowser(settings, contextOptions = {}) {
  const browser = await launchBrowser(settings);
  const context = await browser.newContext({ locale: 'en-US', ...contextOptions });
  await addPageSettings(context, settings);
  const page = await context.newPage();
  page.setDefaultTimeout(LIMIT);
  return { browser, context, page };
}

// What a driver starts with: the export served on the page's port and a browser with a page
// that finds the identity stand-in and the engine (`contextOptions` for its context), or no page
// with `page: false`; `check` runs a case (a screenshot of the page when it fails). `broke` takes
// what broke the driver itself, and `end` closes both and ends the process: 1 when something
// broke it, else 0 (every case ran, passed or not).
export async function startDriver(settings, { page: withPage = true, contextOptions = {} } = {}) {
  const server = await serveExport(settings.dist, settings.pagePort);
  const opened = withPage ? await openBrowser(settings, contextOptions) : { browser: await launchBrowser(settings), context: null, page: null };
  const run = cases(settings);
  if (opened.page) run.setPage(opened.page);
  let failed = false;
  return {
    ...opened,
    check: run.check,
    setPage: run.setPage,
    broke(e) {
      console.error(String((e && e.stack) || e));
      failed = true;
    },
    async end() {
      await opened.browser.close();
      server.close();
      process.exit(failed ? 1 : 0);
    },
  };
}

// A call of the identity stand-in's test routes, with a JSON body when one is given.
export async function poolTest(settings, method, route, body) {
  const res = await fetch(`${settings.poolEndpoint.replace(/\/$/, '')}${route}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    signal: AbortSignal.timeout(LIMIT),
  });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

// Waits until `predicate` holds for what the page tells, reading it again on every animation
// frame of the page (an event, not a timer), up to the bound.
export async function until(page, what, read, predicate, limit = LIMIT) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    last = await read();
    if (predicate(last)) return last;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(last)}`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  }
}

// The window a chart shows, as its element tells it: [start, end] in epoch ms, or null.
export async function shownWindow(locator) {
  const text = await locator.getAttribute('data-shown');
  if (!text) return null;
  const [start, end] = text.split(':').map(Number);
  return Number.isFinite(start) && Number.isFinite(end) ? [start, end] : null;
}

// Signs a new user up with the password form and confirms the address; ends on the dashboard.
export async function signUp(page, settings, origin, who) {
  const email = `${who}.${Date.now()}@example.com`;
  await page.goto(`${origin}/signup`);
  await page.getByLabel('First name').fill('Ada');
  await page.getByLabel('Last name').fill('Lovelace');
  await page.getByLabel('Email').fill(email);
  await page.locator('#signup-password').fill('correct horse battery');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Confirm your email' }).waitFor();
  const code = await poolTest(settings, 'GET', `/test/confirmation-code?username=${encodeURIComponent(email)}`);
  expectEqual(code.status, 200, 'confirmation code lookup');
  await page.getByLabel('Verification code').fill(code.json.code);
  await page.getByRole('button', { name: 'Confirm and continue' }).click();
  await page.waitForURL(`${origin}/simulations`);
  return email;
}

const LONG_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
// Picks a calendar day in a date picker: open it, choose month and year, press the day.
export async function pickDay(page, scope, label, day) {
  const [y, m, d] = day.split('-').map(Number);
  await scope.getByRole('button', { name: label }).click();
  const calendar = page.locator('.rdp-root').last();
  await calendar.getByRole('combobox', { name: /month/i }).selectOption(String(m - 1));
  await calendar.getByRole('combobox', { name: /year/i }).selectOption(String(y));
  const ordinal = (n) => n + (n % 10 === 1 && n !== 11 ? 'st' : n % 10 === 2 && n !== 12 ? 'nd' : n % 10 === 3 && n !== 13 ? 'rd' : 'th');
  await calendar.getByRole('button', { name: new RegExp(`${LONG_MONTHS[m - 1]} ${ordinal(d)}, ${y}`) }).click();
  await calendar.waitFor({ state: 'detached' });
}
