// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed in
// against the identity stand-in and working one runner of a running engine on its own page.
//   node front_end_simulation.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, flow, runnerId, screenshot, and for flow "live" the chart's interval.
// flow "run": press Run on /simulations/{id}, watch its progress, open the finished run.
// flow "live": go live on /live/{id} and watch the candle of the minute change in place, then a
// new candle begin.
// Prints one JSON line per case: {"case":…,"passed":true|false,"detail":…}; exits 0 when every
// case ran (passed or not).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const LIMIT = 30_000; // a bound for a broken page, not a delay anything waits out
const LIVE_LIMIT = 150_000; // a live candle closes on the wall clock: a minute and its margin

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.ico': 'image/x-icon' };

// The export as the shell serves it: files as they are, the root page for any other path.
function serveExport(dist, port) {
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

async function poolTest(method, route) {
  const res = await fetch(`${settings.poolEndpoint.replace(/\/$/, '')}${route}`, { method });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

const identity = {
  userPoolId: settings.userPoolId,
  userPoolClientId: settings.clientId,
  hostedDomain: settings.hostedDomain,
  userPoolEndpoint: settings.poolEndpoint,
};
const browserSettings = {
  general: { apiEndpoint: 'custom', customApiAddress: { protocol: 'http', host: '127.0.0.1', port: settings.enginePort } },
};
const origin = `http://127.0.0.1:${settings.pagePort}`;

function report(name, passed, detail) {
  console.log(JSON.stringify({ case: name, passed, detail }));
}
let stop = false;
let currentPage = null;
async function check(name, body) {
  if (stop) return report(name, false, 'an earlier case failed');
  try {
    const detail = await body();
    report(name, true, detail ?? null);
  } catch (e) {
    stop = true;
    if (settings.screenshot && currentPage) await currentPage.screenshot({ path: `${settings.screenshot}.failed.png` }).catch(() => {});
    report(name, false, String((e && e.stack) || e));
  }
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}

async function signIn(page) {
  const email = `simulation.${settings.flow}.${Date.now()}@example.com`;
  await page.goto(`${origin}/signup`);
  await page.getByLabel('First name').fill('Ada');
  await page.getByLabel('Last name').fill('Lovelace');
  await page.getByLabel('Email').fill(email);
  await page.locator('#signup-password').fill('correct horse battery');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Confirm your email' }).waitFor();
  const code = await poolTest('GET', `/test/confirmation-code?username=${encodeURIComponent(email)}`);
  expect(code.status === 200, `confirmation code lookup answered ${code.status}`);
  await page.getByLabel('Verification code').fill(code.json.code);
  await page.getByRole('button', { name: 'Confirm and continue' }).click();
  await page.waitForURL(`${origin}/simulations`);
}

// What the page showed of a run in progress, recorded by the page itself as it changed: the
// progress values drawn and whether the in-progress card appeared at all.
function watchProgress() {
  const seen = { card: false, values: [], messages: [] };
  window.__progressSeen = seen;
  const look = () => {
    const card = document.querySelector('[data-testid="run-in-progress"]');
    if (!card) return;
    seen.card = true;
    const bar = card.querySelector('[role="progressbar"]');
    const value = bar ? Number(bar.getAttribute('aria-valuenow')) : NaN;
    if (Number.isFinite(value) && seen.values[seen.values.length - 1] !== value) seen.values.push(value);
    const text = card.querySelector('p')?.textContent ?? '';
    if (text && !seen.messages.includes(text)) seen.messages.push(text);
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  look();
}

// The live chart's candles as the page changed them: each (count, last open, last close) state.
function watchCandles() {
  const states = [];
  window.__candleStates = states;
  const look = () => {
    const el = document.querySelector('[data-testid="live-candles"]');
    if (!el) return;
    const state = { count: Number(el.dataset.count), open: Number(el.dataset.lastOpen), close: el.dataset.lastClose };
    const last = states[states.length - 1];
    if (!last || last.count !== state.count || last.open !== state.open || last.close !== state.close) states.push(state);
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  look();
}

const server = await serveExport(settings.dist, settings.pagePort);
const browser = await chromium.launch({
  executablePath: settings.chromium,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failed = false;
try {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1600, height: 1000 } });
  await context.addInitScript(
    ([id, stored]) => {
      window.__QUARVELLINE_IDENTITY__ = id;
      if (!localStorage.getItem('quarvelline.settings.v1')) localStorage.setItem('quarvelline.settings.v1', stored);
    },
    [identity, JSON.stringify(browserSettings)],
  );
  const page = await context.newPage();
  page.setDefaultTimeout(LIMIT);
  currentPage = page;
  const toolbar = page.locator('[data-slot="toolbar"]');

  await check('sign in', () => signIn(page));

  if (settings.flow === 'run') {
    await check('open the simulation', async () => {
      await page.goto(`${origin}/simulations/${settings.runnerId}`);
      await toolbar.getByRole('heading', { name: settings.name }).waitFor();
      await page.getByText('No runs yet. Start the simulation and it is recorded here once it finishes.').waitFor();
      await page.getByRole('list', { name: 'Data sources' }).getByText('BTCUSDT', { exact: true }).waitFor();
    });

    await check('press Run and watch the progress', async () => {
      await page.evaluate(watchProgress);
      const run = toolbar.getByRole('button', { name: 'Run', exact: true });
      await run.waitFor();
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll('[data-slot="toolbar"] button')].find((x) => x.textContent === 'Run');
        return b && !b.disabled;
      });
      await run.click();
      // The run is recorded in the list once it ends.
      await page.getByTestId('run-row').first().waitFor({ timeout: 120_000 });
      const seen = await page.evaluate(() => window.__progressSeen);
      expect(seen.card, 'the in-progress card never appeared');
      expect(seen.values.some((v) => v > 0), `no progress was drawn: ${JSON.stringify(seen)}`);
      return seen;
    });

    await check('open the finished run', async () => {
      const selected = page.getByTestId('selected-run');
      await selected.getByText('Completed').waitFor();
      if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
      const link = selected.getByRole('link', { name: 'Open full results' });
      const href = await link.getAttribute('href');
      await link.click();
      await page.waitForURL(`${origin}${href}`);
      expect(href.startsWith(`/simulations/${settings.runnerId}/run/`), `the link leads to ${href}`);
      return href.split('/').pop();
    });
  }

  if (settings.flow === 'live') {
    await check('go live', async () => {
      await page.goto(`${origin}/live/${settings.runnerId}`);
      await toolbar.getByRole('heading', { name: settings.name }).waitFor();
      const go = toolbar.getByRole('button', { name: 'Go live' });
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll('[data-slot="toolbar"] button')].find((x) => x.textContent === 'Go live');
        return b && !b.disabled;
      });
      await go.click();
      await page.getByTestId('live-candles').waitFor({ timeout: LIVE_LIMIT });
      await page.evaluate(watchCandles);
    });

    await check('see the open candle change in place', async () => {
      // Two states with the same count and the same last candle but another close.
      await page.waitForFunction(
        () => {
          const s = window.__candleStates;
          for (let i = 1; i < s.length; i++) if (s[i].count === s[i - 1].count && s[i].open === s[i - 1].open && s[i].close !== s[i - 1].close) return true;
          return false;
        },
        undefined,
        { timeout: LIVE_LIMIT },
      );
      return await page.evaluate(() => window.__candleStates.slice(-4));
    });

    await check('see a new candle begin', async () => {
      await page.waitForFunction(
        () => {
          const s = window.__candleStates;
          for (let i = 1; i < s.length; i++) if (s[i].open > s[i - 1].open && s[i].count >= s[i - 1].count) return true;
          return false;
        },
        undefined,
        { timeout: LIVE_LIMIT },
      );
      await page.getByTestId('follow-state').waitFor();
      if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
      return await page.evaluate(() => window.__candleStates.slice(-4));
    });
  }
} catch (e) {
  console.error(String((e && e.stack) || e));
  failed = true;
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);
