// The wrapper of every page: the store, appearance, the app bar, the sign-in gate and toasts.
import { Component, useEffect, useRef, useState, type ErrorInfo, type ReactNode } from 'react';
import { Provider } from 'react-redux';
import { useLocation, useNavigate } from 'react-router';
import { Toaster } from 'sonner';
import { CheckCircle2, Info, Loader2, TriangleAlert, XCircle } from 'lucide-react';
import { addressOrigin } from '@/api/address';
import { bootstrapAuthentication } from '@/auth/identity';
import { TooltipProvider } from '@/components/ui/tooltip';
import { DESKTOP_COMMANDS, DESKTOP_EVENTS, invokeDesktop, isDesktop, listenDesktop } from '@/desktop/bridge';
import { AppBar, AppBarProvider } from '@/frame/AppBar';
import { drawsBorder } from '@/frame/frame';
import { useShellOs, useWindowFrame, useWindowState } from '@/frame/hooks';
import { toast } from '@/notifications/toast';
import { hydrateSettings } from '@/store/settingsSlice';
import { applyAppearance, loadSettings, SETTINGS_STORAGE_KEY, writeSettings } from '@/store/settings';
import { selectAuthStatus } from '@/store/authSlice';
import { useAppDispatch, useAppSelector, type AppStore } from '@/store/store';
import { ThemeModeProvider, useThemeMode } from '@/theme/ThemeMode';
import type { ViewError } from '@/frame/views';

