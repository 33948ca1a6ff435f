// The built web front end in headless Chromium (Debian's, driven by playwright-core), signed in
// against the identity stand-in and working one runner of a running engine on its own page.
//   node front_end_simulation.mjs <settings.json>
// The settings file names: dist, pagePort, enginePort, userPoolId, clientId, poolEndpoint,
// hostedDomain, chromium, flow, runnerId, screenshot, and for flow "live" the chart's interval.
// flow "run": press Run on /simulations/{id}, watch its progress, open the finished run.
// flow "live": go live on /live/{id} and watch the candle of the minute change in place, then a
// new candle begin; see the net worth history, and pick an order to centre the charts on it.
// Also named: accounts (flow "run": the accounts compared), quote (flow "live": its symbol).
// Prints one JSON line per case: {"case":…,"passed":true|false,"detail":…}; exits 0 when every
// case ran (passed or not).
import { readSettings, shownWindow, signUp, startDriver, until } from './harness.mjs';

const settings = readSettings();
const LIVE_LIMIT = 150_000; // a live candle closes on the exchange's clock: at most a minute and its margin
const origin = `http://127.0.0.1:${settings.pagePort}`;

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// What the page showed of a run in progress, recorded by the page itself as it changed: the
// progress values drawn and whether the in-progress card appeared at all.
function watchProgress() {
  const seen = { card: false, values: [], messages: [] };
  window.__progressSeen = seen;
  const look = () => {
    const card = document.querySelector('[data-testid="run-in-progress"]');
    if (!card) return;
    seen.card = true;
    const bar = card.querySelector('[role="progressbar"]');
    const value = bar ? Number(bar.getAttribute('aria-valuenow')) : NaN;
    if (Number.isFinite(value) && seen.values[seen.values.length - 1] !== value) seen.values.push(value);
    const text = card.querySelector('p')?.textContent ?? '';
    if (text && !seen.messages.includes(text)) seen.messages.push(text);
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  look();
}

// The live chart's candles as the page changed them: each (count, last open, last close) state.
function watchCandles() {
  const states = [];
  window.__candleStates = states;
  const look = () => {
    const el = document.querySelector('[data-testid="live-candles"]');
    if (!el) return;
    const state = { count: Number(el.dataset.count), open: Number(el.dataset.lastOpen), close: el.dataset.lastClose };
    const last = states[states.length - 1];
    if (!last || last.count !== state.count || last.open !== state.open || last.close !== state.close) states.push(state);
  };
  new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true });
  look();
}

