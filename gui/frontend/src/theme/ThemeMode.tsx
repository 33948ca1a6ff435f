import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from 'react';
import { ToggleGroup } from 'radix-ui';
import { Monitor, Moon, Sun } from 'lucide-react';
import { Tooltip } from '@/components/ui/tooltip';
import { cn } from '@/lib/cn';
import { THEME_STORAGE_KEY, type ThemeMode } from './themeBootstrap';

export const THEME_MODE_OPTIONS = [
  { value: 'light', label: 'Light', icon: Sun },
  { value: 'dark', label: 'Dark', icon: Moon },
  { value: 'system', label: 'System', icon: Monitor },
] as const;

interface ThemeModeValue {
  mode: ThemeMode;
  resolved: 'light' | 'dark';
  setMode: (mode: ThemeMode) => void;
}
const ThemeModeContext = createContext<ThemeModeValue>({ mode: 'system', resolved: 'light', setMode: () => {} });

function readMode(): ThemeMode {
  try {
    const m = window.localStorage.getItem(THEME_STORAGE_KEY);
    return m === 'light' || m === 'dark' ? m : 'system';
  } catch {
    return 'system';
  }
}

function systemDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

function apply(resolved: 'light' | 'dark') {
  const root = document.documentElement;
  const guard = document.createElement('style');
  guard.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(guard);
  root.classList.remove('light', 'dark');
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
  void window.getComputedStyle(root).opacity;
  requestAnimationFrame(() => guard.remove());
}

export function ThemeModeProvider({ children }: { children: ReactNode }) {
  const [mode, setModeState] = useState<ThemeMode>(readMode);
  const [dark, setDark] = useState(systemDark);
  const resolved = mode === 'system' ? (dark ? 'dark' : 'light') : mode;

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia('(prefers-color-scheme: dark)');
    const onChange = () => setDark(query.matches);
    query.addEventListener?.('change', onChange);
    return () => query.removeEventListener?.('change', onChange);
  }, []);
  useEffect(() => apply(resolved), [resolved]);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === THEME_STORAGE_KEY || e.key === null) setModeState(readMode());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);

  const setMode = useCallback((next: ThemeMode) => {
    setModeState(next);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, next);
    } catch {
      // Kept for this document only.
    }
  }, []);

  return <ThemeModeContext.Provider value={{ mode, resolved, setMode }}>{children}</ThemeModeContext.Provider>;
}

export const useThemeMode = () => useContext(ThemeModeContext);

export function ThemeModeToggle({ className }: { className?: string }) {
  const { mode, setMode } = useThemeMode();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return (
    <ToggleGroup.Root
      type="single"
      aria-label="Theme mode"
      value={mounted ? mode : ''}
      onValueChange={(v) => v && setMode(v as ThemeMode)}
      className={cn('inline-flex rounded-md border p-0.5', className)}
    >
      {THEME_MODE_OPTIONS.map(({ value, label, icon: Icon }) => (
        <Tooltip key={value} content={label}>
          <ToggleGroup.Item
            value={value}
            aria-label={label}
            className="flex size-7 items-center justify-center rounded-sm text-muted-foreground data-[state=on]:bg-accent data-[state=on]:text-accent-foreground"
          >
            <Icon className="size-4" aria-hidden />
          </ToggleGroup.Item>
        </Tooltip>
      ))}
    </ToggleGroup.Root>
  );
}
