// The built web front end (gui/frontend/dist) in headless Chromium (Debian's, driven by
// playwright-core), signed in against the identity stand-in and working a running engine: a
// simulation set up with the wizard over the local months, listed, filtered, searched,
// duplicated, and the copy deleted in selection mode.
//   node front_end_overviews.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, screenshot (the listing with the simulation), name (of the
// simulation to make), start and end (its calendar days). Prints one JSON line per case:
// {"case":…,"passed":true|false,"detail":…}; exits 0 when every case ran (passed or not).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chromium } from 'playwright-core';

const settings = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const LIMIT = 30_000; // a bound for a broken page, not a delay anything waits out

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
function expectEqual(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

// The engine's answers to the page, by method and path.
function watchEngine(page) {
  const seen = [];
  page.on('response', (res) => {
    const url = new URL(res.url());
    const method = res.request().method();
    if (url.port !== String(settings.enginePort) || method === 'OPTIONS') return;
    seen.push({ method, path: url.pathname, status: res.status() });
  });
  return seen;
}

const LONG_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
// Picks a calendar day in a date picker: open it, choose month and year, press the day.
async function pickDay(page, scope, label, day) {
  const [y, m, d] = day.split('-').map(Number);
  await scope.getByRole('button', { name: label }).click();
  const calendar = page.locator('.rdp-root').last();
  await calendar.getByRole('combobox', { name: /month/i }).selectOption(String(m - 1));
  await calendar.getByRole('combobox', { name: /year/i }).selectOption(String(y));
  const ordinal = (n) => n + (n % 10 === 1 && n !== 11 ? 'st' : n % 10 === 2 && n !== 12 ? 'nd' : n % 10 === 3 && n !== 13 ? 'rd' : 'th');
  await calendar.getByRole('button', { name: new RegExp(`${LONG_MONTHS[m - 1]} ${ordinal(d)}, ${y}`) }).click();
  await calendar.waitFor({ state: 'detached' });
}

const server = await serveExport(settings.dist, settings.pagePort);
const browser = await chromium.launch({
  executablePath: settings.chromium,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let failed = false;
try {
  const context = await browser.newContext({ locale: 'en-US' });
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
  const engine = watchEngine(page);
  const name = settings.name;
  const copy = `${name} (copy)`;
  const card = (n) => page.getByTestId('simulation-card').filter({ has: page.getByText(n, { exact: true }) });

  await check('sign in', async () => {
    const email = `overviews.${Date.now()}@example.com`;
    await page.goto(`${origin}/signup`);
    await page.getByLabel('First name').fill('Ada');
    await page.getByLabel('Last name').fill('Lovelace');
    await page.getByLabel('Email').fill(email);
    await page.locator('#signup-password').fill('correct horse battery');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Confirm your email' }).waitFor();
    const code = await poolTest('GET', `/test/confirmation-code?username=${encodeURIComponent(email)}`);
    expectEqual(code.status, 200, 'confirmation code lookup');
    await page.getByLabel('Verification code').fill(code.json.code);
    await page.getByRole('button', { name: 'Confirm and continue' }).click();
    await page.waitForURL(`${origin}/simulations`);
    await page.getByText('No simulations yet').waitFor();
  });

  await check('create a simulation with the wizard', async () => {
    await page.getByRole('link', { name: 'New Simulation' }).click();
    await page.waitForURL(`${origin}/simulations/new`);
    const wizard = page.getByRole('dialog', { name: 'New simulation' });
    await wizard.getByRole('textbox', { name: 'Name' }).fill(name);
    await wizard.getByRole('button', { name: 'Quote asset' }).click();
    await page.getByRole('textbox', { name: 'Search assets' }).fill('USDT');
    await page.getByRole('option', { name: /^USDT\b/ }).first().click();
    await wizard.getByRole('button', { name: 'Next' }).click();

    await wizard.getByRole('spinbutton', { name: 'Amount' }).fill('1000');
    await wizard.getByRole('spinbutton', { name: 'Amount' }).press('Enter');
    await wizard.getByRole('button', { name: 'Remove USDT' }).waitFor();
    await wizard.getByRole('button', { name: 'Next' }).click();

    await wizard.getByRole('button', { name: 'Add data source' }).click();
    const sources = page.getByRole('dialog', { name: 'Add data source' });
    await pickDay(page, sources, 'Start date', settings.start);
    await pickDay(page, sources, 'End date', settings.end);
    const days = Math.round((Date.parse(settings.end) - Date.parse(settings.start)) / 86_400_000) + 1;
    await sources.getByText(`${days} days selected.`).waitFor();
    await sources.getByRole('textbox', { name: 'Search pairs' }).fill('BTCUSDT');
    await sources.getByRole('option', { name: /^BTCUSDT/ }).first().click();
    await sources.getByRole('button', { name: 'Add', exact: true }).click();
    await sources.waitFor({ state: 'detached' });
    await wizard.getByRole('list', { name: 'Data sources' }).getByText(`${settings.start} to ${settings.end}`).waitFor();
    await wizard.getByRole('button', { name: 'Next' }).click();

    await wizard.getByRole('button', { name: 'Select algorithm' }).click();
    const picker = page.getByRole('dialog', { name: 'Select algorithm' });
    await picker.getByRole('textbox', { name: 'Search algorithms' }).fill('SMA Crossover');
    await picker.getByRole('option', { name: /^SMA Crossover/ }).click();
    await picker.getByRole('button', { name: 'Select', exact: true }).click();
    await picker.waitFor({ state: 'detached' });
    await wizard.getByRole('button', { name: 'Next' }).click();

    await wizard.getByText('1 data source').waitFor();
    await wizard.getByRole('button', { name: 'Create simulation' }).click();
    await page.waitForURL(`${origin}/simulations`);
    const created = engine.find((r) => r.method === 'POST' && r.path === '/v1/runner');
    expectEqual(created?.status, 201, 'the engine took the create request');
  });

  await check('see it listed', async () => {
    await card(name).waitFor();
    await card(name).getByText('Never executed').waitFor();
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
  });

  await check('filter and search for it', async () => {
    await page.getByRole('button', { name: 'Filter', exact: true }).click();
    await page.getByRole('combobox', { name: 'Execution' }).selectOption('executed');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.getByText('No matching simulations').waitFor();
    await page.getByRole('button', { name: 'Filter', exact: true }).click();
    await page.getByRole('combobox', { name: 'Execution' }).selectOption('not_executed');
    await page.getByRole('button', { name: 'Apply' }).click();
    await card(name).waitFor();
    const search = page.getByRole('searchbox', { name: 'Search simulations by name' });
    await search.fill(`  ${name.toUpperCase()}  `);
    await card(name).waitFor();
    await search.fill('no such simulation');
    await page.getByText('No matching simulations').waitFor();
    await page.getByRole('button', { name: 'Clear Filters' }).click();
    await card(name).waitFor();
    expectEqual(await search.inputValue(), '', 'the search box after clearing the filters');
  });

  await check('duplicate it', async () => {
    await page.getByRole('button', { name: `Actions for ${name}` }).click();
    await page.getByRole('menuitem', { name: 'Duplicate' }).click();
    await page.getByText(`Created "${copy}"`).waitFor();
    await card(copy).waitFor();
    await card(name).waitFor();
  });

  await check('delete the copy in selection mode', async () => {
    await page.getByRole('button', { name: 'Selection' }).click();
    await card(copy).click();
    await page.getByRole('button', { name: 'Selection (1)' }).waitFor();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 1 simulation?' });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await dialog.waitFor({ state: 'detached' });
    await card(copy).waitFor({ state: 'detached' });
    await card(name).waitFor();
    await page.getByRole('button', { name: 'Selection', exact: true }).waitFor();
    const deleted = engine.filter((r) => r.method === 'DELETE' && r.path.startsWith('/v1/runner/'));
    expectEqual(deleted.map((r) => r.status), [204], 'deletions the engine answered');
  });
} catch (e) {
  console.error(String((e && e.stack) || e));
  failed = true;
} finally {
  await browser.close();
  server.close();
}
process.exit(failed ? 1 : 0);
