// The settings page: a category list with a search on the left, the chosen category's panel on
// the right. Every setting lives in the settings slice; this page reads and dispatches.
import { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router';
import { ToggleGroup } from 'radix-ui';
import { Bell, Check, Copy, Info, KeyRound, LineChart, Palette, Search, Server, Shield } from 'lucide-react';
import { useGetEngineInfoQuery } from '@/api/endpoints';
import { addressOrigin, effectiveApiAddress, effectiveApiEndpoint } from '@/api/address';
import { apiErrorStatus, describeApiError } from '@/api/errors';
import { Button } from '@/components/ui/button';
import { Card, Input, Separator, Spinner } from '@/components/ui/basic';
import { Alert, NativeSelect, Switch } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { isDesktop } from '@/desktop/bridge';
import { cn } from '@/lib/cn';
import { useEnableNotifications } from '@/notifications/NotificationManager';
import { notificationAccess, type NotificationAccess } from '@/notifications/system';
import { toast } from '@/notifications/toast';
import {
  API_ENDPOINTS,
  API_PROTOCOLS,
  CHART_ZOOMS,
  COLOR_THEMES,
  FONT_SCALES,
  isValidApiHost,
  isValidApiPort,
  type ApiAddress,
  type ApiEndpointId,
  type ApiProtocol,
  type ChartZoomGesture,
  type NotificationEvent,
} from '@/store/settings';
import {
  resetAppearanceSettings,
  resetChartSettings,
  selectAppearanceSettings,
  selectChartZoomGesture,
  selectGeneralSettings,
  selectNotificationSettings,
  setAnimationsEnabled,
  setApiEndpoint,
  setChartZoomGesture,
  setColorTheme,
  setCustomApiAddress,
  setFontScale,
  setNotificationEvent,
  setNotificationsEnabled,
} from '@/store/settingsSlice';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { THEME_MODE_OPTIONS, useThemeMode } from '@/theme/ThemeMode';
import type { ThemeMode } from '@/theme/themeBootstrap';
import { CredentialsPanel } from './CredentialsPanel';
import { SettingRow } from './SettingRow';
import { buildDetailsText, buildFacts, buildLine, formatBuildTime, readEngineInfo } from './engineInfo';
import {
  categoryFromParam,
  SETTINGS_CATEGORIES,
  searchSettings,
  shownCategory,
  type CategoryId,
  type SettingsSearch,
} from './search';

const CATEGORY_ICONS: Record<CategoryId, typeof Server> = {
  general: Server,
  credentials: KeyRound,
  appearance: Palette,
  charts: LineChart,
  notifications: Bell,
  privacy: Shield,
  about: Info,
};

function Toggle<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T | '';
  options: readonly { value: T; label: string; icon?: typeof Server }[];
  onChange: (value: T) => void;
}) {
  return (
    <ToggleGroup.Root
      type="single"
      aria-label={label}
      value={value}
      onValueChange={(v) => v && onChange(v as T)}
      className="inline-flex w-fit rounded-md border p-0.5"
    >
      {options.map(({ value: v, label: l, icon: Icon }) => (
        <ToggleGroup.Item
          key={v}
          value={v}
          className="flex h-8 items-center gap-1.5 rounded-sm px-3 text-sm text-muted-foreground data-[state=on]:bg-accent data-[state=on]:text-accent-foreground"
        >
          {Icon && <Icon className="size-4" aria-hidden />}
          {l}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}

function OnOff({ label, checked, disabled, onChange, on = 'On', off = 'Off' }: { label: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void; on?: string; off?: string }) {
  return (
    <div className="flex items-center gap-2">
      <Switch aria-label={label} checked={checked} disabled={disabled} onCheckedChange={onChange} />
      <span className="text-sm text-muted-foreground">{checked ? on : off}</span>
    </div>
  );
}

// ---- General ----

const HOST_EXAMPLE = 'engine.example.net';

export function hostProblem(host: string): string | null {
  return isValidApiHost(host.trim())
    ? null
    : `The middle box takes a bare host name or IP address, such as ${HOST_EXAMPLE}, with no port and no path.`;
}
export function portProblem(port: string): string | null {
  return /^\d+$/.test(port.trim()) && isValidApiPort(Number(port.trim())) ? null : 'The port is a number between 1 and 65535.';
}

function GeneralPanel({ search }: { search: SettingsSearch }) {
  const dispatch = useAppDispatch();
  const general = useAppSelector(selectGeneralSettings);
  const effective = effectiveApiEndpoint(general);
  const effectiveAddress = effectiveApiAddress(general);
  const [pendingCustom, setPendingCustom] = useState(false);
  const [draft, setDraft] = useState<{ protocol: ApiProtocol; host: string; port: string }>({
    protocol: effectiveAddress.protocol,
    host: effectiveAddress.host,
    port: String(effectiveAddress.port),
  });
  const shown: ApiEndpointId | '' = pendingCustom ? 'custom' : (effective ?? '');
  const editing = shown === 'custom';

  const pick = (id: ApiEndpointId) => {
    if (id === 'custom') {
      if (shown === 'custom') return;
      const a = effectiveApiAddress(general);
      setDraft({ protocol: a.protocol, host: a.host, port: String(a.port) });
      setPendingCustom(true);
      return;
    }
    setPendingCustom(false);
    if (effective !== id || general.apiEndpoint === null) dispatch(setApiEndpoint(id));
  };

  const hostError = editing ? hostProblem(draft.host) : null;
  const portError = editing && !hostError ? portProblem(draft.port) : null;
  const valid = editing && hostError === null && portProblem(draft.port) === null;
  const draftAddress: ApiAddress | null = valid ? { protocol: draft.protocol, host: draft.host.trim(), port: Number(draft.port.trim()) } : null;
  const applied =
    draftAddress !== null && general.apiEndpoint === 'custom' && addressOrigin(draftAddress) === addressOrigin(general.customApiAddress);
  const apply = () => {
    if (!draftAddress || applied) return;
    dispatch(setCustomApiAddress(draftAddress));
    dispatch(setApiEndpoint('custom'));
    setPendingCustom(false);
  };

  const shownAddress = editing ? draft : { protocol: effectiveAddress.protocol, host: effectiveAddress.host, port: String(effectiveAddress.port) };
  const preset = API_ENDPOINTS.find((p) => p.id === shown);
  const lastOrigin = editing ? (draftAddress ? addressOrigin(draftAddress) : null) : addressOrigin(effectiveAddress);

  return (
    <SettingRow
      id="general.api-endpoint"
      search={search}
      label="Quarvelline's address"
      description="Which Quarvelline this app talks to. Presets switch immediately; a custom address applies when you say so."
    >
      <Toggle label="Quarvelline's address" value={shown} options={API_ENDPOINTS.map((p) => ({ value: p.id, label: p.label }))} onChange={pick} />
      <div className="flex flex-wrap items-center gap-2">
        <NativeSelect
          aria-label="Protocol"
          value={shownAddress.protocol}
          disabled={!editing}
          onChange={(e) => setDraft({ ...draft, protocol: e.target.value as ApiProtocol })}
        >
          {API_PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </NativeSelect>
        <Input
          aria-label="Host"
          className="w-56 font-mono"
          placeholder={HOST_EXAMPLE}
          value={shownAddress.host}
          readOnly={!editing}
          onChange={(e) => setDraft({ ...draft, host: e.target.value })}
        />
        <Input
          aria-label="Port"
          className="w-24 font-mono"
          inputMode="numeric"
          value={shownAddress.port}
          readOnly={!editing}
          onChange={(e) => setDraft({ ...draft, port: e.target.value })}
        />
        {editing && (
          <Button size="sm" disabled={!valid || applied} onClick={apply}>
            {applied ? 'Applied' : 'Apply'}
          </Button>
        )}
      </div>
      {(hostError ?? portError) && <p className="text-sm text-destructive">{hostError ?? portError}</p>}
      <p className="text-sm text-muted-foreground">
        {preset ? preset.description : 'The address this installation was set up with.'}{' '}
        {lastOrigin && <span className="font-mono text-foreground">{lastOrigin}</span>}
      </p>
    </SettingRow>
  );
}

// ---- Appearance ----

function AppearancePanel({ search }: { search: SettingsSearch }) {
  const dispatch = useAppDispatch();
  const appearance = useAppSelector(selectAppearanceSettings);
  const { mode, setMode } = useThemeMode();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  return (
    <div className="flex flex-col gap-2">
      <SettingRow id="appearance.theme-mode" search={search} label="Theme mode" description="Use the light or the dark palette, or follow whatever this device is set to.">
        <Toggle<ThemeMode>
          label="Theme mode"
          value={mounted ? mode : ''}
          options={THEME_MODE_OPTIONS.map((o) => ({ value: o.value, label: o.label, icon: o.icon }))}
          onChange={setMode}
        />
      </SettingRow>
      <SettingRow id="appearance.color-theme" search={search} label="Colour theme" description="The accent colour used for buttons, links, charts and selection.">
        <div className="flex gap-2" role="radiogroup" aria-label="Colour theme">
          {COLOR_THEMES.map((t) => (
            <Tooltip key={t.id} content={t.label}>
              <button
                type="button"
                role="radio"
                aria-checked={appearance.colorTheme === t.id}
                aria-label={t.label}
                onClick={() => dispatch(setColorTheme(t.id))}
                className={cn('size-8 rounded-full border-2', appearance.colorTheme === t.id ? 'border-foreground' : 'border-transparent')}
                style={{ background: `linear-gradient(135deg, ${t.primary} 50%, ${t.accent} 50%)` }}
              />
            </Tooltip>
          ))}
        </div>
      </SettingRow>
      <SettingRow id="appearance.font-scale" search={search} label="Font size" description="Scales text and spacing together, so a larger size means a roomier interface.">
        <div className="flex gap-2" role="radiogroup" aria-label="Font size">
          {FONT_SCALES.map((f) => (
            <button
              key={f.id}
              type="button"
              role="radio"
              aria-checked={appearance.fontScale === f.id}
              aria-label={f.label}
              onClick={() => dispatch(setFontScale(f.id))}
              className={cn('flex h-12 w-14 items-center justify-center rounded-md border', appearance.fontScale === f.id && 'border-primary bg-primary/10')}
              style={{ fontSize: `${f.percent / 100}rem` }}
            >
              Aa
            </button>
          ))}
        </div>
      </SettingRow>
      <SettingRow
        id="appearance.animations"
        search={search}
        label="Animations"
        description="Transitions and movement across the app. Turn off for a calmer, faster-feeling interface."
      >
        <OnOff label="Animations" checked={appearance.animations} on="Enabled" off="Disabled" onChange={(v) => dispatch(setAnimationsEnabled(v))} />
      </SettingRow>
      <div>
        <Button
          variant="outline"
          size="sm"
          onClick={() => {
            dispatch(resetAppearanceSettings());
            setMode('system');
          }}
        >
          Reset appearance
        </Button>
      </div>
    </div>
  );
}

// ---- Charts ----

export const ZOOM_DESCRIPTIONS: Record<ChartZoomGesture, string> = {
  off: 'Scrolling over a chart scrolls the page, as it does everywhere else. Zoom with the slider under the chart, or drag across the plot to pan.',
  wheel: 'Scrolling over a chart zooms it around the pointer. The page will not scroll while the pointer is over a chart.',
  'ctrl-wheel': 'Hold Ctrl and scroll to zoom around the pointer; scrolling on its own moves the page. Pinching a trackpad zooms too.',
};

function ChartsPanel({ search }: { search: SettingsSearch }) {
  const dispatch = useAppDispatch();
  const gesture = useAppSelector(selectChartZoomGesture);
  return (
    <div className="flex flex-col gap-2">
      <SettingRow
        id="charts.zoom-gesture"
        search={search}
        label="Zoom gesture"
        description="What the mouse wheel does over a chart. The slider under every chart zooms whichever you choose."
      >
        <Toggle label="Zoom gesture" value={gesture} options={CHART_ZOOMS.map((z) => ({ value: z.id, label: z.label }))} onChange={(v) => dispatch(setChartZoomGesture(v))} />
        <p className="text-sm text-muted-foreground">{ZOOM_DESCRIPTIONS[gesture]}</p>
      </SettingRow>
      <div>
        <Button variant="outline" size="sm" onClick={() => dispatch(resetChartSettings())}>
          Reset charts
        </Button>
      </div>
    </div>
  );
}

// ---- Notifications ----

export function accessProblem(access: NotificationAccess | null, desktop: boolean): string | null {
  if (access === 'denied')
    return desktop
      ? "Notifications are blocked by the system. Allow Quarvelline in the system's notification settings, then turn this on again."
      : "Notifications are blocked for this site. Allow them in the browser's site settings, then turn this on again.";
  if (access === 'unsupported') return 'This browser cannot show notifications.';
  return null;
}

const NOTIFICATION_EVENTS: { event: NotificationEvent; id: string; label: string; description: string }[] = [
  { event: 'runFinished', id: 'notifications.run-finished', label: 'A run finishes', description: 'A backtest run completed, was stopped, or failed.' },
  { event: 'liveStopped', id: 'notifications.live-stopped', label: 'A live simulation stops', description: 'A live run stopped, or ended on an error.' },
  {
    event: 'connectionLost',
    id: 'notifications.connection-lost',
    label: 'The connection is lost',
    description: 'Live updates have been down for a minute, and again when they are back.',
  },
];

function NotificationsPanel({ search }: { search: SettingsSearch }) {
  const dispatch = useAppDispatch();
  const settings = useAppSelector(selectNotificationSettings);
  const enable = useEnableNotifications();
  const [access, setAccess] = useState<NotificationAccess | null>(null);
  useEffect(() => {
    let live = true;
    void notificationAccess().then((a) => live && setAccess(a));
    return () => {
      live = false;
    };
  }, []);
  const toggle = async (on: boolean) => {
    if (!on) {
      dispatch(setNotificationsEnabled(false));
      return;
    }
    setAccess(await enable());
  };
  const problem = accessProblem(access, isDesktop());
  return (
    <div className="flex flex-col gap-2">
      <SettingRow
        id="notifications.enabled"
        search={search}
        label="Notifications"
        description="Tell me about runs and the connection while Quarvelline is in the background."
      >
        <OnOff label="Notifications" checked={settings.enabled} disabled={access === 'unsupported'} onChange={(v) => void toggle(v)} />
        {problem && <p className="text-sm text-destructive">{problem}</p>}
      </SettingRow>
      {NOTIFICATION_EVENTS.map((e) => (
        <SettingRow key={e.id} id={e.id} search={search} label={e.label} description={e.description} className={cn(!settings.enabled && 'opacity-60')}>
          <OnOff
            label={e.label}
            checked={settings[e.event]}
            disabled={!settings.enabled}
            onChange={(v) => dispatch(setNotificationEvent({ event: e.event, enabled: v }))}
          />
        </SettingRow>
      ))}
    </div>
  );
}

// ---- About ----

function AboutPanel({ search }: { search: SettingsSearch }) {
  const info = useGetEngineInfoQuery();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  if (info.isLoading)
    return (
      <div className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner /> Asking the engine what it is…
      </div>
    );
  if (info.isError && apiErrorStatus(info.error) === 404)
    return (
      <Alert role="status" className="flex flex-col gap-1">
        <strong>This engine does not report its build.</strong>
        <span className="text-muted-foreground">
          The route that answers these facts arrived after the engine on this machine was compiled. Updating the engine is what fills this panel in;
          nothing is wrong with the one you have.
        </span>
      </Alert>
    );
  if (info.isError)
    return (
      <Alert tone="destructive" className="flex flex-col items-start gap-2">
        <strong>The engine could not be asked what it is.</strong>
        <span className="select-text font-mono text-xs">{describeApiError(info.error)}</span>
        <span className="text-muted-foreground">This is about reaching the engine on this machine, and says nothing about which build it is running.</span>
        <Button variant="outline" size="sm" disabled={info.isFetching} onClick={() => void info.refetch()}>
          {info.isFetching && <Spinner />}
          Try again
        </Button>
      </Alert>
    );
  if (!info.data) return null;
  const build = readEngineInfo(info.data);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(buildDetailsText(build));
      setCopied(true);
    } catch (e) {
      toast.error('The build details could not be copied.', { description: e instanceof Error ? e.message : String(e) });
    }
  };
  return (
    <SettingRow
      id="about.engine-build"
      search={search}
      label="Engine build"
      description="The version, commit and target of the engine running on this machine, as one block to paste into a bug report."
    >
      <div className="flex items-center justify-between gap-2 rounded-md border bg-muted/40 p-3">
        <span className="select-text font-mono text-sm" data-testid="build-line">
          {buildLine(build)}
        </span>
        <Button variant="outline" size="sm" onClick={() => void copy()}>
          {copied ? <Check aria-hidden /> : <Copy aria-hidden />}
          {copied ? 'Copied' : 'Copy details'}
        </Button>
      </div>
      <dl className="grid grid-cols-[max-content_minmax(0,1fr)] gap-x-4 gap-y-1 text-sm">
        {buildFacts(build).map((f) => {
          const shown = f.value === null ? null : f.font === 'datetime' ? formatBuildTime(f.value) : f.value;
          return (
            <div key={f.label} className="contents">
              <dt className="text-muted-foreground">
                {f.hint ? (
                  <Tooltip content={f.hint}>
                    <span className="underline decoration-dotted">{f.label}</span>
                  </Tooltip>
                ) : (
                  f.label
                )}
              </dt>
              <dd className={cn('truncate select-text', f.font === 'mono' && 'font-mono', shown === null && 'text-muted-foreground')} title={f.value ?? undefined}>
                {shown ?? 'Unknown'}
              </dd>
            </div>
          );
        })}
      </dl>
    </SettingRow>
  );
}

function PrivacyPanel() {
  return (
    <div className="rounded-lg border border-dashed p-6 text-center">
      <p className="font-medium">Privacy settings</p>
      <p className="text-sm text-muted-foreground">Analytics, data retention and what leaves this browser. Nothing to configure here yet.</p>
    </div>
  );
}

function Panel({ id, search }: { id: CategoryId; search: SettingsSearch }) {
  switch (id) {
    case 'general':
      return <GeneralPanel search={search} />;
    case 'credentials':
      return <CredentialsPanel search={search} />;
    case 'appearance':
      return <AppearancePanel search={search} />;
    case 'charts':
      return <ChartsPanel search={search} />;
    case 'notifications':
      return <NotificationsPanel search={search} />;
    case 'privacy':
      return <PrivacyPanel />;
    case 'about':
      return <AboutPanel search={search} />;
  }
}

export function SettingsPage() {
  const [params, setParams] = useSearchParams();
  const requested = categoryFromParam(params.get('category'));
  const [query, setQuery] = useState('');
  const search = useMemo(() => searchSettings(query), [query]);
  const shown = shownCategory(requested, search);
  const category = SETTINGS_CATEGORIES.find((c) => c.id === shown);
  const choose = (id: CategoryId) => setParams({ category: id }, { replace: true, preventScrollReset: true });

  return (
    <div className="flex h-full items-start justify-center p-4">
      <Card className="flex h-[46rem] max-h-full w-full max-w-[56rem] overflow-hidden">
        <div className="flex w-56 shrink-0 flex-col gap-3 border-r p-3">
          <div className="relative">
            <Search className="absolute top-2.5 left-2 size-4 text-muted-foreground" aria-hidden />
            <Input type="search" aria-label="Search settings" placeholder="Search settings" className="pl-8" value={query} onChange={(e) => setQuery(e.target.value)} />
          </div>
          <nav aria-label="Settings categories" className="flex flex-col gap-0.5">
            {SETTINGS_CATEGORIES.filter((c) => search.categories.has(c.id)).map((c) => {
              const Icon = CATEGORY_ICONS[c.id];
              const current = c.id === shown;
              return (
                <button
                  key={c.id}
                  type="button"
                  aria-current={current ? 'page' : undefined}
                  onClick={() => choose(c.id)}
                  className={cn('flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-accent', current && 'bg-accent font-medium text-accent-foreground')}
                >
                  <Icon className="size-4" aria-hidden />
                  <span className="flex-1">{c.label}</span>
                  {search.counts[c.id] > 0 && <span className="text-xs text-muted-foreground">{search.counts[c.id]}</span>}
                </button>
              );
            })}
          </nav>
        </div>
        <div className="flex min-w-0 flex-1 flex-col">
          {category ? (
            <>
              <div className="flex flex-col gap-1 p-4">
                <h2 className="text-lg font-semibold">{category.label}</h2>
                <p className="text-sm text-muted-foreground">{category.description}</p>
              </div>
              <Separator />
              <div className="flex-1 overflow-y-auto p-4">
                <Panel id={category.id} search={search} />
              </div>
            </>
          ) : (
            <div className="flex flex-1 flex-col items-center justify-center gap-1 p-6 text-center">
              <p className="font-medium">No settings found</p>
              <p className="text-sm text-muted-foreground">
                Nothing matches “{query.trim()}”. Try a shorter search, or a word such as “theme” or “font”.
              </p>
            </div>
          )}
        </div>
      </Card>
    </div>
  );
}
