// The asset picker, the pair search and the dialog that adds data sources to a runner.
import { useDeferredValue, useEffect, useMemo, useState } from 'react';
import { Loader2, Plus } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import {
  Alert,
  Badge,
  Checkbox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
  NativeSelect,
  Popover,
  PopoverContent,
  PopoverTrigger,
} from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import { useGetAssetsQuery, useGetLiveVenuesQuery, useGetTickersQuery, useGetVenuesQuery } from '@/api/endpoints';
import type { AssetRecord, DataSourceDescription, TickerRecord } from '@/api/records';
import { cn } from '@/lib/cn';
import { formatCount, formatCountOf, formatCounted } from '@/lib/format';
import { dayRangeMessage, dayRangeProblem, dayRangeToApi, daysInRange, lastPublishedDay, lastPublishedMonth, todayCalendarDay } from '@/lib/dayRange';
import { FilterDatePicker } from '@/components/toolbarPopovers';
import { DEFAULT_INTERVAL, DEFAULT_LIVE_VENUE, earliestServedDay, estimatedCandles, fetchableIntervals, fetchProblem, liveVenueLabel, liveVenueMarket, servedIntervals, servedStep, venueName } from '@/market/dataRules';

const ASSET_RANKS: [string, string][] = [
  ['fiat', 'USD'], ['fiat', 'EUR'], ['fiat', 'GBP'], ['fiat', 'JPY'], ['fiat', 'CHF'], ['fiat', 'CAD'], ['fiat', 'AUD'], ['fiat', 'CNY'],
  ['crypto', 'USDT'], ['crypto', 'USDC'], ['crypto', 'DAI'], ['crypto', 'BTC'], ['crypto', 'ETH'], ['crypto', 'BNB'],
];
function assetRank(a: AssetRecord): number {
  const at = ASSET_RANKS.findIndex(([type, symbol]) => type === a.type && symbol === a.symbol.toUpperCase());
  return at < 0 ? ASSET_RANKS.length : at;
}
export function rankAssets(assets: readonly AssetRecord[]): AssetRecord[] {
  return assets.map((a, i) => [a, i] as const).sort(([a, i], [b, j]) => assetRank(a) - assetRank(b) || i - j).map(([a]) => a);
}

export function AssetTypeBadge({ type }: { type?: string | null }) {
  if (!type) return null;
  return <Badge>{type.toUpperCase()}</Badge>;
}

const LIST_LIMIT = 100;

export function AssetPicker({
  value,
  onChange,
  disabled = false,
  'aria-label': ariaLabel,
}: {
  value: string | null;
  onChange: (id: string) => void;
  disabled?: boolean;
  'aria-label'?: string;
}) {
  const assets = useGetAssetsQuery(undefined);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const deferred = useDeferredValue(search);
  const list = useMemo(() => rankAssets(assets.data ?? []), [assets.data]);
  const matches = useMemo(() => {
    const q = deferred.trim().toLowerCase();
    return q === '' ? list : list.filter((a) => `${a.symbol} ${a.name}`.toLowerCase().includes(q));
  }, [list, deferred]);
  const chosen = list.find((a) => a.id === value);
  const label = assets.isError ? 'Assets unavailable' : chosen ? `${chosen.symbol} — ${chosen.name}` : 'Select an asset';
  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) setSearch('');
      }}
    >
      <PopoverTrigger asChild>
        <Button variant="outline" className="w-64 justify-between font-normal" disabled={disabled || assets.isLoading || assets.isError} aria-label={ariaLabel}>
          <span className="truncate">{label}</span>
          {assets.isLoading && <Loader2 className="animate-spin" aria-hidden />}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-80 flex-col gap-2 p-2">
        <span className="relative">
          <Input placeholder="Search assets..." value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search assets" />
          {search !== deferred && <Loader2 className="absolute right-2 top-2.5 size-4 animate-spin" aria-hidden />}
        </span>
        <ul role="listbox" aria-label="Assets" className="max-h-64 overflow-y-auto">
          {matches.length === 0 && <li className="p-2 text-sm text-muted-foreground">No asset found.</li>}
          {matches.slice(0, LIST_LIMIT).map((a) => (
            <li
              key={a.id}
              role="option"
              aria-selected={a.id === value}
              tabIndex={0}
              className={cn('flex cursor-pointer items-center gap-2 rounded-sm px-2 py-1.5 text-sm hover:bg-accent', a.id === value && 'bg-accent')}
              onClick={() => {
                onChange(a.id);
                setOpen(false);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  onChange(a.id);
                  setOpen(false);
                }
              }}
            >
              <span className="font-semibold">{a.symbol}</span>
              <span className="truncate text-muted-foreground">{a.name}</span>
              <span className="ml-auto">
                <AssetTypeBadge type={a.type} />
              </span>
            </li>
          ))}
        </ul>
        <p className="text-xs text-muted-foreground">
          {matches.length > LIST_LIMIT
            ? `Showing ${formatCountOf(LIST_LIMIT, matches.length)} assets — keep typing to narrow.`
            : formatCounted(matches.length, 'asset')}
        </p>
      </PopoverContent>
    </Popover>
  );
}

