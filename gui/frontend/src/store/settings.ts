// The user's settings: their shape, defaults and vocabularies, and how they are read from and
// written to local storage. Whatever was stored is coerced field by field, so a damaged or older
// entry never takes the page down and never loses the fields that are still good.

export type ApiEndpointId = 'local' | 'custom';
export type ApiProtocol = 'http' | 'https';
export interface ApiAddress {
  protocol: ApiProtocol;
  host: string;
  port: number;
}

export type ColorTheme = 'indigo' | 'sky' | 'emerald' | 'amber' | 'rose' | 'violet';
export type FontScale = 'sm' | 'md' | 'lg' | 'xl';
export type ChartZoomGesture = 'off' | 'wheel' | 'ctrl-wheel';
export type NotificationEvent = 'runFinished' | 'liveStopped' | 'connectionLost';

export interface GeneralSettings {
  apiEndpoint: ApiEndpointId | null;
  customApiAddress: ApiAddress;
}
export interface AppearanceSettings {
  colorTheme: ColorTheme;
  fontScale: FontScale;
  animations: boolean;
}
export interface ChartSettings {
  zoomGesture: ChartZoomGesture;
}
export interface NotificationSettings {
  enabled: boolean;
  runFinished: boolean;
  liveStopped: boolean;
  connectionLost: boolean;
  offered: boolean;
}
export interface SecretSettings {
  noticeAcknowledged: boolean;
}
export interface Settings {
  general: GeneralSettings;
  appearance: AppearanceSettings;
  charts: ChartSettings;
  notifications: NotificationSettings;
  secrets: SecretSettings;
}

export const SETTINGS_STORAGE_KEY = 'quarvelline.settings.v1';

export const DEFAULT_SETTINGS: Settings = Object.freeze({
  general: { apiEndpoint: null, customApiAddress: { protocol: 'http', host: 'localhost', port: 8080 } },
  appearance: { colorTheme: 'indigo', fontScale: 'md', animations: true },
  charts: { zoomGesture: 'wheel' },
  notifications: { enabled: false, runFinished: true, liveStopped: true, connectionLost: true, offered: false },
  secrets: { noticeAcknowledged: false },
}) as Settings;

export interface ApiEndpointPreset {
  id: ApiEndpointId;
  label: string;
  description: string;
  address: ApiAddress | null;
}
export const API_ENDPOINTS: readonly ApiEndpointPreset[] = [
  {
    id: 'local',
    label: 'Local machine',
    description: 'The Quarvelline running on this computer.',
    address: { protocol: 'http', host: '127.0.0.1', port: 8080 },
  },
  { id: 'custom', label: 'Custom', description: 'A Quarvelline at an address you name.', address: null },
];
export const API_PROTOCOLS: readonly ApiProtocol[] = ['http', 'https'];

export const COLOR_THEMES: readonly { id: ColorTheme; label: string; primary: string; accent: string }[] = [
  { id: 'indigo', label: 'Indigo', primary: 'oklch(0.5144 0.1605 267.44)', accent: 'oklch(0.9214 0.0248 257.65)' },
  { id: 'sky', label: 'Sky', primary: 'oklch(0.5200 0.1400 232)', accent: 'oklch(0.9250 0.0350 232)' },
  { id: 'emerald', label: 'Emerald', primary: 'oklch(0.5000 0.1200 160)', accent: 'oklch(0.9250 0.0350 160)' },
  { id: 'amber', label: 'Amber', primary: 'oklch(0.6800 0.1500 70)', accent: 'oklch(0.9350 0.0400 70)' },
  { id: 'rose', label: 'Rose', primary: 'oklch(0.5500 0.1900 15)', accent: 'oklch(0.9300 0.0300 15)' },
  { id: 'violet', label: 'Violet', primary: 'oklch(0.5300 0.1900 295)', accent: 'oklch(0.9250 0.0330 295)' },
];
export const FONT_SCALES: readonly { id: FontScale; label: string; percent: number }[] = [
  { id: 'sm', label: 'Small', percent: 87.5 },
  { id: 'md', label: 'Default', percent: 100 },
  { id: 'lg', label: 'Large', percent: 112.5 },
  { id: 'xl', label: 'Extra large', percent: 125 },
];
export const CHART_ZOOMS: readonly { id: ChartZoomGesture; label: string; description: string }[] = [
  { id: 'off', label: 'Off', description: 'Charts never zoom with the mouse wheel.' },
  { id: 'wheel', label: 'Scroll', description: 'Scrolling over a chart zooms it.' },
  { id: 'ctrl-wheel', label: 'Ctrl + scroll', description: 'Scrolling with Ctrl held zooms a chart; plain scrolling moves the page.' },
];

// Endpoint ids that older versions stored, and what they stand for now.
const RETIRED_API_ENDPOINTS: Readonly<Record<string, ApiEndpointId>> = { cloud: 'local' };

const HOST_RULE = /^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$/;
export function isValidApiHost(host: unknown): host is string {
  return typeof host === 'string' && HOST_RULE.test(host);
}
export function isValidApiPort(port: unknown): port is number {
  return typeof port === 'number' && Number.isInteger(port) && port >= 1 && port <= 65535;
}

