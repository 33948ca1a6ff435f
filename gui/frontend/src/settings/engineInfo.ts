// The engine's build record as `GET /info` answers it, and the text the About panel makes of it.
import type { EngineInfo } from '@/api/records';

function text(value: unknown): string | null {
  if (typeof value === 'string') return value.length > 0 ? value : null;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return null;
}

// Whatever the engine sent, reduced to the record's fields; a field of the wrong kind is unknown.
export function readEngineInfo(value: unknown): EngineInfo {
  const v = (typeof value === 'object' && value !== null ? value : {}) as Record<string, unknown>;
  return {
    name: text(v.name) ?? 'Quarvelline',
    version: text(v.version) ?? '',
    commit: text(v.commit),
    commit_short: text(v.commit_short),
    branch: text(v.branch),
    dirty: typeof v.dirty === 'boolean' ? v.dirty : null,
    commit_date: text(v.commit_date),
    built_at: text(v.built_at),
    build_number: text(v.build_number),
    build_id: text(v.build_id),
    profile: text(v.profile),
    target: text(v.target),
    compiler: text(v.compiler),
    os: text(v.os),
  };
}

export function buildLine(info: EngineInfo): string {
  const parts = [`${info.name} ${info.version}`.trim()];
  const commit = info.commit_short ?? info.commit;
  if (commit) parts.push(`(${commit}${info.dirty === true ? '-dirty' : ''})`);
  if (info.profile) parts.push(info.profile);
  return parts.join(' ');
}

export type FactFont = 'text' | 'mono' | 'datetime';
export interface BuildFact {
  label: string;
  value: string | null;
  font: FactFont;
  hint: string | null;
}

export function buildFacts(info: EngineInfo): BuildFact[] {
  const ci = [info.build_number !== null ? `#${info.build_number}` : null, info.build_id].filter((p): p is string => p !== null);
  return [
    { label: 'Version', value: info.version || null, font: 'text', hint: null },
    { label: 'Commit', value: info.commit, font: 'mono', hint: 'Absent when the engine was built from a source tree with no git history.' },
    {
      label: 'Branch',
      value: info.branch,
      font: 'mono',
      hint: 'Absent with no git history, and also on a detached HEAD — the two are not distinguishable here.',
    },
    {
      label: 'Working tree',
      value: info.dirty === null ? 'Unknown' : info.dirty ? 'Uncommitted changes' : 'Clean',
      font: 'text',
      hint: info.dirty === null ? 'There was no git history to compare against, which is not the same as no changes.' : null,
    },
    { label: 'Committed', value: info.commit_date, font: 'datetime', hint: null },
    {
      label: 'Built',
      value: info.built_at,
      font: 'datetime',
      hint: 'When the build script last ran. After an incremental compile this can be a little older than the binary.',
    },
    { label: 'CI build', value: ci.length > 0 ? ci.join(' · ') : null, font: 'mono', hint: 'Absent for a binary that was not built by CI.' },
    { label: 'Profile', value: info.profile, font: 'text', hint: null },
    { label: 'Target', value: info.target, font: 'mono', hint: 'The triple a native plugin has to match to load into this engine.' },
    { label: 'Operating system', value: info.os, font: 'text', hint: null },
    { label: 'Compiler', value: info.compiler, font: 'mono', hint: null },
  ];
}

// The block "Copy details" puts on the clipboard: the build line, an empty line, then the facts
// with their labels padded to one width.
export function buildDetailsText(info: EngineInfo): string {
  const facts = buildFacts(info);
  const width = Math.max(...facts.map((f) => f.label.length));
  return [buildLine(info), '', ...facts.map((f) => `${f.label.padEnd(width)}  ${f.value ?? 'Unknown'}`)].join('\n');
}

// A date and time in the locale's medium forms, or the text as received when it does not parse.
export function formatBuildTime(value: string): string {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'medium' }).format(d);
}