export function TickerPicker({
  primaryQuoteAsset,
  market,
  narrowHint,
  unavailable,
  selected,
  onToggle,
  disabled = false,
}: {
  primaryQuoteAsset: string | null;
  market: string | null;
  narrowHint?: string | null;
  unavailable?: (t: TickerRecord) => string | null;
  selected: TickerRecord[];
  onToggle: (t: TickerRecord) => void;
  disabled?: boolean;
}) {
  const assets = useGetAssetsQuery(undefined);
  const venues = useGetVenuesQuery();
  const [quoteOnly, setQuoteOnly] = useState(true);
  const [text, setText] = useState('');
  const deferred = useDeferredValue(text);
  const assetList = assets.data ?? [];
  const symbolOf = (id: string) => assetList.find((a) => a.id === id)?.symbol ?? '—';
  const quote = primaryQuoteAsset ? assetList.find((a) => a.id === primaryQuoteAsset) : undefined;
  const q = deferred.trim();
  const query =
    q === '' && !market
      ? null
      : {
          ...(q !== '' ? { q } : {}),
          ...(market ? { market } : {}),
          ...(primaryQuoteAsset && quoteOnly ? { quote: primaryQuoteAsset } : {}),
        };
  const answer = useGetTickersQuery(query ?? undefined, { skip: query === null });
  const pairs = answer.data ?? [];
  const lagging = text !== deferred || answer.isFetching;
  const isSelected = (t: TickerRecord) => selected.some((s) => s.id === t.id);
  const venueList = venues.data;

  return (
    <div className="flex flex-col gap-2">
      {primaryQuoteAsset && (
        <span className="flex items-center gap-2 text-sm">
          <Checkbox id="ticker-quote-only" checked={quoteOnly} disabled={disabled} onCheckedChange={(c) => setQuoteOnly(c === true)} />
          <Label htmlFor="ticker-quote-only">Only pairs quoted in {quote?.symbol ?? "this simulation's asset"}</Label>
        </span>
      )}
      <span className="relative">
        <Input placeholder="Search by symbol or name..." aria-label="Search pairs" value={text} disabled={disabled} onChange={(e) => setText(e.target.value)} />
        {lagging && <Loader2 className="absolute right-2 top-2.5 size-4 animate-spin" aria-hidden />}
      </span>
      <div className="max-h-64 min-h-24 overflow-y-auto rounded-md border">
        {query === null ? (
          <p className="p-3 text-sm text-muted-foreground">Type a symbol or a name to search the catalog.</p>
        ) : answer.isLoading ? (
          <p className="flex items-center gap-2 p-3 text-sm">
            <Loader2 className="size-4 animate-spin" aria-hidden /> Searching pairs...
          </p>
        ) : answer.isError ? (
          <p className="p-3 text-sm text-destructive">Pairs could not be loaded.</p>
        ) : pairs.length === 0 ? (
          <p className="p-3 text-sm text-muted-foreground">
            No pair found.
            {primaryQuoteAsset && quoteOnly && ' Clear the quote filter to search every pair.'}
            {narrowHint && ` ${narrowHint}`}
          </p>
        ) : (
          <ul role="listbox" aria-label="Pairs" aria-multiselectable>
            {pairs.slice(0, LIST_LIMIT).map((t) => {
              const reason = unavailable?.(t) ?? null;
              const chosen = isSelected(t);
              const off = disabled || (reason !== null && !chosen);
              const twin = pairs.some((o) => o !== t && o.market === t.market && o.symbol === t.symbol);
              const base = assetList.find((a) => a.id === t.base);
              const row = (
                <li
                  key={t.id}
                  role="option"
                  aria-selected={chosen}
                  aria-disabled={off}
                  tabIndex={off ? -1 : 0}
                  className={cn(
                    'flex cursor-pointer items-center gap-2 px-2 py-1.5 text-sm hover:bg-accent',
                    chosen && 'bg-accent',
                    off && 'cursor-not-allowed opacity-50',
                  )}
                  onClick={() => !off && onToggle(t)}
                  onKeyDown={(e) => {
                    if ((e.key === 'Enter' || e.key === ' ') && !off) {
                      e.preventDefault();
                      onToggle(t);
                    }
                  }}
                >
                  <span className="flex min-w-0 flex-col">
                    <span className="font-semibold">{t.symbol}</span>
                    <span className="text-xs text-muted-foreground">
                      {symbolOf(t.base)} / {symbolOf(t.quote)}
                    </span>
                    {reason && <span className="text-xs italic">{reason}</span>}
                  </span>
                  <span className="ml-auto flex items-center gap-1">
                    {twin && <Badge>{t.provider}</Badge>}
                    <AssetTypeBadge type={base?.type} />
                    <Tooltip content={venueName(t.market, venueList) ?? t.market}>
                      <Badge>{t.market.toUpperCase()}</Badge>
                    </Tooltip>
                  </span>
                </li>
              );
              return reason && off ? (
                <Tooltip key={t.id} content={reason}>
                  {row}
                </Tooltip>
              ) : (
                row
              );
            })}
          </ul>
        )}
      </div>
      <p className="flex justify-between text-xs text-muted-foreground">
        <span>
          {query === null || answer.isLoading || answer.isError
            ? ''
            : pairs.length >= 200
              ? 'Showing the first 200 matches — keep typing to narrow.'
              : pairs.length > LIST_LIMIT
                ? `Showing ${formatCountOf(LIST_LIMIT, pairs.length)} pairs — keep typing to narrow.`
                : formatCounted(pairs.length, 'pair')}
        </span>
        {selected.length > 0 && <span>{formatCount(selected.length)} selected</span>}
      </p>
    </div>
  );
}