export function SettingsSync() {
  const dispatch = useAppDispatch();
  const settings = useAppSelector((s) => s.settings);
  const [hydrated, setHydrated] = useState(false);

  useEffect(() => {
    const { settings: loaded, retiredApiEndpoint } = loadSettings();
    dispatch(hydrateSettings(loaded));
    if (retiredApiEndpoint !== null) {
      toast.info('Switched to the engine on this computer', {
        id: 'settings.retired-api-endpoint',
        duration: Infinity,
        description:
          'Quarvelline Cloud is no longer offered: Quarvelline runs on your own machine, and nothing answered at that address. Settings > General changes where this app connects.',
      });
    }
    setHydrated(true);
    const onStorage = (e: StorageEvent) => {
      if (e.key === SETTINGS_STORAGE_KEY || e.key === null) dispatch(hydrateSettings(loadSettings().settings));
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, [dispatch]);

  useEffect(() => {
    if (!hydrated) return;
    writeSettings(settings);
    applyAppearance(settings.appearance);
  }, [hydrated, settings]);

  // The shell lets pages connect only to the engines it knows of: it is told the custom one.
  const general = settings.general;
  const customOrigin = general.apiEndpoint === 'custom' ? addressOrigin(general.customApiAddress) : null;
  useEffect(() => {
    if (!hydrated || !isDesktop()) return;
    invokeDesktop(DESKTOP_COMMANDS.setCustomEngineOrigin, { origin: customOrigin === null ? null : `${customOrigin}/` }).catch(() => {});
  }, [hydrated, customOrigin]);
  return null;
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest('input, textarea')) return true;
  const editable = target.closest('[contenteditable]');
  return editable !== null && editable.getAttribute('contenteditable') !== 'false';
}

const BLOCKED_KEYS = new Set(['F3', 'F5', 'F7', 'BrowserBack', 'BrowserForward', 'BrowserRefresh', 'BrowserSearch']);
const BLOCKED_WITH_MOD = new Set(['r', 'p', 'f', 'g', 's', 'u']);

export function desktopKeyBlocked(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'target'>): boolean {
  const mod = e.ctrlKey || e.metaKey;
  if (BLOCKED_KEYS.has(e.key)) return true;
  if (mod && !e.altKey && BLOCKED_WITH_MOD.has(e.key.toLowerCase())) return true;
  if (e.altKey && !mod && (e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !isEditable(e.target)) return true;
  if (e.metaKey && (e.key === '[' || e.key === ']')) return true;
  return false;
}

export function DesktopInputGuard() {
  useEffect(() => {
    const onContextMenu = (e: MouseEvent) => {
      if (!isEditable(e.target)) e.preventDefault();
    };
    window.addEventListener('contextmenu', onContextMenu);
    if (!isDesktop()) return () => window.removeEventListener('contextmenu', onContextMenu);
    const onKey = (e: KeyboardEvent) => {
      if (desktopKeyBlocked(e)) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    const onMouseUp = (e: MouseEvent) => {
      if (e.button === 3 || e.button === 4) e.preventDefault();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mouseup', onMouseUp, true);
    return () => {
      window.removeEventListener('contextmenu', onContextMenu);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mouseup', onMouseUp, true);
    };
  }, []);
  return null;
}

export function DesktopWindowSync() {
  const { mode, resolved } = useThemeMode();
  useEffect(() => {
    if (!isDesktop()) return;
    invokeDesktop(DESKTOP_COMMANDS.setTheme, { theme: mode === 'system' ? null : resolved }).catch(() => {});
  }, [mode, resolved]);
  useEffect(() => {
    if (!isDesktop()) return;
    const frame = requestAnimationFrame(() => invokeDesktop(DESKTOP_COMMANDS.show).catch(() => {}));
    const stop = listenDesktop(DESKTOP_EVENTS.secondInstance, () =>
      toast.info('Quarvelline is already running', { description: 'Only one copy runs at a time, and this is it.' }),
    );
    return () => {
      cancelAnimationFrame(frame);
      stop();
    };
  }, []);
  return null;
}

function DesktopEdge() {
  const { maximized, fullscreen } = useWindowState();
  const rounded = !maximized && !fullscreen;
  useEffect(() => {
    const root = document.documentElement;
    if (rounded) root.setAttribute('data-window-edge', 'rounded');
    else root.removeAttribute('data-window-edge');
    return () => root.removeAttribute('data-window-edge');
  }, [rounded]);
  return rounded ? <div aria-hidden className="pointer-events-none fixed inset-0 z-[100] rounded-[var(--window-radius)] border" /> : null;
}

export function WindowEdgeFrame() {
  const frame = useWindowFrame();
  const os = useShellOs();
  return drawsBorder(frame, os) ? <DesktopEdge /> : null;
}

const PUBLIC_PATHS = new Set(['/login', '/signup', '/logincallback', '/logoutcallback']);
const CALLBACK_PATHS = new Set(['/logincallback', '/logoutcallback']);

export function AuthGate({ children }: { children: ReactNode }) {
  const dispatch = useAppDispatch();
  const status = useAppSelector(selectAuthStatus);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const [settledFor, setSettledFor] = useState<string | null>(null);

  useEffect(() => {
    if (pathname === '/logincallback' || status === 'authenticated') return;
    let live = true;
    bootstrapAuthentication(dispatch).finally(() => {
      if (live) setSettledFor(pathname);
    });
    return () => {
      live = false;
    };
  }, [dispatch, pathname, status]);

  const ready = CALLBACK_PATHS.has(pathname) || status === 'authenticated' || settledFor === pathname;
  const toHome = ready && status === 'authenticated' && (pathname === '/login' || pathname === '/signup');
  const toLogin = ready && status !== 'authenticated' && !PUBLIC_PATHS.has(pathname);
  useEffect(() => {
    if (toHome) navigate('/simulations', { replace: true });
    else if (toLogin) navigate('/login', { replace: true });
  }, [toHome, toLogin, navigate]);
  if (!ready || toHome || toLogin) return null;
  return <>{children}</>;
}

export function AppToaster() {
  return (
    <Toaster
      position="bottom-center"
      visibleToasts={3}
      containerAriaLabel="Notifications"
      icons={{
        success: <CheckCircle2 className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <XCircle className="size-4" />,
        loading: <Loader2 className="size-4 animate-spin" />,
      }}
      toastOptions={{
        classNames: {
          toast: 'bg-popover text-popover-foreground border',
          success: '!bg-[color-mix(in_oklab,var(--success)_12%,var(--popover))] !border-[color-mix(in_oklab,var(--success)_40%,transparent)] !text-success',
          error: '!bg-[color-mix(in_oklab,var(--destructive)_12%,var(--popover))] !border-[color-mix(in_oklab,var(--destructive)_40%,transparent)] !text-destructive',
          warning: '!bg-[color-mix(in_oklab,var(--warning)_12%,var(--popover))] !border-[color-mix(in_oklab,var(--warning)_40%,transparent)] !text-warning',
          info: '!bg-[color-mix(in_oklab,var(--primary)_12%,var(--popover))] !border-[color-mix(in_oklab,var(--primary)_40%,transparent)] !text-primary',
          description: 'select-text',
        },
      }}
    />
  );
}

// Catches what a page throws while drawing and shows the fallback in its place.
export class ErrorBoundary extends Component<
  { fallback: (error: ViewError, reset: () => void) => ReactNode; resetKey?: unknown; children: ReactNode },
  { error: ViewError | null; key: unknown }
> {
  state = { error: null as ViewError | null, key: undefined as unknown };
  static getDerivedStateFromError(error: unknown) {
    const e = error as { message?: unknown; digest?: unknown };
    return { error: { message: typeof e?.message === 'string' ? e.message : String(error), digest: typeof e?.digest === 'string' ? e.digest : undefined } };
  }
  static getDerivedStateFromProps(props: { resetKey?: unknown }, state: { error: ViewError | null; key: unknown }) {
    if (props.resetKey !== state.key) return { error: null, key: props.resetKey };
    return null;
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('A page failed to draw:', error, info.componentStack);
  }
  render() {
    if (this.state.error) return this.props.fallback(this.state.error, () => this.setState({ error: null }));
    return this.props.children;
  }
}

export function AppProviders({ store, children }: { store: AppStore; children: ReactNode }) {
  const storeRef = useRef(store);
  return (
    <Provider store={storeRef.current}>
      <ThemeModeProvider>
        <TooltipProvider delayDuration={300}>
          <SettingsSync />
          <DesktopInputGuard />
          <DesktopWindowSync />
          <WindowEdgeFrame />
          <AppBarProvider>
            <div className="flex h-full flex-col">
              <AppBar />
              <div className="relative min-h-0 flex-1 overflow-auto">
                <AuthGate>{children}</AuthGate>
              </div>
            </div>
          </AppBarProvider>
          <AppToaster />
        </TooltipProvider>
      </ThemeModeProvider>
    </Provider>
  );
}
