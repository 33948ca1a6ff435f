// System notifications: through the desktop shell's notification commands, or the browser's
// notification interface.
import { DESKTOP_COMMANDS, DESKTOP_EVENTS, invokeDesktop, isDesktop, listenDesktop } from '@/desktop/bridge';

export type NotificationAccess = 'granted' | 'denied' | 'unasked' | 'unsupported';
export interface SystemNotification {
  title: string;
  body: string;
}

export async function notificationAccess(): Promise<NotificationAccess> {
  if (isDesktop()) {
    try {
      const answer = await invokeDesktop(DESKTOP_COMMANDS.notificationPermission);
      return answer === true || answer === 'granted' ? 'granted' : 'unasked';
    } catch {
      return 'unasked';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission === 'default' ? 'unasked' : Notification.permission;
}

export async function askForNotifications(): Promise<NotificationAccess> {
  if (isDesktop()) {
    try {
      return (await invokeDesktop(DESKTOP_COMMANDS.requestNotificationPermission)) === 'granted' ? 'granted' : 'denied';
    } catch {
      return 'denied';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  const answer = await Notification.requestPermission();
  return answer === 'default' ? 'unasked' : answer;
}

export function showNotification(n: SystemNotification, route: string | null, navigate: (route: string) => void): void {
  if (isDesktop()) {
    invokeDesktop(DESKTOP_COMMANDS.notify, { title: n.title, body: n.body, extra: route ? { route } : {} }).catch(() => {});
    return;
  }
  if (typeof Notification === 'undefined') return;
  const shown = new Notification(n.title, { body: n.body });
  shown.onclick = () => {
    window.focus();
    if (route) navigate(route);
    shown.close();
  };
}

export function onNotificationClick(handler: (route: string | null) => void): () => void {
  if (!isDesktop()) return () => {};
  return listenDesktop(DESKTOP_EVENTS.notificationAction, (payload) => {
    const p = payload as { actionTypeId?: unknown; extra?: { route?: unknown } } | null;
    if (p?.actionTypeId !== 'tap') return;
    void (async () => {
      await invokeDesktop(DESKTOP_COMMANDS.unminimize).catch(() => {});
      await invokeDesktop(DESKTOP_COMMANDS.show).catch(() => {});
      await invokeDesktop(DESKTOP_COMMANDS.setFocus).catch(() => {});
      handler(typeof p.extra?.route === 'string' ? p.extra.route : null);
    })();
  });
}
