import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { Dialog } from 'radix-ui';
import { X } from 'lucide-react';
import { matchShortcut, platformOf, SHORTCUTS, SHORTCUTS_SHEET_EVENT, shortcutKeys, type Shortcut } from './shortcuts';

export function useShortcutKeys(): (shortcut: Shortcut) => string {
  const [platform, setPlatform] = useState<'mac' | 'other'>('other');
  useEffect(() => setPlatform(platformOf(navigator)), []);
  return useCallback((s: Shortcut) => shortcutKeys(s, platform), [platform]);
}

export function KeyboardShortcuts() {
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const keys = useShortcutKeys();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.defaultPrevented) return;
      const shortcut = matchShortcut(e);
      if (!shortcut || shortcut.handledBy !== 'app') return;
      e.preventDefault();
      if (shortcut.id === 'new-simulation') navigate('/simulations/new');
      else if (shortcut.id === 'settings') navigate('/settings');
      else if (shortcut.id === 'shortcuts') setOpen((o) => !o);
    };
    const onSheet = () => setOpen(true);
    window.addEventListener('keydown', onKey);
    window.addEventListener(SHORTCUTS_SHEET_EVENT, onSheet);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener(SHORTCUTS_SHEET_EVENT, onSheet);
    };
  }, [navigate]);

  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Content className="fixed inset-y-0 right-0 z-50 flex w-3/4 flex-col gap-4 border-l bg-background p-6 shadow-lg sm:max-w-sm">
          <Dialog.Title className="text-base font-semibold">Keyboard shortcuts</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">The same keys in the desktop app and in a browser.</Dialog.Description>
          <ul className="flex flex-col gap-2">
            {SHORTCUTS.map((s) => (
              <li key={s.id} className="flex items-center justify-between text-sm">
                <span>{s.label}</span>
                <kbd className="rounded border bg-muted px-1.5 py-0.5 font-mono text-xs">{keys(s)}</kbd>
              </li>
            ))}
          </ul>
          <Dialog.Close className="absolute right-4 top-4 rounded-sm opacity-70 hover:opacity-100" aria-label="Close">
            <X className="size-4" />
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
