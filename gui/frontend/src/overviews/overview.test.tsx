import '@testing-library/jest-dom/vitest';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import type { Runner } from '@/api/records';
import { toast } from '@/notifications/toast';
import { selectSimulations, setSimulationNameFilter, toggleSelectionMode } from '@/store/simulationSlices';
import { makeStore } from '@/store/store';
import { json, startEngineStandIn, type EngineStandIn, type Route } from '../../test/engineStandIn';
import { renderOnRoute, storeOnEngine } from '../../test/pages';
import { SimulationDeleteButton, SimulationRunButton, SimulationSelectAllButton } from './bulk';
import { OverviewToolbar, SimulationCard, SimulationOverview } from './SimulationOverview';
import { runnerRecord } from '../../test/records';

const runner = (name: string, status: Runner['status'] = 'ready'): Runner =>
  runnerRecord({ id: `id-${name}`, name, status, created_at: '2025-06-10T12:00:00Z' });
const LIST = [runner('Alpha'), runner('Beta'), runner('Gamma'), runner('Delta', 'running')];

const refuse = (status: number, message: string): Route => json(status, { result: 'Error', message, timestamp: 'x' });
const noContent: Route = (_req, res) => {
  res.writeHead(204);
  res.end();
};

let engine: EngineStandIn;
beforeAll(async () => {
  engine = await startEngineStandIn({
    'GET /v1/runner': json(200, LIST),
    'DELETE /v1/runner/id-Alpha': noContent,
    'DELETE /v1/runner/id-Beta': refuse(500, 'Failed to delete runner'),
    'DELETE /v1/runner/id-Gamma': refuse(500, 'Failed to delete runner'),
    'POST /v1/runner/id-Alpha/operate': json(200, { result: 'Success', message: 'Simulation started', timestamp: 'x' }),
    'POST /v1/runner/id-Beta/operate': refuse(409, 'Runner is paused'),
    'POST /v1/runner/id-Gamma/operate': json(200, { result: 'Success', message: 'Simulation started', timestamp: 'x' }),
  });
});
afterAll(async () => {
  await engine.close();
});

function renderOverview() {
  const store = storeOnEngine(engine.port);
  const page = (
    <>
      <OverviewToolbar kind="simulation" newHref="/simulations/new" newLabel="New Simulation">
        <SimulationSelectAllButton />
        <SimulationRunButton />
        <SimulationDeleteButton />
      </OverviewToolbar>
      <SimulationOverview kind="simulation" card={(r) => <SimulationCard simulation={r} kind="simulation" />} />
    </>
  );
  renderOnRoute(store, page, '/simulations');
  return store;
}

const picked = (store: ReturnType<typeof makeStore>) => store.getState().simulationSelection.ids;

describe('the simulations overview against the engine', () => {
  it('lists, narrows by search and picks only the shown cards', async () => {
    const store = renderOverview();
    expect(await screen.findAllByTestId('simulation-card')).toHaveLength(4);
    expect(screen.getAllByTestId('simulation-card').map((c) => c.getAttribute('aria-label'))).toEqual(['Alpha', 'Beta', 'Delta', 'Gamma']);
    act(() => {
      store.dispatch(setSimulationNameFilter('  a  '));
    });
    expect(screen.getAllByTestId('simulation-card')).toHaveLength(4);
    act(() => {
      store.dispatch(setSimulationNameFilter(' MM'));
      store.dispatch(toggleSelectionMode());
    });
    expect(screen.getAllByTestId('simulation-card').map((c) => c.getAttribute('aria-label'))).toEqual(['Gamma']);
    fireEvent.click(screen.getByRole('button', { name: 'Select All' }));
    expect(picked(store)).toEqual(['id-Gamma']);
    act(() => {
      store.dispatch(setSimulationNameFilter('zzz'));
    });
    expect(screen.getByText('No matching simulations')).toBeInTheDocument();
  });

  it('keeps refused runners picked and reports them as a count', async () => {
    const errors = vi.spyOn(toast, 'error');
    const store = renderOverview();
    await screen.findAllByTestId('simulation-card');
    act(() => {
      store.dispatch(toggleSelectionMode());
      store.dispatch(selectSimulations(['id-Alpha', 'id-Beta', 'id-Gamma', 'id-Delta']));
    });

    // Run: Delta is running, so three targets; the engine refuses Beta.
    fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    await waitFor(() => expect(errors).toHaveBeenCalledTimes(1));
    expect(errors).toHaveBeenCalledWith('1 simulation could not be started.', { description: '409: Runner is paused' });
    expect(picked(store)).toEqual(['id-Beta', 'id-Delta']);

    // Delete: the running one is kept; of the three deletable, two are refused.
    act(() => {
      store.dispatch(selectSimulations(['id-Alpha', 'id-Gamma']));
    });
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const dialog = await screen.findByRole('dialog');
    expect(within(dialog).getByText('Delete 3 simulations?')).toBeInTheDocument();
    expect(
      within(dialog).getByText(/1 running or paused simulation is selected and will be kept — stop it first\./),
    ).toBeInTheDocument();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect(await within(dialog).findByText('2 simulations could not be deleted.')).toBeInTheDocument();
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect([...picked(store)].sort()).toEqual(['id-Beta', 'id-Delta', 'id-Gamma']);
  });
});