// A timing as the dialog works with it: calendar days, the end day included.
export type Timing = { type: 'historical'; start: string; end: string; interval: string } | { type: 'live'; interval: string };

function sameTiming(a: Timing | null | undefined, b: Timing): boolean {
  if (!a || a.type !== b.type || a.interval !== b.interval) return false;
  return a.type === 'live' || (b.type === 'historical' && a.start === b.start && a.end === b.end);
}

export function AddDataSourceDialog({
  sourceType,
  defaults,
  existingSources,
  primaryQuoteAsset,
  onRetime,
  onAdd,
  disabled = false,
}: {
  sourceType: 'historical' | 'live';
  defaults: Timing | null;
  existingSources: number;
  primaryQuoteAsset: string | null;
  onRetime: (timing: Timing) => Promise<boolean>;
  onAdd: (sources: DataSourceDescription[]) => Promise<string[]>;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [adding, setAdding] = useState(false);
  const [retiming, setRetiming] = useState(false);
  const [selected, setSelected] = useState<TickerRecord[]>([]);
  const [start, setStart] = useState<string | null>(null);
  const [end, setEnd] = useState<string | null>(null);
  const [interval, setInterval] = useState<string>(DEFAULT_INTERVAL);
  const [venue, setVenue] = useState(DEFAULT_LIVE_VENUE);
  const [today, setToday] = useState(() => todayCalendarDay(new Date()));
  const busy = adding || retiming;
  const live = sourceType === 'live';

  useEffect(() => {
    if (!open) return;
    const day = todayCalendarDay(new Date());
    setToday(day);
    const starting: Timing =
      defaults && defaults.type === sourceType
        ? defaults
        : live
          ? { type: 'live', interval: DEFAULT_INTERVAL }
          : { type: 'historical', ...lastPublishedMonth(day), interval: DEFAULT_INTERVAL };
    setSelected([]);
    setVenue(DEFAULT_LIVE_VENUE);
    setInterval(starting.interval);
    if (starting.type === 'historical') {
      setStart(starting.start);
      setEnd(starting.end);
    }
    // Only an opening resets the dialog.
  }, [open]);

  const venues = useGetLiveVenuesQuery(undefined, { skip: !open || !live });
  const venueList = venues.data;
  const market = liveVenueMarket(venue, venueList);
  const venueLabel = liveVenueLabel(venue, venueList);
  const latestEnd = lastPublishedDay(today);
  const problem = live ? null : dayRangeProblem(start, end, today);
  const offered = live ? servedIntervals(selected) : fetchableIntervals(selected);
  const effective = servedStep(interval, offered);
  const firstServed = live ? null : earliestServedDay(selected);
  const early = !live && start !== null && firstServed !== null && start < firstServed;
  const timing: Timing | null =
    effective === null
      ? null
      : live
        ? { type: 'live', interval: effective }
        : problem !== null || start === null || end === null || early
          ? null
          : { type: 'historical', start, end, interval: effective };
  const canAdd = timing !== null && selected.length > 0 && !busy && (!live || market !== null);

  const add = async () => {
    if (!canAdd || timing === null) return;
    if (existingSources > 0 && !sameTiming(defaults, timing)) {
      setRetiming(true);
      const ok = await onRetime(timing).finally(() => setRetiming(false));
      if (!ok) return;
    }
    setAdding(true);
    try {
      const descriptions: DataSourceDescription[] = selected.map((t) =>
        timing.type === 'live'
          ? { type: 'live', ticker: t.id, interval: timing.interval, venue }
          : { type: 'historical', ...dayRangeToApi(timing.start, timing.end), interval: timing.interval, ticker: t.id },
      );
      const refused = await onAdd(descriptions);
      if (refused.length === 0) setOpen(false);
      else setSelected((s) => s.filter((t) => refused.includes(t.id)));
    } finally {
      setAdding(false);
    }
  };

  const toggle = (t: TickerRecord) => setSelected((s) => (s.some((x) => x.id === t.id) ? s.filter((x) => x.id !== t.id) : [...s, t]));
  const count = existingSources === 1 ? 'data source' : `${existingSources} data sources`;

  let status: React.ReactNode;
  if (live) {
    status = effective === null ? 'The pairs picked share no interval.' : `Candles arrive from ${venueLabel} as each ${effective} closes. A live source has no date range.`;
  } else if (early) {
    status = <Alert>The provider serves these pairs from {firstServed}.</Alert>;
  } else if (effective === null) {
    status = 'The pairs picked share no interval.';
  } else if (problem === null && start && end) {
    const days = daysInRange(start, end);
    status = `${formatCounted(days, 'day')} selected.`;
  } else if (problem !== null) {
    status = problem === 'incomplete' ? dayRangeMessage(problem, today) : <Alert tone="destructive">{dayRangeMessage(problem, today)}</Alert>;
  }

  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogTrigger asChild>
        <Button variant="ghost" size="icon" aria-label="Add data source" disabled={disabled}>
          <Plus aria-hidden />
        </Button>
      </DialogTrigger>
      <DialogContent className="max-w-2xl">
        <DialogHeader>
          <DialogTitle>{live ? 'Add live data source' : 'Add data source'}</DialogTitle>
          <DialogDescription>
            {live
              ? 'Every pair is streamed from the provider below, at the interval below, from the moment the simulation runs.'
              : 'Every pair is added over the range and interval below.'}
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-wrap items-end gap-3">
          {live ? (
            <label className="flex flex-col gap-1 text-sm">
              Provider
              <NativeSelect value={venue} disabled={busy || !venueList} onChange={(e) => setVenue(e.target.value)}>
                {(venueList ?? []).map((v) => (
                  <option key={v.id} value={v.id}>
                    {v.name}
                  </option>
                ))}
              </NativeSelect>
            </label>
          ) : (
            <>
              <span className="flex flex-col gap-1 text-sm">
                Start date
                <FilterDatePicker value={start} onChange={setStart} min={firstServed} max={latestEnd} disabled={busy} aria-label="Start date" placeholder="Start date" />
              </span>
              <span className="flex flex-col gap-1 text-sm">
                End date
                <FilterDatePicker value={end} onChange={setEnd} min={firstServed} max={latestEnd} disabled={busy} aria-label="End date" placeholder="End date" />
              </span>
            </>
          )}
          <label className="flex flex-col gap-1 text-sm">
            Interval
            <NativeSelect aria-label="Interval" value={effective ?? interval} disabled={busy || offered.length === 0} onChange={(e) => setInterval(e.target.value)}>
              {offered.length === 0 && <option value={interval}>No such interval.</option>}
              {offered.map((i) => (
                <option key={i} value={i}>
                  {i}
                </option>
              ))}
            </NativeSelect>
          </label>
        </div>
        <div className="text-sm" data-testid="data-source-status">
          {status}
          {timing?.type === 'historical' && (
            <p className="text-muted-foreground">
              ≈ {formatCount(estimatedCandles(timing.start, timing.end, timing.interval))} candles per pair at {timing.interval}.
            </p>
          )}
        </div>
        {live && market === null ? (
          <p className="flex items-center gap-2 text-sm">
            {venues.isLoading ? (
              <>
                <Loader2 className="size-4 animate-spin" aria-hidden /> Loading the live providers...
              </>
            ) : venues.isError ? (
              "The engine's live providers could not be loaded."
            ) : (
              `The engine does not stream from ${venueLabel}.`
            )}
          </p>
        ) : (
          <TickerPicker
            primaryQuoteAsset={primaryQuoteAsset}
            market={live ? market : null}
            narrowHint={live ? `Only pairs listed on ${venueLabel} can be streamed from it.` : null}
            unavailable={live ? undefined : fetchProblem}
            selected={selected}
            onToggle={toggle}
            disabled={busy}
          />
        )}
        {existingSources > 0 && (
          <Alert tone="destructive">
            {live
              ? `Changing the interval also re-steps the ${count} already added — every source of a simulation shares one interval.`
              : `Changing the dates or interval also re-times the ${count} already added — every source of a simulation shares one range.`}
          </Alert>
        )}
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button disabled={!canAdd} onClick={() => void add()}>
            {busy && <Loader2 className="animate-spin" aria-hidden />}
            {selected.length > 1 ? `Add ${selected.length} sources` : 'Add'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
