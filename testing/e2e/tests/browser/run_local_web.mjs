// The built front end as scripts/run-local --web serves it, opened in headless Chromium (Debian's,
// driven by playwright-core) as a new user opens it: create an account with the identity
// stand-in's code, land on the simulations overview and find the sample runner there, with the
// event socket connected.
//   node run_local_web.mjs <settings.json>
// The settings file names: origin (where run-local serves the page), poolEndpoint (the stand-in's
// user pool, for the confirmation code), chromium, runnerName (the sample runner's name), and
// optionally screenshot. Prints one JSON line per case: {"case":…,"passed":true|false,"detail":…};
// exits 0 when every case ran (passed or not).
import { cases, launchBrowser, LIMIT, readSettings, signUp } from './harness.mjs';

const settings = readSettings();
const browser = await launchBrowser(settings);
const run = cases(settings);
let failed = false;
try {
  // A browser as a new user has it: nothing stored, nothing added to the page.
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(LIMIT);
  run.setPage(page);
  await run.check('create an account on the served front end', () => signUp(page, settings, settings.origin, 'runlocal'));
  await run.check('see the simulations overview with the sample runner', async () => {
    await page.getByText(settings.runnerName, { exact: true }).first().waitFor();
    await page.locator('[data-testid="live-status"][data-status="live"]').waitFor();
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    return page.url();
  });
} catch (e) {
  console.error(String((e && e.stack) || e));
  failed = true;
} finally {
  await browser.close();
  process.exit(failed ? 1 : 0);
}
