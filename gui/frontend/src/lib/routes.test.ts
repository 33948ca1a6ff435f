import { describe, expect, it } from 'vitest';
import { familyHome, recordIds, runRoute, simulationRoute } from './routes';

describe('recordIds', () => {
  const cases: { path: string; want: ReturnType<typeof recordIds> }[] = [
    { path: '/live/abc/run/def', want: { family: 'live', simulationId: 'abc', runId: 'def' } },
    { path: '/settings', want: { family: null, simulationId: null, runId: null } },
    { path: '/simulations/a%20b', want: { family: 'simulation', simulationId: 'a b', runId: null } },
    { path: '/simulations', want: { family: null, simulationId: null, runId: null } },
    { path: '/simulations/', want: { family: null, simulationId: null, runId: null } },
    { path: '//simulations//x//run//y', want: { family: 'simulation', simulationId: 'x', runId: 'y' } },
    { path: '/simulations/x/run', want: { family: 'simulation', simulationId: 'x', runId: null } },
    { path: '/simulations/x/edit/y', want: { family: 'simulation', simulationId: 'x', runId: null } },
    { path: '/simulationsx/abc', want: { family: null, simulationId: null, runId: null } },
    { path: '/simulations/%E0%A4%A/run/r1', want: { family: 'simulation', simulationId: null, runId: 'r1' } },
    { path: '/live/abc/run/%zz', want: { family: 'live', simulationId: 'abc', runId: null } },
    { path: '/simulations/%', want: { family: 'simulation', simulationId: null, runId: null } },
    { path: '', want: { family: null, simulationId: null, runId: null } },
  ];
  for (const c of cases) it(JSON.stringify(c.path), () => expect(recordIds(c.path)).toEqual(c.want));
});

describe('route builders', () => {
  it('build the family paths', () => {
    expect(familyHome('live')).toBe('/live');
    expect(familyHome('anything')).toBe('/simulations');
    expect(simulationRoute('r1')).toBe('/simulations/r1');
    expect(runRoute('r1', 'u2', 'live')).toBe('/live/r1/run/u2');
    expect(recordIds(runRoute('r1', 'u2'))).toEqual({ family: 'simulation', simulationId: 'r1', runId: 'u2' });
  });
});
