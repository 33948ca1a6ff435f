import { describe, expect, it } from 'vitest';
import { parsePluginEvent } from '@/live/payloads';
import {
  canLinkDraft,
  DEFAULT_LINK_DRAFT,
  describePluginRefusal,
  formatFileSize,
  isAbsoluteProjectDir,
  libraryFlags,
  linkRequest,
  packageProblem,
  PACKAGE_LIMIT_BYTES,
  projectDirProblem,
} from './plugins';

// A refusal as the engine's client hands it over: the status and the engine's error body.
const refusal = (reason: unknown, details: unknown = null, message = 'The engine said no.', status = 409) => ({
  status,
  data: { result: 'Error', message, details: { details, reason }, timestamp: '2026-01-01T00:00:00Z' },
});
const run = (n: number) => ({ run_id: `00000000-0000-4000-8000-00000000000${n}`, runner_id: `10000000-0000-4000-8000-00000000000${n}` });

describe('refusal sentences', () => {
  it('counts the runs in flight of plugin_in_use', () => {
    const hint = 'stop the runs first; a run in flight keeps the code it bound';
    const cases: [unknown, string][] = [
      [refusal('plugin_in_use', { hint, runs: [run(1)] }), 'A run in flight is using this plugin. Stop it first; a run keeps the code it started with.'],
      [refusal('plugin_in_use', { hint, runs: [run(1), run(2), run(3)] }), '3 runs in flight are using this plugin. Stop them first; a run keeps the code it started with.'],
      [refusal('plugin_in_use', { hint, runs: [] }), '0 runs in flight are using this plugin. Stop them first; a run keeps the code it started with.'],
      [refusal('plugin_in_use', null), '0 runs in flight are using this plugin. Stop them first; a run keeps the code it started with.'],
      [refusal('plugin_in_use', { hint, runs: 'three' }), '0 runs in flight are using this plugin. Stop them first; a run keeps the code it started with.'],
    ];
    for (const [failure, sentence] of cases) expect(describePluginRefusal(failure)).toBe(sentence);
  });

  it('gives every code its sentence and falls back to the engine or to nothing', () => {
    const cases: [unknown, string | null][] = [
      [refusal('plugin_exists', { hint: 'remove it first' }), 'A plugin with this name is already in the catalog. Replace it, or remove it first.'],
      [refusal('plugin_building', 'wait for the build to end; the catalog topic announces it'), 'The engine is building this plugin. Wait for the build to end.'],
      [refusal('algorithm_id_clash', 'id 1234 is taken by grid'), 'The package publishes an algorithm id another library already provides. id 1234 is taken by grid'],
      [refusal('algorithm_id_clash', { id: 1 }), 'The package publishes an algorithm id another library already provides.'],
      [refusal('unsupported_package', { file_name: 'x.zip', hint: 'no' }, 'x', 400), 'The engine loads native libraries built for its own platform and nothing else.'],
      [refusal('package_too_large', null, 'x', 413), 'The package is larger than the engine accepts.'],
      [refusal('not_loadable', 'qv_manifest is missing', 'x', 400), 'The engine could not load the package. qv_manifest is missing'],
      [refusal('not_loadable', null, 'x', 400), 'The engine could not load the package.'],
      [refusal('invalid_name', 'too long', 'x', 400), "The library's package name cannot be used as a plugin name. Rename the package."],
      [refusal('bad_upload', 'stream ended', 'x', 400), 'The upload did not reach the engine whole. Try again.'],
      [refusal('already_loaded'), 'The plugin is already loaded.'],
      [refusal('not_loaded'), 'The plugin is not loaded.'],
      [refusal('not_linked', 'only a linked project can be built'), 'Only a linked project can be built. Upload a new package instead.'],
      [refusal('no_such_plugin', 'a5f4b1c0-0000-4000-8000-000000000001', 'No such plugin.', 404), 'The engine no longer has this plugin.'],
      [refusal('catalog_unwritable', 'disk full', 'The catalog could not be written.', 500), 'The catalog could not be written.'],
      [refusal('something_new', null, ''), null],
      [refusal(42), null],
      [{ status: 500, data: { result: 'Error', message: 'Failed', details: null } }, null],
      [{ status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, null],
      [null, null],
    ];
    for (const [failure, sentence] of cases) expect(describePluginRefusal(failure), JSON.stringify(failure)).toBe(sentence);
  });
});

describe('packages the wizard takes', () => {
  it('takes native libraries up to 50 MiB exactly', () => {
    const cases: [string, number, string | null][] = [
      ['grid.dll', 1, null],
      ['GRID.DLL', 1, null],
      ['libgrid.so', PACKAGE_LIMIT_BYTES, null],
      ['libgrid.so', PACKAGE_LIMIT_BYTES + 1, 'Larger than 50.0 MB.'],
      ['grid.dylib', 0, null],
      ['grid.zip', 10, 'Not a package the engine can load. Choose one of .dll, .so, .dylib.'],
      ['grid.dll.zip', 10, 'Not a package the engine can load. Choose one of .dll, .so, .dylib.'],
      ['dll', 10, 'Not a package the engine can load. Choose one of .dll, .so, .dylib.'],
      ['grid.so.1', 10, 'Not a package the engine can load. Choose one of .dll, .so, .dylib.'],
    ];
    for (const [name, size, problem] of cases) expect(packageProblem({ name, size }), `${name} ${size}`).toBe(problem);
  });

  it('writes sizes in bytes, kilobytes and megabytes', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1 KB'],
      [1_048_575, '1024 KB'],
      [1_048_576, '1.0 MB'],
      [PACKAGE_LIMIT_BYTES, '50.0 MB'],
      [PACKAGE_LIMIT_BYTES + 1, '50.0 MB'],
    ];
    for (const [bytes, text] of cases) expect(formatFileSize(bytes), String(bytes)).toBe(text);
  });
});

