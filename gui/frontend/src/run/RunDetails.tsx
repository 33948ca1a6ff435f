// The run record: everything the engine recorded about one run, read from its summary alone:
// its overview, the setup it ran with, and per instance its results, activity, trades and margin.
import { useState, type ReactNode } from 'react';
import { Info } from 'lucide-react';
import { useGetAlgorithmsQuery, useGetAssetsQuery, useGetLiveVenuesQuery, useGetTickersQuery } from '@/api/endpoints';
import type { LiveVenue, MarginConfig, RunSummary } from '@/api/records';
import { Badge } from '@/components/ui/overlay';
import { cn } from '@/lib/cn';
import {
  algorithmNameMap,
  algorithmTitle,
  formatCount,
  formatCountOf,
  formatDateTime,
  formatDurationWords,
  formatIsoDay,
  formatLevel,
  formatMagnitudePercent,
  formatNumber,
  formatPercent,
  formatQuantity,
} from '@/lib/format';
import { comparedNoun, isMultiSimulation, simulationTypeLabel } from '@/overviews/rules';
import { liveVenueLabel } from '@/market/dataRules';
import { childrenOf, describeMargin, formatLeverage, groupLabel, isGroup } from '@/setup/draft';
import { AssetTypeBadge } from '@/setup/pickers';
import { runDuration } from './RunPerformancePanel';
import type { AlgorithmResult } from '@/api/records';
import { balanceTotal } from './summary';
import { CopyableId, EditableRunLabel, EditableRunTags, RunOutcome } from './widgets';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function Missing() {
  return <span className="italic text-muted-foreground">—</span>;
}
function amount(v: unknown, signed = false): ReactNode {
  if (!finite(v)) return <Missing />;
  return `${signed && v > 0 ? '+' : ''}${formatQuantity(v)}`;
}
function toned(v: unknown, text: ReactNode): ReactNode {
  const tone = finite(v) ? (v > 0 ? 'text-[var(--success)]' : v < 0 ? 'text-destructive' : 'text-muted-foreground') : '';
  return <span className={tone}>{text}</span>;
}

function Box({ title, icon, count, children, note }: { title: string; icon?: ReactNode; count?: number; note?: ReactNode; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2 rounded-md border p-3">
      <h3 className="flex items-center gap-1.5 text-xs font-semibold uppercase tracking-wide text-muted-foreground [&_svg]:size-3.5">
        {icon}
        {title}
        {count !== undefined && <Badge>{formatCount(count)}</Badge>}
        {note && <span className="ml-auto normal-case">{note}</span>}
      </h3>
      {children}
    </section>
  );
}

