// The summary tiles of a run: return, net worth and drawdown (or the best and worst instance
// of a multi-account run), win rate, orders, and with the extended set PnL, fees and margin.
import { formatAmount, formatCount, formatCounted, formatCountOf, formatLevel, formatMagnitudePercent, formatPercent, formatPercentOrPlaceholder, formatPrice, PLACEHOLDER } from '@/lib/format';
import { balanceTotal, rankRun, summariseActivity, summariseFees, summariseMargin, summariseRun, summariseTrades, type RankedRow } from './summary';
import type { RunResults } from '@/api/records';

export type Tone = 'positive' | 'negative' | 'warning' | null;

export interface Tile {
  label: string;
  value: string | null; // null shows "—"
  tone: Tone;
  detail?: string;
}

export interface FigureInput {
  results: RunResults | null | undefined;
  instanceIds: readonly string[];
  multiAccount: boolean;
  extended: boolean;
  quote: string;
  titleOf: (instanceId: string) => string;
  symbolOf: (assetId: string) => string;
  marginCallLevel?: number | null;
  liquidationLevel?: number | null;
}

function signedPercent(value: number | null | undefined): string | null {
  return value === null || value === undefined || !Number.isFinite(value) ? null : formatPercent(value);
}

function toneOf(value: number | null | undefined): Tone {
  if (value === null || value === undefined || !Number.isFinite(value) || value === 0) return null;
  return value > 0 ? 'positive' : 'negative';
}

function drawdown(value: number | null | undefined): string | null {
  return value === null || value === undefined || !Number.isFinite(value) ? null : formatMagnitudePercent(value);
}

// Null when the run predates recorded results.
export function runFigureTiles(input: FigureInput): Tile[] | null {
  const { results, instanceIds, multiAccount, extended, quote, titleOf } = input;
  if (!results) return null;
  const tiles: Tile[] = [];
  if (multiAccount) {
    const ranking = rankRun(results, instanceIds);
    const best = ranking.best?.result?.return_percent;
    const worst = ranking.worst?.result?.return_percent;
    tiles.push(
      { label: 'Best return', value: signedPercent(best), tone: toneOf(best), detail: ranking.best ? titleOf(ranking.best.id) : undefined },
      { label: 'Worst return', value: signedPercent(worst), tone: toneOf(worst), detail: ranking.worst ? titleOf(ranking.worst.id) : undefined },
      {
        label: 'Worst drawdown',
        value: drawdown(ranking.worstDrawdown?.result?.max_drawdown_percent ?? null),
        tone: null,
        detail: ranking.worstDrawdown ? titleOf(ranking.worstDrawdown.id) : undefined,
      },
    );
  } else {
    const run = summariseRun(results);
    tiles.push(
      { label: 'Return', value: signedPercent(run?.returnPercent), tone: toneOf(run?.returnPercent) },
      {
        label: `Net worth, ${quote}`,
        value: run ? `${formatAmount(run.starting)} → ${formatAmount(run.ending)}` : null,
        tone: null,
      },
      { label: instanceIds.length > 1 ? 'Worst drawdown' : 'Max drawdown', value: drawdown(run?.maxDrawdownPercent), tone: null },
    );
    if (extended && instanceIds.length === 1) {
      const peak = results.algorithms[instanceIds[0]]?.net_worth?.peak;
      tiles.push({ label: `Peak, ${quote}`, value: peak === undefined ? null : formatAmount(peak), tone: null });
    }
  }

  const trades = summariseTrades(results);
  const rate = trades?.winRate ?? null;
  tiles.push({
    label: 'Win rate',
    value: rate === null ? null : formatMagnitudePercent(rate * 100, 1),
    tone: rate === null ? null : rate >= 0.5 ? 'positive' : 'negative',
    detail: trades && trades.scored > 0 ? `${formatCountOf(trades.wins, trades.scored)} trips` : undefined,
  });
  const activity = summariseActivity(results);
  tiles.push({ label: 'Orders filled', value: activity ? formatCountOf(activity.filled, activity.submitted) : null, tone: null });

  if (extended) {
    if (trades && trades.roundTrips > 0) {
      const pnl = trades.realizedPnl;
      tiles.push({ label: `Realized PnL, ${quote}`, value: `${pnl > 0 ? '+' : ''}${formatAmount(pnl)}`, tone: toneOf(pnl) });
    }
    const fees = summariseFees(results) ?? [];
    tiles.push({
      label: 'Fees paid',
      value: fees.length === 0 ? 'None' : fees.map((f) => `${formatPrice(f.amount)} ${input.symbolOf(f.asset)}`).join(' + '),
      tone: null,
    });
  }

  const margin = summariseMargin(results);
  if (margin) {
    const level = margin.lowestMarginLevel;
    let tone: Tone = null;
    if (level !== null && input.liquidationLevel != null && level <= input.liquidationLevel) tone = 'negative';
    else if (level !== null && input.marginCallLevel != null && level <= input.marginCallLevel) tone = 'warning';
    tiles.push({
      label: 'Lowest margin level',
      value: level === null ? null : formatLevel(level),
      tone,
      detail: margin.peakLeverage > 1 ? `peak leverage ${formatAmount(margin.peakLeverage)}` : 'never borrowed',
    });
    if (extended) {
      const n = margin.liquidations;
      tiles.push({
        label: 'Margin calls',
        value: formatCount(margin.marginCalls),
        tone: margin.marginCalls > 0 ? 'warning' : null,
        detail: n > 0 ? formatCounted(n, 'liquidation') : undefined,
      });
    }
  }
  return tiles;
}

// The figure columns of one row of the comparison table as they read.
export interface ComparisonRowTexts {
  rank: string;
  returnPercent: string;
  end: string;
  maxDrawdown: string;
  winRate: string;
  ordersFilled: string;
}

export function comparisonRowTexts(row: RankedRow): ComparisonRowTexts {
  const r = row.result;
  const rate = row.trades?.win_rate;
  return {
    rank: row.rank === null ? PLACEHOLDER : formatCount(row.rank),
    returnPercent: formatPercentOrPlaceholder(r?.return_percent, true),
    end: r ? formatAmount(balanceTotal(r.ending)) : PLACEHOLDER,
    maxDrawdown: formatPercentOrPlaceholder(r?.max_drawdown_percent, false),
    winRate: typeof rate === 'number' ? formatPercentOrPlaceholder(rate * 100, false, 1, 1) : PLACEHOLDER,
    ordersFilled: row.activity ? formatCountOf(row.activity.orders_filled ?? 0, row.activity.orders_submitted ?? 0) : PLACEHOLDER,
  };
}