describe('project folders the wizard links', () => {
  it('takes only absolute paths on the engine machine', () => {
    const cases: [string, boolean][] = [
      ['D:/dev/grid', true],
      ['d:\\dev\\grid', true],
      ['  C:\\grid  ', true],
      ['\\\\build-box\\share\\grid', true],
      ['/home/ada/grid', true],
      ['dev/grid', false],
      ['D:grid', false],
      ['D:', false],
      ['\\\\build-box', false],
      ['\\\\\\share', false],
      ['~/grid', false],
      ['./grid', false],
      ['', false],
    ];
    for (const [path, absolute] of cases) expect(isAbsoluteProjectDir(path), path).toBe(absolute);
    expect(projectDirProblem('   ')).toBe('Enter the project directory.');
    expect(projectDirProblem('dev/grid')).toBe('Must be an absolute path on the machine the engine runs on.');
    expect(projectDirProblem('/srv/grid')).toBeNull();
  });

  it('sends the trimmed draft and leaves an empty artifact out', () => {
    expect(linkRequest({ ...DEFAULT_LINK_DRAFT, path: '  /srv/grid ', buildCommand: ' cargo build --release  ', artifact: '  ' })).toEqual({
      project_dir: '/srv/grid',
      build_command: 'cargo build --release',
      rebuild: 'manual',
    });
    expect(linkRequest({ ...DEFAULT_LINK_DRAFT, path: '/srv/grid', artifact: ' target/release/libgrid.so ' })).toMatchObject({ artifact: 'target/release/libgrid.so' });
    expect(canLinkDraft({ ...DEFAULT_LINK_DRAFT, path: '/srv/grid' })).toBe(true);
    expect(canLinkDraft({ ...DEFAULT_LINK_DRAFT, path: '/srv/grid', buildCommand: '  ' })).toBe(false);
    expect(canLinkDraft({ ...DEFAULT_LINK_DRAFT, path: 'grid' })).toBe(false);
  });
});

describe('library actions', () => {
  it('offers what the state allows, and nothing while busy', () => {
    const cases: [string, string, boolean, [boolean, boolean, boolean, boolean]][] = [
      ['loaded', 'uploaded', false, [false, true, true, false]],
      ['unloaded', 'linked', false, [true, false, true, true]],
      ['failed', 'linked', false, [true, false, true, true]],
      ['building', 'linked', false, [false, false, false, false]],
      ['loaded', 'linked', true, [false, false, false, false]],
    ];
    for (const [state, source, busy, [load, unload, reload, build]] of cases) {
      expect(libraryFlags(state, source, busy), `${state} ${source} ${busy}`).toEqual({ busy, canLoad: load, canUnload: unload, canReload: reload, canBuild: build });
    }
  });
});

describe('catalogue events', () => {
  it('reads only events with a known kind and text names', () => {
    const base = { kind: 'loaded', plugin_id: 'p-1', name: 'grid', message: 'grid is loaded.' };
    expect(parsePluginEvent(base)).toEqual(base);
    expect(parsePluginEvent({ ...base, kind: 'build_finished', ok: false })).toEqual({ ...base, kind: 'build_finished', ok: false });
    for (const bad of [{ ...base, name: undefined }, { ...base, name: 7 }, { ...base, kind: 'renamed' }, { ...base, message: null }, null, 'loaded', [base]]) {
      expect(parsePluginEvent(bad), JSON.stringify(bad)).toBeNull();
    }
  });
});
