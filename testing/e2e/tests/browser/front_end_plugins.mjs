// The built web front end in headless Chromium against a running engine: the sample plug-in
// library (sdk/samples/cpp_sma_plugin, built by the project) is uploaded through the
// add-algorithm wizard and its algorithm is listed under "Your algorithms", available.
//   node front_end_plugins.mjs <settings.json>
// Settings beyond harness.mjs's: plugin (the library file), algorithm (the name it publishes).
import path from 'node:path';
import { expectEqual, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;
const run = await startDriver(settings);
const { page } = run;
const engine = watchEngine(page, settings.enginePort);

try {
  await run.check('sign in', () => signUp(page, settings, origin, 'plugins'));

  await run.check('upload the sample plug-in', async () => {
    await page.getByRole('link', { name: 'Algorithms' }).click();
    await page.waitForURL(`${origin}/algorithms`);
    await page.getByText('No algorithms of your own yet. Upload a package or link a project to add one.').waitFor();
    await page.getByRole('button', { name: 'Add Algorithm', exact: true }).click();
    const wizard = page.getByRole('dialog', { name: 'Add algorithm' });
    await wizard.getByRole('button', { name: 'Next' }).click();
    await wizard.getByTestId('package-input').setInputFiles(settings.plugin);
    await wizard.getByTestId('chosen-package').getByText('· Native library', { exact: false }).waitFor();
    await wizard.getByRole('button', { name: 'Next' }).click();
    await wizard.getByText(path.basename(settings.plugin), { exact: false }).waitFor();
    await wizard.getByRole('button', { name: 'Add algorithm' }).click();
    // The engine checks the library in a child process first; a refusal ends the wait at once.
    const refused = page.getByText('Could not add the package');
    await Promise.race([
      page.getByText(`Added ${settings.algorithm}`).waitFor({ timeout: 90_000 }),
      refused.waitFor({ timeout: 90_000 }).then(async () => {
        throw new Error(`the engine refused the package: ${await refused.locator('..').textContent()}`);
      }),
    ]);
    await wizard.waitFor({ state: 'detached' });
    const uploaded = engine.find((r) => r.method === 'POST' && r.path === '/v1/plugin/upload');
    expectEqual(uploaded?.status, 201, 'the engine took the package');
  });

  await run.check('see its algorithms listed', async () => {
    const own = page.getByRole('listbox', { name: 'Your algorithms' });
    await own.getByRole('option', { name: settings.algorithm }).waitFor();
    const detail = page.getByTestId('algorithm-detail');
    await detail.getByRole('heading', { name: settings.algorithm }).waitFor();
    await detail.getByTestId('availability-badge').getByText('Available').waitFor();
    await detail.getByText('Uploaded package').waitFor();
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