function Pairs({ rows }: { rows: [string, ReactNode][] }) {
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
      {rows.map(([k, v]) => (
        <div key={k} className="contents">
          <dt className="text-muted-foreground">{k}</dt>
          <dd className="min-w-0">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

function Tabs({ tabs, note }: { tabs: { id: string; label: string; body: ReactNode; note?: ReactNode }[]; note?: ReactNode }) {
  const [open, setOpen] = useState(tabs[0]?.id);
  const current = tabs.find((t) => t.id === open) ?? tabs[0];
  return (
    <section className="flex flex-col gap-2 rounded-md border p-3">
      <div role="tablist" className="flex flex-wrap items-center gap-1">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={t.id === current?.id}
            className={cn('rounded px-2 py-0.5 text-xs', t.id === current?.id ? 'bg-secondary font-medium' : 'text-muted-foreground')}
            onClick={() => setOpen(t.id)}
          >
            {t.label}
          </button>
        ))}
        <span className="ml-auto text-xs text-muted-foreground">{current?.note ?? note}</span>
      </div>
      <div role="tabpanel">{current?.body}</div>
    </section>
  );
}

function parameterLines(parameters: unknown): ReactNode {
  const entries = parameters && typeof parameters === 'object' && !Array.isArray(parameters) ? Object.entries(parameters) : [];
  if (entries.length === 0) return 'Defaults';
  return (
    <ul className="font-mono text-xs">
      {entries.map(([k, v]) => (
        <li key={k}>
          {k}: {v === null ? 'null' : typeof v === 'object' ? JSON.stringify(v) : String(v)}
        </li>
      ))}
    </ul>
  );
}

export function describeSource(source: Record<string, unknown>, venues: readonly LiveVenue[] | undefined): string {
  const interval = typeof source.interval === 'string' ? source.interval : '?';
  if (source.type === 'live') return `${interval} · live from ${liveVenueLabel(String(source.venue ?? ''), venues)}`;
  const start = formatIsoDay(typeof source.start === 'string' ? source.start : null) ?? '?';
  const end = formatIsoDay(typeof source.end === 'string' ? source.end : null) ?? '?';
  return `${interval} · ${start} to ${end}`;
}

interface Entry {
  id: string;
  title: string;
  definition: string | null;
  result: AlgorithmResult | null;
}

export function RunDetails({ run, runnerId }: { run: RunSummary; runnerId: string }) {
  const runner = run.runner;
  const definitions = useGetAlgorithmsQuery().data;
  const tickers = useGetTickersQuery(undefined).data;
  const assets = useGetAssetsQuery(undefined).data;
  const venues = useGetLiveVenuesQuery().data;
  const names = algorithmNameMap(definitions);
  const tickerSymbol = (id: string) => tickers?.find((t) => t.id === id)?.symbol ?? id.slice(0, 8);
  const asset = (id: string) => assets?.find((a) => a.id === id);
  const assetSymbol = (id: string) => asset(id)?.symbol ?? id.slice(0, 8);
  const noun = runner ? comparedNoun(runner) : 'algorithm';
  const Noun = noun === 'instrument' ? 'Instrument' : 'Algorithm';
  const config = (runner?.config ?? {}) as {
    primary_quote_asset?: string;
    maker_fee?: number;
    taker_fee?: number;
    margin?: MarginConfig | null;
    initial_holdings?: Record<string, number>;
  };
  const quote = config.primary_quote_asset ? assetSymbol(config.primary_quote_asset) : null;
  const data = runner?.data ?? {};
  const results = run.results ?? null;

  const entries: Entry[] = [];
  for (const [id, instance] of Object.entries(runner?.algorithms ?? {})) {
    const group = isGroup(instance);
    const title = group && !instance.label ? groupLabel(childrenOf(instance)) : algorithmTitle(instance, names.get(instance.id));
    entries.push({ id, title, definition: group ? null : (names.get(instance.id) ?? null), result: results?.algorithms?.[id] ?? null });
  }
  for (const [id, result] of Object.entries(results?.algorithms ?? {})) {
    if (!entries.some((e) => e.id === id)) entries.push({ id, title: id.slice(0, 8), definition: null, result });
  }

  const duration = runDuration(run);
  const fee = (v: unknown) => (finite(v) ? formatMagnitudePercent(v * 100, 4) : <Missing />);
  const holdings = Object.entries(config.initial_holdings ?? {});
  const sources = Object.entries(data);
  const symbolsRead = (ids: readonly string[] | undefined) => {
    const read = (ids ?? []).filter((s) => data[s]).map((s) => tickerSymbol(String(data[s].ticker)));
    return read.length === 0 ? 'Nothing' : read.join(', ');
  };

  const perEntry = (render: (e: Entry) => ReactNode) => {
    if (!results) return <p className="text-sm text-muted-foreground">This run predates recorded results.</p>;
    if (entries.length === 0) return <p className="text-sm text-muted-foreground">The run had no {noun}s to report on.</p>;
    const items = entries.map((e) => (
      <li key={e.id} className="flex flex-col gap-1 border-b pb-2 last:border-b-0">
        <span className="text-sm font-medium">{e.title}</span>
        {e.result ? render(e) : <p className="text-sm text-muted-foreground">No result reported.</p>}
      </li>
    ));
    const single = runner ? !isMultiSimulation(runner) : true;
    return <ul className={cn('flex flex-col gap-2', !single && 'h-[13rem] overflow-auto')}>{items}</ul>;
  };

  const feesText = (fees: Record<string, number | null> | undefined) => {
    const list = Object.entries(fees ?? {}).filter(([, v]) => finite(v) && v !== 0);
    return list.length === 0 ? 'None' : list.map(([a, v]) => `${amount(v)} ${assetSymbol(a)}`).join(' · ');
  };

  return (
    <div className="grid gap-3 md:grid-cols-2 2xl:grid-cols-3" data-testid="run-details">
      <Box title="Overview" icon={<Info aria-hidden />}>
        <Pairs
          rows={[
            ['Outcome', <RunOutcome outcome={run.outcome} />],
            ['Started', formatDateTime(run.started_at ?? null) ?? <Missing />],
            ['Finished', formatDateTime(run.finished_at ?? null) ?? <Missing />],
            ['Took', run.finished_at && duration !== null ? formatDurationWords(duration) : <Missing />],
            ['Steps', run.steps_total === null || run.steps_total === undefined ? `${formatCount(run.steps_completed ?? 0)} (indefinite)` : formatCountOf(run.steps_completed ?? 0, run.steps_total)],
            ['Label', <EditableRunLabel runnerId={runnerId} run={run} />],
            ['Tags', <EditableRunTags runnerId={runnerId} run={run} />],
            ['Run id', <CopyableId value={run.id} label="run id" />],
          ]}
        />
      </Box>
      <Tabs
        tabs={[
          {
            id: 'config',
            label: 'Configuration',
            body: (
              <Pairs
                rows={[
                  ['Simulation', runner?.name ?? <Missing />],
                  ['Type', runner ? simulationTypeLabel(runner) : <Missing />],
                  ['Quote asset', quote ?? <Missing />],
                  ['Maker fee', fee(config.maker_fee)],
                  ['Taker fee', fee(config.taker_fee)],
                  ['Margin', describeMargin(config.margin ?? null)],
                  [
                    'Initial holdings',
                    holdings.length === 0 ? (
                      'None'
                    ) : (
                      <ul>
                        {holdings.map(([a, v]) => (
                          <li key={a}>
                            {amount(v)} {assetSymbol(a)}
                          </li>
                        ))}
                      </ul>
                    ),
                  ],
                ]}
              />
            ),
          },
          {
            id: 'data',
            label: `Data (${sources.length})`,
            body:
              sources.length === 0 ? (
                <p className="text-sm text-muted-foreground">The run had no data sources.</p>
              ) : (
                <ul aria-label="Run data sources" className="flex flex-col gap-1 text-sm">
                  {sources.map(([id, s]) => {
                    const ticker = tickers?.find((t) => t.id === s.ticker);
                    const baseId = ticker?.base;
                    return (
                      <li key={id} className="flex flex-wrap items-center gap-2">
                        <span className="font-medium">{tickerSymbol(String(s.ticker))}</span>
                        <span className="text-muted-foreground">{describeSource(s, venues)}</span>
                        <AssetTypeBadge type={baseId ? asset(baseId)?.type : null} />
                      </li>
                    );
                  })}
                </ul>
              ),
          },
          {
            id: 'instances',
            label: `${Noun}s (${formatCount(Object.keys(runner?.algorithms ?? {}).length)})`,
            body:
              Object.keys(runner?.algorithms ?? {}).length === 0 ? (
                <p className="text-sm text-muted-foreground">The run had no {noun}s.</p>
              ) : (
                <ul aria-label={`Run ${noun}s`} className="flex flex-col gap-2 text-sm">
                  {Object.entries(runner?.algorithms ?? {}).map(([id, instance]) => {
                    const entry = entries.find((e) => e.id === id)!;
                    const children = childrenOf(instance);
                    return (
                      <li key={id} className="flex flex-col gap-0.5">
                        <span>
                          <span className="font-medium">{entry.title}</span>
                          {entry.definition && entry.definition !== entry.title && <span className="text-muted-foreground"> {entry.definition}</span>}
                        </span>
                        <span className="text-muted-foreground">Reads: {symbolsRead(instance.data_sources)}</span>
                        {isGroup(instance) ? (
                          <div>
                            <span className="text-xs text-muted-foreground">Algorithms</span>
                            <ul className="flex flex-col gap-1 pl-2">
                              {children.map((c, i) => (
                                <li key={i}>
                                  <span className="font-medium">{c.label}</span> <span className="text-muted-foreground">{names.get(c.algorithm) ?? c.algorithm.slice(0, 8)}</span>
                                  <div className="text-muted-foreground">
                                    {c.tickers === null || c.tickers.length === 0
                                      ? 'Reads every source'
                                      : `Reads ${(() => {
                                          const kept = Object.values(data).filter((s) => c.tickers!.includes(String(s.ticker)));
                                          return kept.length === 0 ? 'nothing' : kept.map((s) => tickerSymbol(String(s.ticker))).join(', ');
                                        })()}`}
                                  </div>
                                  {parameterLines(c.parameters)}
                                </li>
                              ))}
                            </ul>
                          </div>
                        ) : (
                          <div>
                            <span className="text-xs text-muted-foreground">Parameters</span>
                            {parameterLines(instance.parameters)}
                          </div>
                        )}
                      </li>
                    );
                  })}
                </ul>
              ),
          },
        ]}
      />
      <Tabs
        note={quote}
        tabs={[
          {
            id: 'results',
            label: results ? `Results (${formatCount(entries.length)})` : 'Results',
            note: quote,
            body: perEntry((e) => {
              const n = e.result!.net_worth;
              if (!n) return <p className="text-sm text-muted-foreground">Never valued — the run did not reach it.</p>;
              const frozen = n.ending?.frozen_collateral;
              const rows: [string, ReactNode][] = [
                ['Net worth', `${amount(balanceTotal(n.starting))} → ${amount(balanceTotal(n.ending))}`],
                ['Return', toned(n.return_absolute, n.return_percent !== null && finite(n.return_percent) ? formatPercent(n.return_percent) : amount(n.return_absolute, true))],
                ['Peak', amount(n.peak)],
                ['Max drawdown', finite(n.max_drawdown_percent) ? formatMagnitudePercent(n.max_drawdown_percent) : <Missing />],
              ];
              if (finite(frozen) && frozen !== 0) rows.push(['Frozen at end', amount(frozen)]);
              return <Pairs rows={rows} />;
            }),
          },
          {
            id: 'activity',
            label: results ? `Activity (${formatCount(entries.length)})` : 'Activity',
            body: perEntry((e) => {
              const a = e.result!.activity ?? {};
              const whole = (v: unknown) => (finite(v) ? formatCount(v) : <Missing />);
              return (
                <Pairs
                  rows={[
                    ['Decisions', whole(a.decisions)],
                    ['Submitted', whole(a.orders_submitted)],
                    ['Filled', whole(a.orders_filled)],
                    ['Cancelled', whole(a.orders_canceled)],
                    ['Rejected', whole(a.orders_rejected)],
                    ['Expired', whole(a.orders_expired)],
                    ['Fills', whole(a.fills)],
                    ['Fees', feesText(e.result!.fees_paid)],
                  ]}
                />
              );
            }),
          },
          {
            id: 'trades',
            label: results ? `Trades (${formatCount(entries.length)})` : 'Trades',
            note: quote,
            body: perEntry((e) => {
              const t = e.result!.trades;
              if (!t) return <p className="text-sm text-muted-foreground">Recorded before trades were scored.</p>;
              if (t.round_trips === 0) return <p className="text-sm text-muted-foreground">No round trip closed.</p>;
              return (
                <Pairs
                  rows={[
                    ['Round trips', `${formatCount(t.round_trips)}${t.scored !== t.round_trips ? ` · ${formatCount(t.scored)} scored` : ''}`],
                    ['Win rate', t.win_rate === null ? '—' : `${formatMagnitudePercent(t.win_rate * 100)} · ${formatCountOf(t.wins, t.scored)}`],
                    ['Realized', toned(t.realized_pnl, amount(t.realized_pnl, true))],
                    ['Best / worst', <>{amount(t.best, true)} / {amount(t.worst, true)}</>],
                    ['Held on average', finite(t.average_holding_steps) ? `${formatNumber(t.average_holding_steps, 1)} candles` : <Missing />],
                  ]}
                />
              );
            }),
          },
          {
            id: 'margin',
            label: results ? `Margin (${formatCount(entries.length)})` : 'Margin',
            note: quote,
            body: perEntry((e) => {
              const m = e.result!.margin;
              if (!m) return <p className="text-sm text-muted-foreground">Spot account — nothing was borrowed.</p>;
              const rows: [string, ReactNode][] = [
                ['Peak leverage', finite(m.peak_leverage) ? formatLeverage(m.peak_leverage) : <Missing />],
                ['Lowest margin level', m.lowest_margin_level === null ? 'never borrowed' : formatLevel(m.lowest_margin_level)],
                ['Interest paid', feesText(m.interest_paid)],
                ['Margin calls', <span className={m.margin_calls > 0 ? 'text-[var(--warning)]' : undefined}>{formatCount(m.margin_calls)}</span>],
                ['Liquidations', <span className={m.liquidations > 0 ? 'text-destructive' : undefined}>{formatCount(m.liquidations)}</span>],
              ];
              if (m.bankruptcy) rows.push(['Bankrupt', `${amount(m.bankruptcy.shortfall)} written off · ${formatDateTime(m.bankruptcy.at) ?? '—'}`]);
              return <Pairs rows={rows} />;
            }),
          },
        ]}
      />
    </div>
  );
}
