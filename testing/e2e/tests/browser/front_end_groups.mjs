// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed in
// against the identity stand-in and working the algorithm card of a multi-account simulation
// of a running engine: two algorithms picked and grouped onto one account, then ungrouped, the
// engine's runner read back through its API after each step.
//   node front_end_groups.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, runnerId, token (an access token the engine accepts, for reading the
// runner back), labels (the two instances' labels), renamed (each instance's label to the
// label it gets as a member), algorithmId (their definition), groupId (the group algorithm's
// id), screenshot. Prints one JSON line per case: {"case":…,"passed":true|false,"detail":…}; exits 0
// when every case ran (passed or not).
import { expectEqual, readSettings, signUp, startDriver, watchEngine } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;
const [first, second] = settings.labels;
// The labels the members get in the group (the instances' own hold a "/", which a member's label
// may not), and the group's name.
const renamed = settings.renamed;
const groupName = 'Crossover pair';
// The members in the list's order, which follows the instances' ids.
let order = null;
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

// The runner as the engine holds it now: its instances as [definition id, label, children's labels].
async function instances() {
  const res = await fetch(`http://127.0.0.1:${settings.enginePort}/v1/runner/${settings.runnerId}`, {
    headers: { authorization: `Bearer ${settings.token}` },
  });
  if (res.status !== 200) throw new Error(`GET /v1/runner answered ${res.status}: ${await res.text()}`);
  const runner = await res.json();
  return Object.values(runner.algorithms)
    .map((a) => [a.id, a.label ?? null, (a.parameters?.children ?? []).map((c) => c.label)])
    .sort((x, y) => String(x[1]).localeCompare(String(y[1])));
}

const run = await startDriver(settings);
const { page, check } = run;
await page.setViewportSize({ width: 1600, height: 1000 });
try {
  const card = page.locator('[data-slot="card"][aria-label="Algorithms"]');
  const rows = page.getByTestId('algorithm-row');
  const members = page.getByTestId('algorithm-member');
  // Waits until the card shows `count` rows (an event the page draws, bounded by the driver's limit).
  const rowsBecome = (count) =>
    page.waitForFunction((n) => document.querySelectorAll('[data-testid="algorithm-row"]').length === n, count);

  await check('sign in', () => signUp(page, settings, origin, 'groups'));

  await check('open the multi-account simulation', async () => {
    await page.goto(`${origin}/simulations/${settings.runnerId}`);
    await rows.filter({ hasText: first }).waitFor();
    await rows.filter({ hasText: second }).waitFor();
    await rowsBecome(2);
    expectEqual(await instances(), [
      [settings.algorithmId, first, []],
      [settings.algorithmId, second, []],
    ], 'the runner before grouping');
  });

  await check('group the two algorithms', async () => {
    // Each row's body is its toggle: a button named by the row's title first.
    for (const label of [first, second]) await card.getByRole('button', { name: new RegExp(`^${escaped(label)}`) }).click();
    await card.getByRole('button', { name: 'Group selected algorithms' }).click();
    const dialog = page.getByRole('dialog', { name: 'Group 2 algorithms' });
    await dialog.waitFor();
    const offered = await dialog.getByLabel('Name').inputValue();
    order = offered === `${first} + ${second}` ? [first, second] : [second, first];
    expectEqual(offered, order.join(' + '), 'the name the dialog offers');
    for (const label of order) expectEqual(await dialog.getByLabel(`Label of ${label}`).inputValue(), label, `the label offered for ${label}`);

    // The instances' labels will not do as members' labels: the first press says so and sends nothing.
    const asked = watchEngine(page, settings.enginePort);
    await dialog.getByRole('button', { name: 'Group', exact: true }).click();
    await dialog.getByText('A label may not contain /, . or @.').nth(1).waitFor();
    await dialog.getByLabel('Name').fill('');
    await dialog.getByRole('button', { name: 'Group', exact: true }).click();
    await dialog.getByText('Give the group a name.').waitFor();

    await dialog.getByLabel('Name').fill(groupName);
    for (const label of order) await dialog.getByLabel(`Label of ${label}`).fill(renamed[label]);
    await dialog.getByRole('button', { name: 'Group', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Grouped onto one account.').waitFor();
    await rowsBecome(1);
    await rows.filter({ hasText: groupName }).waitFor();
    expectEqual(await members.count(), 2, 'the group row lists its members');
    // The refused presses sent nothing: the group was added once, then each instance deleted.
    const writes = asked.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${r.path.replace(/[0-9a-f-]{36}$/, 'ID')}`);
    expectEqual(writes, [`POST /v1/runner/${settings.runnerId}/algorithm`, `DELETE /v1/runner/${settings.runnerId}/algorithm/ID`, `DELETE /v1/runner/${settings.runnerId}/algorithm/ID`], 'what the card asked of the engine');
    if (settings.screenshot) await page.screenshot({ path: `${settings.screenshot}.grouped.png` });
    const held = await instances();
    expectEqual(held, [[settings.groupId, groupName, order.map((l) => renamed[l])]], 'the runner after grouping');
    return held;
  });

  await check('ungroup', async () => {
    await rows.filter({ hasText: groupName }).getByRole('button', { name: 'Ungroup' }).click();
    await page.getByText('Ungrouped; each algorithm is on its own account again.').waitFor();
    await rowsBecome(2);
    await rows.filter({ hasText: renamed[first] }).waitFor();
    await rows.filter({ hasText: renamed[second] }).waitFor();
    expectEqual(await members.count(), 0, 'no member rows are left');
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    const held = await instances();
    expectEqual(held, [
      [settings.algorithmId, renamed[first], []],
      [settings.algorithmId, renamed[second], []],
    ].sort((x, y) => x[1].localeCompare(y[1])), 'the runner after ungrouping');
    return held;
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
