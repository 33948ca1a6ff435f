// Records as the engine answers them, for the page tests to vary.
import type { Runner } from '@/api/endpoints';

// A runner as the engine lists it: a simulation, ready, never run, reading no data and running
// no algorithm, with whatever `fields` say otherwise.
export function runnerRecord(fields: Partial<Runner> = {}): Runner {
  return {
    id: 'r1',
    type: 'simulation',
    name: 'Simulation',
    status: 'ready',
    created_at: '2025-01-01T00:00:00Z',
    last_run_at: null,
    is_favorite: false,
    paused_run: null,
    sweep: false,
    config: { type: 'simulated' },
    data: {},
    algorithms: {},
    ...fields,
  };
}
