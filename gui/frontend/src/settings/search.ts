// The settings page's categories and searchable settings, and the search over them.

export type CategoryId = 'general' | 'credentials' | 'appearance' | 'charts' | 'notifications' | 'privacy' | 'about';

export interface SettingsCategory {
  id: CategoryId;
  label: string;
  description: string;
  keywords: readonly string[];
}

export interface SearchableSetting {
  id: string;
  category: CategoryId;
  label: string;
  description: string;
  keywords: readonly string[];
}

export const SETTINGS_CATEGORIES: readonly SettingsCategory[] = [
  {
    id: 'general',
    label: 'General',
    description: 'Where Quarvelline runs, and the defaults new work starts from.',
    keywords: ['language', 'region', 'locale', 'timezone', 'defaults', 'units', 'address', 'endpoint', 'server', 'local', 'connection'],
  },
  {
    id: 'credentials',
    label: 'Credentials',
    description: "Exchange API keys, held in this machine's key store and never shown again.",
    keywords: [
      'secret', 'secrets', 'credential', 'credentials', 'api key', 'key', 'keys', 'exchange', 'broker', 'binance', 'keychain',
      'keyring', 'vault', 'trading', 'real trade', 'live trading', 'security',
    ],
  },
  {
    id: 'appearance',
    label: 'Appearance',
    description: 'How Quarvelline looks — theme, colours, type and motion.',
    keywords: ['look', 'feel', 'theme', 'colour', 'color', 'display', 'ui'],
  },
  {
    id: 'charts',
    label: 'Charts',
    description: 'How the plots on a run behave under the pointer.',
    keywords: ['chart', 'graph', 'plot', 'zoom', 'scroll', 'wheel', 'pan', 'candles', 'performance'],
  },
  {
    id: 'notifications',
    label: 'Notifications',
    description: 'What you are told about while Quarvelline is in the background.',
    keywords: ['alerts', 'notify', 'push', 'desktop', 'toast', 'background', 'finished', 'done'],
  },
  {
    id: 'privacy',
    label: 'Privacy',
    description: 'Analytics, data retention and what leaves this browser.',
    keywords: ['data', 'analytics', 'tracking', 'cookies', 'retention', 'gdpr'],
  },
  {
    id: 'about',
    label: 'About',
    description: 'Which build of the engine this machine is running.',
    keywords: [
      'version', 'build', 'info', 'engine', 'commit', 'git', 'revision', 'release', 'changelog', 'support', 'bug', 'issue', 'report',
      'diagnostics',
    ],
  },
];