const driver = await startDriver(settings, { contextOptions: { viewport: { width: 1600, height: 1000 } } });
const { page, check } = driver;
try {
  const toolbar = page.locator('[data-slot="toolbar"]');

  await check('sign in', () => signUp(page, settings, origin, `simulation.${settings.flow}`));

  if (settings.flow === 'run') {
    await check('open the simulation', async () => {
      await page.goto(`${origin}/simulations/${settings.runnerId}`);
      await toolbar.getByRole('heading', { name: settings.name }).waitFor();
      await page.getByText('No runs yet. Start the simulation and it is recorded here once it finishes.').waitFor();
      await page.getByRole('list', { name: 'Data sources' }).getByText('BTCUSDT', { exact: true }).waitFor();
    });

    await check('press Run and watch the progress', async () => {
      await page.evaluate(watchProgress);
      const run = toolbar.getByRole('button', { name: 'Run', exact: true });
      await run.waitFor();
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll('[data-slot="toolbar"] button')].find((x) => x.textContent === 'Run');
        return b && !b.disabled;
      });
      await run.click();
      // The run is recorded in the list once it ends.
      await page.getByTestId('run-row').first().waitFor({ timeout: 120_000 });
      const seen = await page.evaluate(() => window.__progressSeen);
      expect(seen.card, 'the in-progress card never appeared');
      expect(seen.values.some((v) => v > 0), `no progress was drawn: ${JSON.stringify(seen)}`);
      return seen;
    });

    await check('see the accounts compared in the selected run', async () => {
      const selected = page.getByTestId('selected-run');
      await selected.getByText('Completed').waitFor();
      const compared = selected.getByTestId('run-comparison');
      await compared.getByText('Net worth since the run started', { exact: true }).waitFor();
      const chart = compared.getByTestId('run-comparison-chart');
      // One account per algorithm: each draws its own line.
      const lines = await until(page, 'a line per account', async () => Number(await chart.getAttribute('data-lines')), (n) => n === settings.accounts);
      if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
      return { lines };
    });

    await check('open the finished run', async () => {
      const selected = page.getByTestId('selected-run');
      await selected.getByText('Completed').waitFor();
      const link = selected.getByRole('link', { name: 'Open full results' });
      const href = await link.getAttribute('href');
      await link.click();
      await page.waitForURL(`${origin}${href}`);
      expect(href.startsWith(`/simulations/${settings.runnerId}/run/`), `the link leads to ${href}`);
      return href.split('/').pop();
    });
  }

  if (settings.flow === 'live') {
    await check('go live', async () => {
      await page.goto(`${origin}/live/${settings.runnerId}`);
      await toolbar.getByRole('heading', { name: settings.name }).waitFor();
      const go = toolbar.getByRole('button', { name: 'Go live' });
      await page.waitForFunction(() => {
        const b = [...document.querySelectorAll('[data-slot="toolbar"] button')].find((x) => x.textContent === 'Go live');
        return b && !b.disabled;
      });
      await go.click();
      await page.getByTestId('live-candles').waitFor({ timeout: LIVE_LIMIT });
      await page.evaluate(watchCandles);
    });

    await check('see the open candle change in place', async () => {
      // Two states with the same count and the same last candle but another close.
      await page.waitForFunction(
        () => {
          const s = window.__candleStates;
          for (let i = 1; i < s.length; i++) if (s[i].count === s[i - 1].count && s[i].open === s[i - 1].open && s[i].close !== s[i - 1].close) return true;
          return false;
        },
        undefined,
        { timeout: LIVE_LIMIT },
      );
      return await page.evaluate(() => window.__candleStates.slice(-4));
    });

    await check('see a new candle begin', async () => {
      await page.waitForFunction(
        () => {
          const s = window.__candleStates;
          for (let i = 1; i < s.length; i++) if (s[i].open > s[i - 1].open && s[i].count >= s[i - 1].count) return true;
          return false;
        },
        undefined,
        { timeout: LIVE_LIMIT },
      );
      await page.getByTestId('follow-state').waitFor();
      return await page.evaluate(() => window.__candleStates.slice(-4));
    });

    await check('see the net worth history', async () => {
      const frame = page.getByTestId('live-net-worth');
      await frame.getByText(`Net worth since the run started, in ${settings.quote}`, { exact: true }).waitFor();
      const chart = frame.getByTestId('run-performance-chart');
      // The history read at the start and a point for every step since.
      const points = await until(page, 'net worth points', async () => Number(await chart.getAttribute('data-points')), (n) => n >= 2, LIVE_LIMIT);
      const total = await page.locator('[data-figure^="Net worth, "]').textContent();
      return { points, total };
    });

    await check('pick an order and see the charts centre on it', async () => {
      const candles = page.getByTestId('run-candle-chart');
      const feed = page.locator('[aria-label="Activity"]');
      // An order placed before the latest candle opened, so that it lies within the candles.
      const entry = async () => {
        const lastOpen = Number(await page.getByTestId('live-candles').getAttribute('data-last-open'));
        const titles = await feed.getByRole('listitem').locator('button').evaluateAll((els) => els.map((el) => el.getAttribute('title')));
        const title = titles.find((t) => Date.parse(t) <= lastOpen);
        return title === undefined ? null : { title, time: Date.parse(title) };
      };
      const picked = await until(page, 'an order within the candles', entry, (e) => e !== null, LIVE_LIMIT);
      // Zoom in so the window is narrower than the candles: only then can it move.
      const whole = await until(page, 'the market chart shows a window', () => shownWindow(candles), (w) => w !== null);
      await candles.scrollIntoViewIfNeeded();
      const box = await candles.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height * 0.3);
      // A notch at a time until the window is narrow enough: the chart takes in wheel events
      // at its own pace, and a busy machine hands it fewer of them per frame.
      const narrow = (w) => w !== null && w[1] - w[0] < 0.8 * (whole[1] - whole[0]);
      let zoomed = whole;
      for (let notch = 0; notch < 60 && !narrow(zoomed); notch += 1) {
        await page.mouse.wheel(0, -240);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
        zoomed = await shownWindow(candles);
      }
      expect(narrow(zoomed), `the market chart did not zoom in: ${JSON.stringify({ whole, zoomed })}`);
      // By its time: newer orders go on arriving above it.
      await feed.locator(`button[title="${picked.title}"]`).first().click();
      const selected = await until(page, 'the market chart marks the picked order', () => candles.getAttribute('data-selected-order'), (id) => !!id);
      const centred = await until(
        page,
        'the market chart centred on the order',
        async () => ({ shown: await shownWindow(candles), last: Number(await page.getByTestId('live-candles').getAttribute('data-last-open')) }),
        // Still narrower than the candles, the order inside, centred on it (to rounding) unless
        // held at an end of the candles.
        ({ shown: w, last }) => {
          if (w === null || w[1] - w[0] >= 0.9 * (last - whole[0])) return false;
          const near = (a, b) => Math.abs(a - b) <= (w[1] - w[0]) * 0.02;
          return picked.time >= w[0] && picked.time <= w[1] && (near((w[0] + w[1]) / 2, picked.time) || near(w[0], whole[0]) || near(w[1], last));
        },
      );
      if (settings.screenshot) await page.screenshot({ path: settings.screenshot });
      return { order: selected, time: picked.time, zoomed, centred };
    });
  }
} catch (e) {
  driver.broke(e);
} finally {
  await driver.end();
}
