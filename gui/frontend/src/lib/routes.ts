// The front end's own paths: where each page lives and how ids are read back from a path.

export const DASHBOARD_HOME = '/simulations';
export const SETTINGS_ROUTE = '/settings';

export type RecordFamily = 'simulation' | 'live';

export function familyHome(family: string): string {
  return family === 'live' ? '/live' : '/simulations';
}

export function simulationRoute(runnerId: string, family: string = 'simulation'): string {
  return `${familyHome(family)}/${runnerId}`;
}

export function runRoute(runnerId: string, runId: string, family: string = 'simulation'): string {
  return `${simulationRoute(runnerId, family)}/run/${runId}`;
}

// A path segment decoded, or null when it is not valid percent-encoding (such a segment names
// no record, so the page shows "not found" rather than failing).
export function decodeSegment(segment: string): string | null {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

export interface RecordIds {
  family: RecordFamily | null;
  simulationId: string | null;
  runId: string | null;
}

export function recordIds(path: string): RecordIds {
  const pieces = path.split('/').filter((p) => p !== '');
  const family: RecordFamily | null =
    pieces[0] === 'simulations' ? 'simulation' : pieces[0] === 'live' ? 'live' : null;
  if (family === null || pieces.length < 2) return { family: null, simulationId: null, runId: null };
  const simulationId = decodeSegment(pieces[1]);
  const runId = pieces[2] === 'run' && pieces.length > 3 ? decodeSegment(pieces[3]) : null;
  return { family, simulationId, runId };
}
