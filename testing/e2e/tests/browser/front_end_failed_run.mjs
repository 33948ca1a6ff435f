// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed in
// against the identity stand-in and reading a run of a running engine that failed before its
// first step: the engine's reason on the simulation page (the selected run's card and the runs
// table) and on the run page, whose panels say that the run recorded nothing, and no route's
// "not found" anywhere.
//   node front_end_failed_run.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, runner and run (the ids of the failed run), reason (the outcome's
// message as the engine recorded it), screenshot (the run page; the simulation page's beside it
// with "simulation-" before its name). Prints one JSON line per case:
// {"case":…,"passed":true|false,"detail":…}; exits 0 when every case ran (passed or not).
import path from 'node:path';
import { readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// The page's text holds no route's refusal: no status code, no "not found".
// The reason a failure block shows, as the page has it (white space as the engine wrote it).
async function shownReason(scope) {
  const block = scope.locator('[data-slot="run-failure"]').first();
  await block.waitFor();
  return (await block.textContent()).replace(/^The run failed: /, '');
}

async function expectNoRefusal(page, where) {
  const text = await page.locator('body').innerText();
  const found = text.match(/.{0,60}(\b404\b|not found).{0,60}/i);
  expect(found === null, `${where} shows a refusal: ${found?.[0]}`);
}

const driver = await startDriver(settings, { contextOptions: { viewport: { width: 1400, height: 1600 } } });
const { page, check } = driver;
const answers = watchEngine(page, settings.enginePort);
try {
  await check('sign in', () => signUp(page, settings, origin, 'failedrun'));

  await check("see the reason in the selected run's card and the runs table", async () => {
    await page.goto(`${origin}/simulations/${settings.runner}`);
    const selected = page.getByTestId('selected-run');
    await selected.getByText('Failed', { exact: true }).waitFor();
    const said = await shownReason(selected);
    expect(said === settings.reason, `the card's reason reads ${said}`);
    await selected.getByText('The run ended before it recorded any net worth.').waitFor();
    const row = page.getByTestId('run-row').first();
    await row.getByText('Failed', { exact: true }).waitFor();
    // Below the run's row, across the table.
    const line = page.getByRole('table', { name: 'Run list' }).locator('[data-slot="run-failure"]');
    expect((await line.getAttribute('title')) === settings.reason, `the row's reason reads ${await line.getAttribute('title')}`);
    await expectNoRefusal(page, 'the simulation page');
    if (settings.screenshot) await page.screenshot({ path: path.join(path.dirname(settings.screenshot), `simulation-${path.basename(settings.screenshot)}`), fullPage: true });
  });

  await check('open the run page and see the reason and what it recorded', async () => {
    await page.getByTestId('selected-run').getByRole('link', { name: 'Open full results' }).click();
    await page.waitForURL(`${origin}/simulations/${settings.runner}/run/${settings.run}`);
    const run = page.getByTestId('run-page');
    await run.getByText('Failed', { exact: true }).first().waitFor();
    const said = await shownReason(run);
    expect(said === settings.reason, `the run page's reason reads ${said}`);
    for (const said of ['The run ended before it recorded any net worth.', 'The run ended before it read any market data.', 'The run ended before it recorded any orders.'])
      await run.getByText(said, { exact: true }).waitFor();
    await expectNoRefusal(page, 'the run page');
    // Nothing was asked of the history routes for this run, and nothing the page asked was refused.
    const history = answers.filter((a) => a.path.startsWith(`/v1/runner/${settings.runner}/run/${settings.run}/`));
    expect(history.length === 0, `the page read the run's history: ${JSON.stringify(history)}`);
    const refused = answers.filter((a) => a.status >= 400);
    expect(refused.length === 0, `the engine refused: ${JSON.stringify(refused)}`);
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot, fullPage: true });
    return { answers: answers.length };
  });
} catch (e) {
  driver.broke(e);
} finally {
  await driver.end();
}
