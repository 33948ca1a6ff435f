// The built web front end in headless Chromium against a running engine with a real Secret
// Service: Binance credentials are stored from the settings page and found present, nothing of
// them is left in the page's storage, its store or any address it asked for, and they are
// cleared again.
//   node front_end_credentials.mjs <settings.json>
// Settings beyond harness.mjs's: apiKey and secret (the values to store; they must not appear
// anywhere afterwards). The C++ test asks the engine whether they are stored after the case
// "store Binance credentials".
import { expectEqual, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;
const run = await startDriver(settings);
const { page } = run;
const engine = watchEngine(page, settings.enginePort);
const addresses = [];
page.on('request', (req) => addresses.push(req.url()));
page.on('framenavigated', (frame) => addresses.push(frame.url()));

// Everything the page keeps that a later visitor or a script could read, as text.
async function pageHoldings() {
  return page.evaluate(async () => {
    const storage = (s) => Object.fromEntries(Array.from({ length: s.length }, (_, i) => [s.key(i), s.getItem(s.key(i))]));
    // The store of the page's one Redux provider, found through React's fibre of the root.
    const root = document.getElementById('root');
    const key = root && Object.keys(root).find((k) => k.startsWith('__reactContainer$'));
    let store = null;
    const stack = key ? [root[key]] : [];
    for (let seen = 0; stack.length > 0 && store === null && seen < 200_000; seen += 1) {
      const fibre = stack.pop();
      if (!fibre) continue;
      const props = fibre.memoizedProps;
      if (props && props.store && typeof props.store.getState === 'function') store = props.store;
      if (fibre.child) stack.push(fibre.child);
      if (fibre.sibling) stack.push(fibre.sibling);
    }
    const databases = typeof indexedDB.databases === 'function' ? (await indexedDB.databases()).map((d) => d.name) : [];
    return {
      local: storage(localStorage),
      session: storage(sessionStorage),
      databases,
      store: store ? JSON.stringify(store.getState()) : null,
      history: history.length,
      location: location.href,
      inputs: Array.from(document.querySelectorAll('input, textarea')).map((e) => e.value),
    };
  });
}

try {
  const form = () => page.getByRole('dialog', { name: 'Binance API credentials' });
  const status = page.getByTestId('secret-status-binance.credentials');

  await run.check('sign in', () => signUp(page, settings, origin, 'credentials'));

  await run.check('store Binance credentials', async () => {
    await page.goto(`${origin}/settings?category=credentials`);
    await status.getByText('Not stored').waitFor();
    await page.getByRole('checkbox', { name: /I have read and understood how credentials are handled/ }).click();
    await page.getByRole('button', { name: 'Add credentials' }).click();
    await form().getByLabel('API key').fill(settings.apiKey);
    await form().getByLabel('Private key').fill(settings.secret);
    await form().getByRole('combobox', { name: 'Key type' }).click();
    await page.getByRole('option', { name: 'HMAC-SHA256 (deprecated by Binance)' }).click();
    await form().getByRole('button', { name: 'Store credentials' }).click();
    await page.getByText('Binance API credentials stored on this machine.').waitFor();
    await form().waitFor({ state: 'detached' });
    await status.getByText('Stored on this machine').waitFor();
    const put = engine.find((r) => r.method === 'PUT' && r.path === '/v1/secret/binance.credentials');
    expectEqual(put?.status, 200, 'the engine stored the credentials');
  });

  await run.check('find no credential text in storage, the store or any address', async () => {
    const held = await pageHoldings();
    if (held.store === null) throw new Error("the page's store was not found");
    const text = JSON.stringify(held) + '\n' + addresses.join('\n');
    for (const [what, value] of [
      ['the API key', settings.apiKey],
      ['the secret', settings.secret],
    ]) {
      if (text.includes(value)) throw new Error(`${what} is still held: ${text.slice(Math.max(0, text.indexOf(value) - 200), text.indexOf(value) + 50)}`);
    }
    return { localKeys: Object.keys(held.local), sessionKeys: Object.keys(held.session), databases: held.databases, addresses: addresses.length };
  });

  await run.check('clear them', async () => {
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Clear binance api credentials?' });
    await dialog.getByRole('button', { name: 'Clear credentials' }).click();
    await page.getByText('Binance API credentials cleared from this machine.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    await status.getByText('Not stored').waitFor();
    const cleared = engine.find((r) => r.method === 'DELETE' && r.path === '/v1/secret/binance.credentials');
    expectEqual(cleared?.status, 200, 'the engine cleared the credentials');
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