export const SEARCHABLE_SETTINGS: readonly SearchableSetting[] = [
  {
    id: 'general.api-endpoint',
    category: 'general',
    label: "Quarvelline's address",
    description: 'Which Quarvelline this app talks to — this computer, or an address you name.',
    keywords: [
      'address', 'endpoint', 'server', 'url', 'host', 'port', 'http', 'https', 'custom', 'api', 'local', 'localhost', 'machine',
      'connection', 'backend', 'engine',
    ],
  },
  {
    id: 'appearance.theme-mode',
    category: 'appearance',
    label: 'Theme mode',
    description: 'Use the light or the dark palette, or follow whatever this device is set to.',
    keywords: ['dark', 'light', 'night', 'day', 'system', 'device', 'os', 'contrast', 'brightness', 'mode'],
  },
  {
    id: 'appearance.color-theme',
    category: 'appearance',
    label: 'Colour theme',
    description: 'The accent colour used for buttons, links, charts and selection.',
    keywords: [
      'color', 'colour', 'accent', 'palette', 'primary', 'hue', 'brand', 'indigo', 'sky', 'blue', 'emerald', 'green', 'amber', 'orange',
      'yellow', 'rose', 'red', 'pink', 'violet', 'purple',
    ],
  },
  {
    id: 'appearance.font-scale',
    category: 'appearance',
    label: 'Font size',
    description: 'Scales text and spacing together, so a larger size means a roomier interface.',
    keywords: ['font', 'text', 'type', 'size', 'scale', 'zoom', 'bigger', 'smaller', 'larger', 'readability', 'accessibility', 'density'],
  },
  {
    id: 'appearance.animations',
    category: 'appearance',
    label: 'Animations',
    description: 'Transitions and movement across the app. Turn off for a calmer, faster-feeling interface.',
    keywords: ['animation', 'motion', 'transition', 'reduce', 'reduced motion', 'effects', 'movement', 'accessibility', 'performance'],
  },
  {
    id: 'credentials.binance',
    category: 'credentials',
    label: 'Binance API credentials',
    description: 'The API key and the private half that signs Binance requests in Real Trade mode.',
    keywords: [
      'binance', 'api key', 'secret', 'private key', 'signing', 'hmac', 'ed25519', 'rsa', 'pem', 'testnet', 'mainnet', 'spot', 'exchange',
      'crypto', 'real trade',
    ],
  },
  {
    id: 'about.engine-build',
    category: 'about',
    label: 'Engine build',
    description: 'The version, commit and target of the engine running on this machine, as one block to paste into a bug report.',
    keywords: [
      'version', 'build', 'commit', 'hash', 'sha', 'revision', 'branch', 'dirty', 'release', 'debug', 'profile', 'target', 'triple',
      'platform', 'architecture', 'compiler', 'engine', 'bug', 'report', 'issue', 'support', 'diagnostics', 'copy',
    ],
  },
  {
    id: 'charts.zoom-gesture',
    category: 'charts',
    label: 'Zoom gesture',
    description: 'What the mouse wheel does over a chart. The slider under every chart zooms whichever you choose.',
    keywords: ['zoom', 'scroll', 'wheel', 'mouse', 'trackpad', 'pinch', 'ctrl', 'control', 'gesture', 'pan', 'chart', 'graph', 'plot'],
  },
  {
    id: 'notifications.enabled',
    category: 'notifications',
    label: 'Notifications',
    description: 'Tell me about runs and the connection while Quarvelline is in the background.',
    keywords: ['notify', 'notification', 'alert', 'push', 'desktop', 'toast', 'permission', 'background', 'on', 'off'],
  },
  {
    id: 'notifications.run-finished',
    category: 'notifications',
    label: 'A run finishes',
    description: 'A backtest run completed, was stopped, or failed.',
    keywords: ['run', 'finished', 'done', 'complete', 'completed', 'failed', 'error', 'stopped', 'cancelled', 'backtest', 'simulation'],
  },
  {
    id: 'notifications.live-stopped',
    category: 'notifications',
    label: 'A live simulation stops',
    description: 'A live run stopped, or ended on an error.',
    keywords: ['live', 'paper', 'stopped', 'error', 'trading', 'session'],
  },
  {
    id: 'notifications.connection-lost',
    category: 'notifications',
    label: 'The connection is lost',
    description: 'Live updates have been down for a minute, and again when they are back.',
    keywords: ['connection', 'offline', 'disconnected', 'reconnect', 'engine', 'network', 'live updates'],
  },
];

// The engine's secret names and the settings they are highlighted as.
export const SECRET_SETTING_IDS: Readonly<Record<string, string>> = { 'binance.credentials': 'credentials.binance' };

export function categoryFromParam(value: string | null): CategoryId {
  return SETTINGS_CATEGORIES.find((c) => c.id === value)?.id ?? 'general';
}

// Lower-cased pieces of a text, split on everything that is not a letter or a digit.
export function searchWords(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[^\p{L}\p{N}]+/u)
    .filter((w) => w.length > 0);
}

function matches(pieces: readonly string[], entry: { label: string; description: string; keywords: readonly string[] }): boolean {
  const words = [entry.label, entry.description, ...entry.keywords].flatMap(searchWords);
  return pieces.every((p) => words.some((w) => w.startsWith(p)));
}

export interface SettingsSearch {
  isActive: boolean;
  settings: ReadonlySet<string>;
  categories: ReadonlySet<CategoryId>;
  counts: Readonly<Record<CategoryId, number>>;
}

export function searchSettings(query: string): SettingsSearch {
  const pieces = searchWords(query);
  const counts = Object.fromEntries(SETTINGS_CATEGORIES.map((c) => [c.id, 0])) as Record<CategoryId, number>;
  if (pieces.length === 0)
    return { isActive: false, settings: new Set(), categories: new Set(SETTINGS_CATEGORIES.map((c) => c.id)), counts };
  const settings = new Set<string>();
  for (const s of SEARCHABLE_SETTINGS)
    if (matches(pieces, s)) {
      settings.add(s.id);
      counts[s.category] += 1;
    }
  const categories = new Set<CategoryId>(SETTINGS_CATEGORIES.filter((c) => counts[c.id] > 0 || matches(pieces, c)).map((c) => c.id));
  return { isActive: true, settings, categories, counts };
}

// The category shown: the requested one when the search lists it, else the first listed, else none.
export function shownCategory(requested: CategoryId, search: SettingsSearch): CategoryId | null {
  if (search.categories.has(requested)) return requested;
  return SETTINGS_CATEGORIES.find((c) => search.categories.has(c.id))?.id ?? null;
}

export type SettingEmphasis = 'highlighted' | 'dimmed' | 'plain';
export function settingEmphasis(id: string, search: SettingsSearch): SettingEmphasis {
  if (!search.isActive) return 'plain';
  return search.settings.has(id) ? 'highlighted' : 'dimmed';
}
