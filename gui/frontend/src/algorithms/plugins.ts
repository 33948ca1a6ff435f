// The plug-in operations' own rules: the sentences for the engine's refusal codes, which files
// can be uploaded, which project folders can be linked, and the catalogue events.
import type { PluginLinkRequest } from '@/api/records';
import { formatBytes } from '@/lib/format';
import { pluginRefusalDetails, pluginRefusalReason } from '@/api/endpoints';
import { apiErrorResult } from '@/api/errors';

export { pluginRefusalDetails, pluginRefusalReason };

const FIXED_SENTENCES: Record<string, string> = {
  plugin_exists: 'A plugin with this name is already in the catalog. Replace it, or remove it first.',
  plugin_building: 'The engine is building this plugin. Wait for the build to end.',
  unsupported_package: 'The engine loads native libraries built for its own platform and nothing else.',
  package_too_large: 'The package is larger than the engine accepts.',
  invalid_name: "The library's package name cannot be used as a plugin name. Rename the package.",
  bad_upload: 'The upload did not reach the engine whole. Try again.',
  already_loaded: 'The plugin is already loaded.',
  not_loaded: 'The plugin is not loaded.',
  not_linked: 'Only a linked project can be built. Upload a new package instead.',
  no_such_plugin: 'The engine no longer has this plugin.',
};

const withDetails = (sentence: string, details: unknown) => (typeof details === 'string' && details !== '' ? `${sentence} ${details}` : sentence);

// The sentence for the refusal code the engine sent, or null when it sent none.
export function describePluginRefusal(failure: unknown): string | null {
  const code = pluginRefusalReason(failure);
  if (code === null) return null;
  const details = pluginRefusalDetails(failure);
  if (code in FIXED_SENTENCES) return FIXED_SENTENCES[code];
  switch (code) {
    case 'plugin_in_use': {
      const runs = typeof details === 'object' && details !== null ? (details as { runs?: unknown }).runs : undefined;
      const n = Array.isArray(runs) ? runs.length : 0;
      return n === 1
        ? 'A run in flight is using this plugin. Stop it first; a run keeps the code it started with.'
        : `${n} runs in flight are using this plugin. Stop them first; a run keeps the code it started with.`;
    }
    case 'algorithm_id_clash':
      return withDetails('The package publishes an algorithm id another library already provides.', details);
    case 'not_loadable':
      return withDetails('The engine could not load the package.', details);
    default: {
      const message = apiErrorResult(failure)?.message;
      return typeof message === 'string' && message !== '' ? message : null;
    }
  }
}

// ---- packages ----

export const PACKAGE_EXTENSIONS = ['.dll', '.so', '.dylib'] as const;
export const PACKAGE_ACCEPT = PACKAGE_EXTENSIONS.join(',');
export const PACKAGE_LIMIT_BYTES = 52_428_800;

export function formatFileSize(bytes: number): string {
  return formatBytes(bytes, 'MB');
}
export const PACKAGE_LIMIT_TEXT = formatFileSize(PACKAGE_LIMIT_BYTES);

export function isAcceptedPackage(name: string): boolean {
  const lower = name.toLowerCase();
  return PACKAGE_EXTENSIONS.some((e) => lower.endsWith(e));
}

export function packageProblem(file: { name: string; size: number }): string | null {
  if (!isAcceptedPackage(file.name)) return `Not a package the engine can load. Choose one of ${PACKAGE_EXTENSIONS.join(', ')}.`;
  if (file.size > PACKAGE_LIMIT_BYTES) return `Larger than ${PACKAGE_LIMIT_TEXT}.`;
  return null;
}

// ---- linked projects ----

export const BUILD_KINDS = [{ kind: 'rust', label: 'Rust', marker: 'Cargo.toml', buildCommand: 'cargo build --release', artifact: '' }] as const;

// A path on the engine's machine: a drive letter, a colon and a slash; two backslashes, a server
// name and a backslash; or a leading slash.
export function isAbsoluteProjectDir(path: string): boolean {
  const p = path.trim();
  return /^[A-Za-z]:[\\/]/.test(p) || /^\\\\[^\\/]+\\/.test(p) || p.startsWith('/');
}

export function projectDirProblem(path: string): string | null {
  if (path.trim() === '') return 'Enter the project directory.';
  if (!isAbsoluteProjectDir(path)) return 'Must be an absolute path on the machine the engine runs on.';
  return null;
}

export interface LinkDraft {
  path: string;
  kind: 'rust';
  buildCommand: string;
  artifact: string;
  rebuild: 'manual';
}
export const DEFAULT_LINK_DRAFT: LinkDraft = { path: '', kind: 'rust', buildCommand: 'cargo build --release', artifact: '', rebuild: 'manual' };

export function linkRequest(draft: LinkDraft): PluginLinkRequest {
  const artifact = draft.artifact.trim();
  return {
    project_dir: draft.path.trim(),
    build_command: draft.buildCommand.trim(),
    ...(artifact !== '' ? { artifact } : {}),
    rebuild: draft.rebuild,
  };
}

export function canLinkDraft(draft: LinkDraft): boolean {
  return projectDirProblem(draft.path) === null && draft.buildCommand.trim() !== '';
}

// What the library actions may do for a registration in this state.
export function libraryFlags(state: string, sourceType: string, busy: boolean) {
  return {
    busy,
    canLoad: !busy && (state === 'unloaded' || state === 'failed'),
    canUnload: !busy && state === 'loaded',
    canReload: !busy && state !== 'building',
    canBuild: !busy && sourceType === 'linked' && state !== 'building',
  };
}
