import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { screen, within } from '@testing-library/react';
import type { Runner } from '@/api/records';
import { json, startEngineStandIn, type EngineStandIn } from '../../test/engineStandIn';
import { eventTo, renderOnRoute, storeOnEngine } from '../../test/pages';
import { SimulationCard, SimulationOverview } from './SimulationOverview';
import { runnerRecord } from '../../test/records';

// A run started by another client (or straight through the API) reaches the overview only as
// the runner's state changes on the event socket: its card must show that run all the same.

const ID = '3c1f0a52-7d44-4e1b-9a20-5b6c7d8e9f01';
const STARTED = '2026-03-01T10:00:00Z';

// What the engine holds: the runner's status, when it last started, and its finished runs.
const held = { status: 'ready' as Runner['status'], lastRunAt: null as string | null, runs: [] as unknown[] };
const record = (): Runner =>
  runnerRecord({ id: ID, name: 'Started elsewhere', status: held.status, created_at: '2026-01-01T00:00:00Z', last_run_at: held.lastRunAt });
const finishedRun = {
  id: 'run-1',
  label: null,
  tags: [],
  started_at: STARTED,
  finished_at: '2026-03-01T10:01:00Z',
  outcome: { type: 'completed' },
  steps_completed: 10,
  steps_total: 10,
  runner: runnerRecord({ id: ID }),
  results: null,
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner': (req, res) => json(200, [record()])(req, res),
    [`GET /v1/runner/${ID}`]: (req, res) => json(200, record())(req, res),
    [`GET /v1/runner/${ID}/run`]: (req, res) => json(200, held.runs)(req, res),
  });
});
afterAll(async () => {
  await engine.close();
});

function renderOverview() {
  const store = storeOnEngine(engine.port);
  const page = <SimulationOverview kind="simulation" card={(r) => <SimulationCard simulation={r} kind="simulation" />} />;
  renderOnRoute(store, page, '/simulations');
  const event = (state: Runner['status']) =>
    eventTo(store, ID, { kind: 'state_change', state, run_id: 'run-1' });
  return { event };
}

describe('the overview card of a run started elsewhere', () => {
  // Both the whole run seen on the socket, and only its end (the start came before the page
  // listened): either way the card ends on the finished run, not on "Never executed".
  for (const seen of [['running', 'ready'], ['ready']] as const) {
    it(`shows the run after the state changes ${seen.join(', ')}`, async () => {
      held.status = 'ready';
      held.lastRunAt = null;
      held.runs = [];
      const { event } = renderOverview();
      const card = await screen.findByRole('link', { name: 'Started elsewhere' });
      await within(card).findByText('Never executed');

      // Another client starts the runner, and the run ends.
      held.status = 'running';
      held.lastRunAt = STARTED;
      if (seen[0] === 'running') await event('running');
      held.status = 'ready';
      held.runs = [finishedRun];
      await event('ready');

      await within(card).findByText('1 run');
      expect(within(card).queryByText('Never executed')).toBeNull();
    });
  }
});
