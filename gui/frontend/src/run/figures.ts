// The summary tiles of a run: return, net worth and drawdown (or the best and worst instance
// of a multi-account run), win rate, orders, and with the extended set PnL, fees and margin.
import { formatPrice } from '@/lib/format';
import { rankRun, summariseActivity, summariseFees, summariseMargin, summariseRun, summariseTrades, type RunResults } from './summary';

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

// Amounts of 1 or more with at most two fraction digits, smaller ones in the price format.
export function formatAmount(value: number): string {
  if (!Number.isFinite(value)) return '—';
  if (Math.abs(value) >= 1) return value.toLocaleString(undefined, { maximumFractionDigits: 2 });
  return formatPrice(value);
}

function signedPercent(value: number | null | undefined): string | null {
  if (value === null || value === undefined || !Number.isFinite(value)) return null;
  const text = value.toLocaleString(undefined, { maximumFractionDigits: 2 });
  return `${value > 0 ? '+' : ''}${text}%`;
}

function toneOf(value: number | null | undefined): Tone {
  if (value === null || value === undefined || !Number.isFinite(value) || value === 0) return null;
  return value > 0 ? 'positive' : 'negative';
}

function drawdown(value: number | null | undefined): string | null {
  if (value === null || value === undefined || !Number.isFinite(value)) return null;
  return `${value.toLocaleString(undefined, { maximumFractionDigits: 2 })}%`;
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
    value: rate === null ? null : `${(rate * 100).toLocaleString(undefined, { maximumFractionDigits: 1 })}%`,
    tone: rate === null ? null : rate >= 0.5 ? 'positive' : 'negative',
    detail: trades && trades.scored > 0 ? `${trades.wins} of ${trades.scored} trips` : undefined,
  });
  const activity = summariseActivity(results);
  tiles.push({ label: 'Orders filled', value: activity ? `${activity.filled} of ${activity.submitted}` : null, tone: null });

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
      value: level === null ? null : level.toFixed(2),
      tone,
      detail: margin.peakLeverage > 1 ? `peak leverage ${formatAmount(margin.peakLeverage)}` : 'never borrowed',
    });
    if (extended) {
      const n = margin.liquidations;
      tiles.push({
        label: 'Margin calls',
        value: String(margin.marginCalls),
        tone: margin.marginCalls > 0 ? 'warning' : null,
        detail: n > 0 ? `${n} ${n === 1 ? 'liquidation' : 'liquidations'}` : undefined,
      });
    }
  }
  return tiles;
}
