// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed
// in against the identity stand-in, on the page of an instrument sweep of a running engine
// whose second instrument's instance was reconfigured: the algorithm card tells the drift and
// its Repair brings every instrument back to the setup.
//   node front_end_sweep.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, runner (the sweep's id), name, screenshot (the page after the
// repair; the page with the drift beside it, "-drift" before ".png"). Prints one JSON line per case: {"case":…,"passed":true|false,"detail":…}; exits 0
// when every case ran (passed or not).
import { expectEqual, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;
const DRIFT = '1 of 3 instruments does not hold the setup, so the sweep will not run.';

const run = await startDriver(settings);
const { page, check } = run;
await page.setViewportSize({ width: 1600, height: 1000 });
const answers = watchEngine(page, settings.enginePort);
try {
  const algorithms = page.locator('[aria-label="Algorithms"][data-slot="card"]');

  await check('sign in', () => signUp(page, settings, origin, 'sweep'));

  await check('see the drift of one instrument', async () => {
    await page.goto(`${origin}/simulations/${settings.runner}`);
    await page.locator('[data-slot="toolbar"]').getByRole('heading', { name: settings.name }).waitFor();
    await algorithms.getByText(DRIFT).waitFor();
    // The setup shows once, reading every source, whatever the instruments hold.
    const rows = await algorithms.getByRole('listitem').allInnerTexts();
    expectEqual(rows.length, 1, 'rows of the sweep card');
    if (!/SMA Crossover/.test(rows[0]) || !/Reads every source/.test(rows[0])) throw new Error(`the setup row reads ${JSON.stringify(rows[0])}`);
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot.replace(/\.png$/, '-drift.png') });
    return { row: rows[0] };
  });

  await check('repair the sweep', async () => {
    const before = answers.length;
    await algorithms.getByRole('button', { name: 'Repair' }).click();
    await page.getByText('Every instrument holds the setup again.').waitFor();
    await algorithms.getByTestId('sweep-drift').waitFor({ state: 'detached' });
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    // One write: the odd instance reconfigured, nothing added or removed.
    const writes = answers.slice(before).filter((a) => a.method !== 'GET');
    expectEqual(
      writes.map((w) => [w.method, w.path.replace(`/v1/runner/${settings.runner}`, '').replace(/[0-9a-f-]{36}$/, '{id}'), w.status]),
      [['PATCH', '/algorithm/{id}', 202]],
      'the writes of the repair',
    );
    return { writes };
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