type Plain = Record<string, unknown>;
function isPlainObject(value: unknown): value is Plain {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
function group(value: Plain, key: string): Plain {
  const g = value[key];
  return isPlainObject(g) ? g : {};
}
function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}
function bool(value: unknown, fallback: boolean): boolean {
  return typeof value === 'boolean' ? value : fallback;
}

// Turns whatever was stored into complete settings, field by field.
export function coerceSettings(stored: unknown): Settings {
  if (!isPlainObject(stored)) return structuredClone(DEFAULT_SETTINGS);
  const d = DEFAULT_SETTINGS;
  const general = group(stored, 'general');
  const appearance = group(stored, 'appearance');
  const charts = group(stored, 'charts');
  const notifications = group(stored, 'notifications');
  const secrets = group(stored, 'secrets');

  let apiEndpoint: ApiEndpointId | null = null;
  const endpoint = general.apiEndpoint;
  if (typeof endpoint === 'string') {
    if (Object.hasOwn(RETIRED_API_ENDPOINTS, endpoint)) apiEndpoint = RETIRED_API_ENDPOINTS[endpoint];
    else if (endpoint === 'local' || endpoint === 'custom') apiEndpoint = endpoint;
  }
  const address = isPlainObject(general.customApiAddress) ? general.customApiAddress : {};
  const customApiAddress: ApiAddress = {
    protocol: oneOf(address.protocol, API_PROTOCOLS, d.general.customApiAddress.protocol),
    host: isValidApiHost(address.host) ? address.host : d.general.customApiAddress.host,
    port: isValidApiPort(address.port) ? address.port : d.general.customApiAddress.port,
  };

  return {
    general: { apiEndpoint, customApiAddress },
    appearance: {
      colorTheme: oneOf(appearance.colorTheme, COLOR_THEMES.map((t) => t.id), d.appearance.colorTheme),
      fontScale: oneOf(appearance.fontScale, FONT_SCALES.map((f) => f.id), d.appearance.fontScale),
      animations: bool(appearance.animations, d.appearance.animations),
    },
    charts: { zoomGesture: oneOf(charts.zoomGesture, CHART_ZOOMS.map((z) => z.id), d.charts.zoomGesture) },
    notifications: {
      enabled: bool(notifications.enabled, d.notifications.enabled),
      runFinished: bool(notifications.runFinished, d.notifications.runFinished),
      liveStopped: bool(notifications.liveStopped, d.notifications.liveStopped),
      connectionLost: bool(notifications.connectionLost, d.notifications.connectionLost),
      offered: bool(notifications.offered, d.notifications.offered),
    },
    secrets: { noticeAcknowledged: bool(secrets.noticeAcknowledged, d.secrets.noticeAcknowledged) },
  };
}

export interface LoadedSettings {
  settings: Settings;
  retiredApiEndpoint: string | null;
}

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null;
  } catch {
    return null;
  }
}

// Reads the stored settings; anything missing or unreadable gives the defaults.
export function loadSettings(store: Storage | null = storage()): LoadedSettings {
  try {
    const text = store?.getItem(SETTINGS_STORAGE_KEY);
    if (text == null) return { settings: structuredClone(DEFAULT_SETTINGS), retiredApiEndpoint: null };
    const parsed: unknown = JSON.parse(text);
    const endpoint = isPlainObject(parsed) ? group(parsed, 'general').apiEndpoint : undefined;
    const retired = typeof endpoint === 'string' && Object.hasOwn(RETIRED_API_ENDPOINTS, endpoint) ? endpoint : null;
    return { settings: coerceSettings(parsed), retiredApiEndpoint: retired };
  } catch {
    return { settings: structuredClone(DEFAULT_SETTINGS), retiredApiEndpoint: null };
  }
}

export function readSettings(store: Storage | null = storage()): Settings {
  return loadSettings(store).settings;
}

// Stores the settings; a storage that refuses (full, disabled) is ignored.
export function writeSettings(settings: Settings, store: Storage | null = storage()): void {
  try {
    store?.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(settings));
  } catch {
    // The page keeps working with the settings in memory.
  }
}

// Sets the appearance attributes the stylesheet answers to on the root element.
export function applyAppearance(appearance: AppearanceSettings, root: HTMLElement = document.documentElement): void {
  root.setAttribute('data-color-theme', appearance.colorTheme);
  root.setAttribute('data-font-scale', appearance.fontScale);
  root.setAttribute('data-animations', appearance.animations ? 'on' : 'off');
}

// Runs before the first paint (inline, first child of the body): the same choices as
// coerceSettings for the three appearance attributes, failing silently.
export const APPEARANCE_BOOTSTRAP_SCRIPT = `(function(){try{var s=JSON.parse(localStorage.getItem(${JSON.stringify(
  SETTINGS_STORAGE_KEY,
)})||"{}");var a=s&&typeof s.appearance==="object"&&s.appearance?s.appearance:{};var t=["indigo","sky","emerald","amber","rose","violet"];var f=["sm","md","lg","xl"];var r=document.documentElement;r.setAttribute("data-color-theme",t.indexOf(a.colorTheme)>=0?a.colorTheme:"indigo");r.setAttribute("data-font-scale",f.indexOf(a.fontScale)>=0?a.fontScale:"md");r.setAttribute("data-animations",a.animations===false?"off":"on")}catch(e){}})();`;
