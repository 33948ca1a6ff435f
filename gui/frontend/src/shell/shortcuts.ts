// The keyboard shortcuts of the signed-in pages and their key labels.

export interface Shortcut {
  id: 'new-simulation' | 'settings' | 'shortcuts' | 'sidebar';
  key: string;
  mod: boolean;
  alt: boolean;
  label: string;
  handledBy: 'app' | 'sidebar';
}

export const SHORTCUTS: readonly Shortcut[] = [
  { id: 'new-simulation', key: 'n', mod: false, alt: true, label: 'New simulation', handledBy: 'app' },
  { id: 'settings', key: ',', mod: true, alt: false, label: 'Settings', handledBy: 'app' },
  { id: 'shortcuts', key: '/', mod: true, alt: false, label: 'Keyboard shortcuts', handledBy: 'app' },
  { id: 'sidebar', key: 'b', mod: true, alt: false, label: 'Show or hide the sidebar', handledBy: 'sidebar' },
];

export const SHORTCUTS_SHEET_EVENT = 'quarvelline:shortcuts-sheet';

export type Platform = 'mac' | 'other';

export function matchShortcut(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>): Shortcut | null {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const mod = e.ctrlKey || e.metaKey;
  if (e.shiftKey) return null;
  return SHORTCUTS.find((s) => s.key === key && s.mod === mod && s.alt === e.altKey) ?? null;
}

export function platformOf(nav: Pick<Navigator, 'platform' | 'userAgent'> | undefined): Platform {
  if (!nav) return 'other';
  if (/mac|iphone|ipad/i.test(nav.platform ?? '')) return 'mac';
  return /Macintosh|iPhone|iPad/.test(nav.userAgent ?? '') ? 'mac' : 'other';
}

export function shortcutKeys(shortcut: Shortcut, platform: Platform): string {
  const key = shortcut.key.length === 1 ? shortcut.key.toUpperCase() : shortcut.key;
  if (platform === 'mac') return `${shortcut.mod ? '⌘' : ''}${shortcut.alt ? '⌥' : ''}${key}`;
  return [shortcut.mod ? 'Ctrl' : null, shortcut.alt ? 'Alt' : null, key].filter(Boolean).join('+');
}

export function shortcutById(id: Shortcut['id']): Shortcut {
  return SHORTCUTS.find((s) => s.id === id)!;
}

export function requestShortcutsSheet(): void {
  window.dispatchEvent(new Event(SHORTCUTS_SHEET_EVENT));
}
