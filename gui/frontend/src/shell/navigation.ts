// Which navigation entry a path activates, and which runner its sub-entry names.
import { decodeSegment } from '@/lib/routes';

export function trimPath(path: string): string {
  return path !== '/' && path.endsWith('/') ? path.slice(0, -1) : path;
}

export function isRouteActive(path: string, route: string): boolean {
  const p = trimPath(path);
  return p === route || p.startsWith(`${route}/`);
}

// The runner a path names under an entry, or null (no segment, a reserved one such as "new",
// or a segment that is not valid percent-encoding).
export function subEntryId(path: string, route: string, reserved: readonly string[]): string | null {
  if (!isRouteActive(path, route)) return null;
  const rest = trimPath(path).slice(route.length + 1);
  const segment = rest.split('/')[0] ?? '';
  if (segment === '' || reserved.includes(segment)) return null;
  return decodeSegment(segment);
}
