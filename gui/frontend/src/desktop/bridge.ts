// The desktop shell's command bridge. Inside the shell, `window.__QUARVELLINE_IPC__` offers
// `invoke(command, args)` (a promise of the shell's answer) and `listen(event, listener)`
// (the listener gets `{event, payload}`; it returns an operation that stops listening). In a
// plain browser it is absent and every desktop-only behaviour stays off.

export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, listener: (message: { event: string; payload: unknown }) => void): () => void;
}

export interface EngineGlobal {
  readonly port?: unknown;
}

declare global {
  interface Window {
    __QUARVELLINE_IPC__?: DesktopBridge;
    __QUARVELLINE_ENGINE__?: EngineGlobal;
    __QUARVELLINE_FRAME__?: unknown;
    __QUARVELLINE_OS__?: unknown;
  }
}

export function desktopBridge(): DesktopBridge | null {
  if (typeof window === 'undefined') return null;
  const bridge = window.__QUARVELLINE_IPC__;
  return bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function' ? bridge : null;
}

export function isDesktop(): boolean {
  return desktopBridge() !== null;
}

// Runs a shell command; outside the shell it fails.
export async function invokeDesktop<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = desktopBridge();
  if (!bridge) throw new Error(`The desktop command ${command} is only available in the desktop app.`);
  return (await bridge.invoke(command, args)) as T;
}

// Listens to a shell event; the handler gets the event's payload.
export function listenDesktop(event: string, handler: (payload: unknown) => void): () => void {
  const bridge = desktopBridge();
  if (!bridge) return () => {};
  return bridge.listen(event, (message) => handler(message?.payload));
}

// Shell commands the page uses (the shell grants exactly these, and the key store only when it
// offers one).
export const DESKTOP_COMMANDS = {
  minimize: 'plugin:window|minimize',
  toggleMaximize: 'plugin:window|toggle_maximize',
  close: 'plugin:window|close',
  isMaximized: 'plugin:window|is_maximized',
  isFullscreen: 'plugin:window|is_fullscreen',
  startDragging: 'plugin:window|start_dragging',
  show: 'plugin:window|show',
  unminimize: 'plugin:window|unminimize',
  setFocus: 'plugin:window|set_focus',
  setTheme: 'plugin:window|set_theme',
  openUrl: 'plugin:opener|open_url',
  signInListenerStart: 'plugin:oauth|start',
  signInListenerCancel: 'plugin:oauth|cancel',
  notify: 'plugin:notification|notify',
  notificationPermission: 'plugin:notification|is_permission_granted',
  requestNotificationPermission: 'plugin:notification|request_permission',
  secureStoreGet: 'plugin:keystore|get',
  secureStoreSet: 'plugin:keystore|set',
  secureStoreRemove: 'plugin:keystore|remove',
  setCustomEngineOrigin: 'plugin:engine-address|set_custom_origin',
} as const;

// Events the shell pushes to the page.
export const DESKTOP_EVENTS = {
  signInRedirect: 'oauth://url',
  secondInstance: 'second-instance',
  resized: 'window-resized',
  notificationAction: 'notification-action',
} as const;
