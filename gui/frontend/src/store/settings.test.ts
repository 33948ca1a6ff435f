import { describe, expect, it } from 'vitest';
import { coerceSettings, DEFAULT_SETTINGS, loadSettings, SETTINGS_STORAGE_KEY, writeSettings, readSettings } from './settings';

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return {
    get length() {
      return data.size;
    },
    clear: () => data.clear(),
    getItem: (k) => (data.has(k) ? data.get(k)! : null),
    key: (i) => [...data.keys()][i] ?? null,
    removeItem: (k) => void data.delete(k),
    setItem: (k, v) => void data.set(k, String(v)),
  };
}

describe('coerceSettings', () => {
  const d = DEFAULT_SETTINGS;
  const cases: { name: string; stored: unknown; check: (s: ReturnType<typeof coerceSettings>) => void }[] = [
    { name: 'not an object', stored: 'text', check: (s) => expect(s).toEqual(d) },
    { name: 'null', stored: null, check: (s) => expect(s).toEqual(d) },
    { name: 'an array', stored: [1, 2], check: (s) => expect(s).toEqual(d) },
    { name: 'retired cloud endpoint becomes local', stored: { general: { apiEndpoint: 'cloud' } }, check: (s) => expect(s.general.apiEndpoint).toBe('local') },
    { name: 'custom endpoint kept', stored: { general: { apiEndpoint: 'custom' } }, check: (s) => expect(s.general.apiEndpoint).toBe('custom') },
    { name: 'unknown endpoint becomes null', stored: { general: { apiEndpoint: 'mars' } }, check: (s) => expect(s.general.apiEndpoint).toBeNull() },
    { name: 'inherited name is no retired id', stored: { general: { apiEndpoint: 'toString' } }, check: (s) => expect(s.general.apiEndpoint).toBeNull() },
    {
      name: 'port 0 falls back, other fields kept',
      stored: { general: { customApiAddress: { protocol: 'https', host: 'engine.example', port: 0 } } },
      check: (s) => expect(s.general.customApiAddress).toEqual({ protocol: 'https', host: 'engine.example', port: 8080 }),
    },
    {
      name: 'port 70000 falls back',
      stored: { general: { customApiAddress: { protocol: 'http', host: 'box', port: 70000 } } },
      check: (s) => expect(s.general.customApiAddress).toEqual({ protocol: 'http', host: 'box', port: 8080 }),
    },
    {
      name: 'fractional and text ports fall back',
      stored: { general: { customApiAddress: { port: '9000' } } },
      check: (s) => expect(s.general.customApiAddress.port).toBe(8080),
    },
    {
      name: 'host with a leading hyphen falls back, port kept',
      stored: { general: { customApiAddress: { protocol: 'https', host: '-bad.example', port: 9443 } } },
      check: (s) => expect(s.general.customApiAddress).toEqual({ protocol: 'https', host: 'localhost', port: 9443 }),
    },
    {
      name: 'host with a path or blank falls back',
      stored: { general: { customApiAddress: { host: 'a b/c' } } },
      check: (s) => expect(s.general.customApiAddress.host).toBe('localhost'),
    },
    {
      name: 'unknown protocol falls back',
      stored: { general: { customApiAddress: { protocol: 'ftp', host: 'box', port: 21 } } },
      check: (s) => expect(s.general.customApiAddress).toEqual({ protocol: 'http', host: 'box', port: 21 }),
    },
    { name: 'animations as text loads as true', stored: { appearance: { animations: 'false' } }, check: (s) => expect(s.appearance.animations).toBe(true) },
    { name: 'animations false kept', stored: { appearance: { animations: false } }, check: (s) => expect(s.appearance.animations).toBe(false) },
    {
      name: 'a group that is not an object counts as empty',
      stored: { appearance: 'dark', notifications: [true], charts: { zoomGesture: 'ctrl-wheel' } },
      check: (s) => {
        expect(s.appearance).toEqual(d.appearance);
        expect(s.notifications).toEqual(d.notifications);
        expect(s.charts.zoomGesture).toBe('ctrl-wheel');
      },
    },
    {
      name: 'values outside their lists take the default, field by field',
      stored: { appearance: { colorTheme: 'teal', fontScale: 'lg' }, charts: { zoomGesture: 'pinch' } },
      check: (s) => {
        expect(s.appearance).toEqual({ colorTheme: 'indigo', fontScale: 'lg', animations: true });
        expect(s.charts.zoomGesture).toBe('wheel');
      },
    },
    {
      name: 'booleans kept only when boolean',
      stored: { notifications: { enabled: true, runFinished: 0, liveStopped: false, offered: 'yes' }, secrets: { noticeAcknowledged: true } },
      check: (s) => {
        expect(s.notifications).toEqual({ enabled: true, runFinished: true, liveStopped: false, connectionLost: true, offered: false });
        expect(s.secrets.noticeAcknowledged).toBe(true);
      },
    },
  ];
  for (const c of cases) it(c.name, () => c.check(coerceSettings(c.stored)));

  it('never hands out the defaults object itself', () => {
    const s = coerceSettings(undefined);
    s.general.customApiAddress.port = 1;
    expect(DEFAULT_SETTINGS.general.customApiAddress.port).toBe(8080);
  });
});

describe('loadSettings', () => {
  const cases: { name: string; stored: string | null; retired: string | null; endpoint: string | null }[] = [
    { name: 'missing key', stored: null, retired: null, endpoint: null },
    { name: 'damaged JSON', stored: '{"general":', retired: null, endpoint: null },
    { name: 'retired endpoint reported', stored: '{"general":{"apiEndpoint":"cloud"}}', retired: 'cloud', endpoint: 'local' },
    { name: 'current endpoint', stored: '{"general":{"apiEndpoint":"local"}}', retired: null, endpoint: 'local' },
  ];
  for (const c of cases)
    it(c.name, () => {
      const storage = memoryStorage(c.stored === null ? {} : { [SETTINGS_STORAGE_KEY]: c.stored });
      const loaded = loadSettings(storage);
      expect(loaded.retiredApiEndpoint).toBe(c.retired);
      expect(loaded.settings.general.apiEndpoint).toBe(c.endpoint);
    });

  it('a storage that throws gives the defaults and drops writes', () => {
    const broken: Storage = {
      length: 0,
      key: () => null,
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('quota');
      },
      removeItem: () => {},
      clear: () => {},
    };
    expect(loadSettings(broken).settings).toEqual(DEFAULT_SETTINGS);
    expect(() => writeSettings(DEFAULT_SETTINGS, broken)).not.toThrow();
  });

  it('what is written reads back the same', () => {
    const storage = memoryStorage();
    const s = coerceSettings({ general: { apiEndpoint: 'custom', customApiAddress: { protocol: 'https', host: 'e.example', port: 443 } } });
    writeSettings(s, storage);
    expect(readSettings(storage)).toEqual(s);
  });
});
