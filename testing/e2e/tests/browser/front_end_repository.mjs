// The built web front end in headless Chromium against a running engine whose data plane is the
// stand-in: the repository page shows the held month, the download dialog asks for the missing
// months, and the job row follows the job until the new months are listed.
//   node front_end_repository.mjs <settings.json>
// Settings beyond harness.mjs's: start and end (the calendar days to download). The C++ test
// keeps the data plane's tasks in flight until the case "start a download of the missing
// months" has passed, then lets them finish.
import { expectEqual, pickDay, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;
const run = await startDriver(settings);
const { page } = run;
const engine = watchEngine(page, settings.enginePort);
// Event frames the page received on its socket, as text.
const frames = [];
page.on('websocket', (ws) => ws.on('framereceived', (f) => frames.push(String(f.payload))));

try {
  const bars = () => page.getByRole('region', { name: 'BTCUSDT' }).getByRole('img');
  const progress = page.getByRole('progressbar', { name: `Downloading ${settings.start} to ${settings.end}` });

  await run.check('sign in', () => signUp(page, settings, origin, 'repository'));

  await run.check('see the held month', async () => {
    await page.getByRole('link', { name: 'Repository' }).click();
    await page.waitForURL(`${origin}/repository`);
    await bars().first().waitFor();
    const labels = await bars().evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expectEqual(labels.length, 1, `held ranges ${JSON.stringify(labels)}`);
    if (!labels[0].startsWith('2024-01-01 to 2024-01-3')) throw new Error(`the held range reads ${labels[0]}`);
    return labels[0];
  });

  await run.check('start a download of the missing months', async () => {
    await page.getByRole('button', { name: 'BTCUSDT at 1m, extend range' }).click();
    const dialog = page.getByRole('dialog', { name: 'Download candles' });
    await dialog.getByTestId('download-pair').getByText('BTCUSDT').waitFor();
    await pickDay(page, dialog, 'Start date', settings.start);
    await pickDay(page, dialog, 'End date', settings.end);
    const status = dialog.getByTestId('download-status');
    const days = Math.round((Date.parse(settings.end) - Date.parse(settings.start)) / 86_400_000) + 1;
    const text = await status.textContent();
    if (!text.startsWith(`${days} days · about ${Math.round((days * 1440) / 1000)}K candles`) || text.includes('the rest is held'))
      throw new Error(`the status line reads ${JSON.stringify(text)}`);
    await dialog.getByRole('button', { name: 'Download', exact: true }).click();
    await page.getByText('Downloading BTCUSDT at 1m').waitFor();
    await dialog.waitFor({ state: 'detached' });
    await progress.waitFor();
    const created = engine.find((r) => r.method === 'POST' && r.path === '/v1/repository');
    expectEqual(created?.status, 201, 'the engine took the download request');
    return text;
  });

  await run.check('watch the job to completion', async () => {
    // The tasks finish once the test sees the row; the row goes when the job completes.
    await progress.waitFor({ state: 'detached', timeout: 90_000 });
    await page.getByRole('region', { name: 'BTCUSDT' }).getByRole('img', { name: new RegExp(`to ${settings.end}$`) }).waitFor();
    const labels = await bars().evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    const completed = frames.some((f) => f.includes('"complete"'));
    const seeded = engine.filter((r) => r.path === '/v1/repository/job').length;
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    return { labels, completeEventSeen: completed, jobListFetches: seeded };
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
