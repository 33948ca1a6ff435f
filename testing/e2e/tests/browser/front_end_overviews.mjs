// The built web front end (gui/frontend/dist) in headless Chromium (Debian's, driven by
// playwright-core), signed in against the identity stand-in and working a running engine: a
// simulation set up with the wizard over the local months, listed, filtered, searched,
// duplicated, and the copy deleted in selection mode.
//   node front_end_overviews.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, screenshot (the listing with the simulation), name (of the
// simulation to make), start and end (its calendar days). Prints one JSON line per case:
// {"case":…,"passed":true|false,"detail":…}; exits 0 when every case ran (passed or not).
import { expectEqual, pickDay, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;

const run = await startDriver(settings);
const { page, check } = run;
try {
  const engine = watchEngine(page, settings.enginePort);
  const name = settings.name;
  const copy = `${name} (copy)`;
  const card = (n) => page.getByTestId('simulation-card').filter({ has: page.getByText(n, { exact: true }) });

  await check('sign in', async () => {
    await signUp(page, settings, origin, 'overviews');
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
  run.broke(e);
} finally {
  await run.end();
}
