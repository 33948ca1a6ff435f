// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed
// in against the identity stand-in and reading one finished backtest of a running engine on its
// run page: candles with order markers, a zoom of the market chart that the net-worth chart
// follows, an order picked in the journal that moves the charts to it, and a click on the
// navigator that moves them to that moment of the run.
//   node front_end_run_page.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, runner and run (the ids of the finished run), from and to (the span
// of its data), screenshot (the run page). Prints one JSON line per case:
// {"case":…,"passed":true|false,"detail":…}; exits 0 when every case ran (passed or not).
import { readSettings, shownWindow, signUp, startDriver, until } from './harness.mjs';

const settings = readSettings();
const origin = `http://127.0.0.1:${settings.pagePort}`;

const shown = shownWindow;

const run = await startDriver(settings);
const { page, check } = run;
// Tall enough for the whole detail card: net worth, market, navigator and journal.
await page.setViewportSize({ width: 1400, height: 2300 });
try {
  const candles = page.getByTestId('run-candle-chart');
  const worth = page.getByTestId('run-performance-chart');

  await check('sign in', () => signUp(page, settings, origin, 'runpage'));

  await check('open the run page with candles and order markers', async () => {
    await page.goto(`${origin}/simulations/${settings.runner}/run/${settings.run}`);
    await page.getByText('Completed').first().waitFor();
    await candles.waitFor();
    const [count, markers] = await until(
      page,
      'candles with order markers',
      async () => [Number(await candles.getAttribute('data-candles')), Number(await candles.getAttribute('data-markers'))],
      ([c, m]) => c > 100 && m > 0,
    );
    await worth.waitFor();
    await page.getByText(/^Every order placed on BTCUSDT/).waitFor();
    await page.getByRole('table', { name: 'Orders' }).waitFor();
    if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
    return { candles: count, markedOrders: markers };
  });

  let zoomed = null;
  await check('zoom the market and see the net worth follow', async () => {
    const before = await until(page, 'the market chart shows a window', () => shown(candles), (w) => w !== null);
    await candles.scrollIntoViewIfNeeded();
    const box = await candles.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.3);
    for (let i = 0; i < 6; i += 1) await page.mouse.wheel(0, -240);
    // The chart applies wheel zooms on a throttle, so the notches land over more than one update
    // (and one landing while more candles load is dropped): a window read after the first
    // update need not be the one the chart ends on. Both charts are read together, and the
    // net-worth chart must show the window the market chart shows in the same read (its bounds
    // are its own points: allow a step).
    const step = 60_000;
    const [market, followed] = await until(
      page,
      'the market chart zoomed in and the net-worth chart follows',
      async () => [await shown(candles), await shown(worth)],
      ([m, w]) => m !== null && w !== null && m[1] - m[0] < 0.8 * (before[1] - before[0]) && Math.abs(w[0] - m[0]) <= step && Math.abs(w[1] - m[1]) <= step,
    );
    zoomed = market;
    return { before, zoomed, followed };
  });

  await check('pick an order in the journal and see the charts move to it', async () => {
    // Every order, not only those in view, 100 a page: the first or the last of the page lies
    // outside the zoomed window (where the wheel zoom ends depends on how its notches landed,
    // so which of the two is not known beforehand).
    await page.getByRole('switch', { name: 'Only orders in view' }).click();
    await page.getByRole('combobox', { name: 'Rows per page' }).selectOption('100');
    const table = page.getByRole('table', { name: 'Orders' });
    const scroller = page.getByTestId('journal-scroller');
    const buttons = table.getByRole('button', { name: /^Show this order on the charts/ });
    const timeOf = (text) => page.evaluate((t) => Date.parse(t.replace(/^Show this order on the charts, /, '')), text);
    const holds = (time) => (w) => w !== null && time >= w[0] - 60_000 && time <= w[1] + 60_000;
    let pick = null;
    for (const end of ['last', 'first']) {
      await scroller.evaluate((el, bottom) => el.scrollTo(0, bottom ? el.scrollHeight : 0), end === 'last');
      const button = end === 'last' ? buttons.last() : buttons.first();
      await button.waitFor();
      const label = await button.getAttribute('aria-label');
      const time = await timeOf(label);
      if (!holds(time)(zoomed)) {
        pick = { button, time };
        break;
      }
    }
    if (pick === null) throw new Error(`the page's first and last orders are both in the zoomed window ${JSON.stringify(zoomed)}`);
    const { time } = pick;
    await pick.button.click();
    const selected = await until(page, 'the market chart marks the picked order', () => candles.getAttribute('data-selected-order'), (id) => !!id);
    await table.locator('tr[aria-selected="true"]').waitFor();
    // The chart moves until it shows the picked order. (A wheel notch of the zoom above still
    // pending could move the window too: the wait is for the window that holds the order, not
    // for any move.)
    const moved = await until(page, `the market chart shows the picked order at ${time}`, () => shown(candles), holds(time));
    return { order: selected, time, moved };
  });
  await check('click the navigator and see the charts move there', async () => {
    const nav = page.getByTestId('run-navigator');
    await until(page, 'the navigator has the whole run', async () => Number(await nav.getAttribute('data-points')), (n) => n > 0);
    const before = await shown(candles);
    const box = await nav.boundingBox();
    await nav.click({ position: { x: box.width * 0.8, y: box.height / 2 } });
    const moved = await until(page, 'the charts moved to the click', () => shown(candles), (w) => w !== null && (w[0] !== before[0] || w[1] !== before[1]));
    // Four fifths across the box is about four fifths into the run (the axis is a little
    // narrower than the box): the window shown must lie within a day of it.
    const from = Date.parse(settings.from);
    const to = Date.parse(settings.to);
    const aimed = from + 0.8 * (to - from);
    const day = 86_400_000;
    if (!(moved[0] <= aimed + day && moved[1] >= aimed - day)) throw new Error(`aimed at ${new Date(aimed).toISOString()}, shown ${moved.map((t) => new Date(t).toISOString())}`);
    await until(page, 'the net-worth chart shows the same place', () => shown(worth), (w) => w !== null && w[0] <= aimed + day && w[1] >= aimed - day);
    return { aimed, moved };
  });
} catch (e) {
  run.broke(e);
} finally {
  await run.end();
}
