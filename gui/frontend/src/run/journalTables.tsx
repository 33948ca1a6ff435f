// The three tables of the run's journal: its orders, the round trips they closed and its
// account's events, each a scrolling table that draws only the rows in sight.
import { useEffect, useRef, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import type { AccountEvent, Order, RoundTrip } from '@/api/records';
import { Badge } from '@/components/ui/overlay';
import { cn } from '@/lib/cn';
import { formatCount, formatDurationWords, formatPrice, formatQuantity, formatTimestamp } from '@/lib/format';
import { formatLeverage, formatMarginLevel } from '@/setup/draft';
import {
  accountAmount,
  labelOf,
  MARGIN_EVENT_LABELS,
  ORDER_CAUSE_LABELS,
  ORDER_SIDE_LABELS,
  ORDER_STATUS_LABELS,
  ORDER_TYPE_LABELS,
  orderLeverage,
  orderPrice,
  submissionMarginLevel,
  tradeDurationMs,
} from './journal';

const ROW_HEIGHT = 33;
const HEADER_HEIGHT = 33;

export function quantity(v: number | null | undefined): string {
  return formatQuantity(v);
}
function price(v: number | null | undefined): string {
  return typeof v === 'number' && Number.isFinite(v) ? formatPrice(v) : '—';
}
function time(text: string | null | undefined): string {
  const t = typeof text === 'string' ? Date.parse(text) : NaN;
  return Number.isNaN(t) ? '—' : (formatTimestamp(t) ?? '—');
}

export const ORDER_STATUS_TONES: Record<string, string> = {
  filled: 'bg-emerald-500/15 text-emerald-700',
  partially_filled: 'bg-amber-500/15 text-amber-700',
  rejected: 'bg-destructive/15 text-destructive',
  canceled: 'bg-muted text-muted-foreground',
  expired: 'bg-muted text-muted-foreground',
};
const EVENT_TONES: Record<string, string> = {
  margin_call: 'bg-amber-500/15 text-amber-700',
  margin_call_cleared: 'bg-emerald-500/15 text-emerald-700',
  liquidation: 'bg-destructive/15 text-destructive',
  bankruptcy: 'bg-destructive/15 text-destructive',
};

interface Column<T> {
  header: string;
  cell: (row: T) => ReactNode;
  right?: boolean;
}

// A scrolling table 20 rem high with a sticky header that draws only the rows in sight.
function VirtualTable<T>({
  label,
  rows,
  columns,
  rowKey,
  selectedIndex,
  onRowClick,
  dimmed,
}: {
  label: string;
  rows: readonly T[];
  columns: readonly Column<T>[];
  rowKey: (row: T, index: number) => string;
  selectedIndex: number;
  onRowClick: (row: T) => void;
  dimmed: boolean;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    scrollPaddingStart: HEADER_HEIGHT,
    initialRect: { width: 800, height: 320 },
  });
  useEffect(() => {
    if (selectedIndex >= 0) virtualizer.scrollToIndex(selectedIndex, { align: 'auto' });
  }, [selectedIndex, rows, virtualizer]);
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;
  return (
    <div ref={scroller} className={cn('h-[20rem] overflow-auto rounded-md border', dimmed && 'opacity-60')} data-testid="journal-scroller">
      <table className="w-full text-xs tabular-nums" aria-label={label} aria-rowcount={rows.length + 1}>
        <thead className="sticky top-0 z-10 bg-card">
          <tr style={{ height: HEADER_HEIGHT }}>
            {columns.map((c) => (
              <th key={c.header} scope="col" className={cn('px-2 text-left font-medium text-muted-foreground', c.right && 'text-right')}>
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 && <tr aria-hidden style={{ height: before }} />}
          {items.map((item) => {
            const row = rows[item.index];
            const selected = item.index === selectedIndex;
            return (
              <tr
                key={rowKey(row, item.index)}
                aria-rowindex={item.index + 2}
                aria-selected={selected}
                data-selected={selected || undefined}
                style={{ height: ROW_HEIGHT }}
                className={cn('cursor-pointer border-t hover:bg-accent', selected && 'bg-primary/10')}
                onClick={() => onRowClick(row)}
              >
                {columns.map((c) => (
                  <td key={c.header} className={cn('whitespace-nowrap px-2', c.right && 'text-right')}>
                    {c.cell(row)}
                  </td>
                ))}
              </tr>
            );
          })}
          {after > 0 && <tr aria-hidden style={{ height: after }} />}
        </tbody>
      </table>
    </div>
  );
}


// A row's time as a button that moves the charts to the row, told as "{what}, {time}".
function TimeButton({ what, at, onPick }: { what: string; at: string | null | undefined; onPick: () => void }) {
  return (
    <button
      type="button"
      className="underline-offset-2 hover:underline"
      aria-label={`${what}, ${time(at)}`}
      onClick={(e) => {
        e.stopPropagation();
        onPick();
      }}
    >
      {time(at)}
    </button>
  );
}

// The rows of one page of a table, which of them holds the selected order (-1: none), and
// whether the table is being read again.
interface TableProps<T> {
  rows: readonly T[];
  selectedIndex: number;
  dimmed: boolean;
}

export function OrdersTable({ rows, selectedIndex, dimmed, margined, onSelect }: TableProps<Order> & { margined: boolean; onSelect: (order: Order) => void }) {
  const columns: Column<Order>[] = [
    {
      header: 'Time',
      cell: (o) => (
        <TimeButton what="Show this order on the charts" at={o.submitted_at} onPick={() => onSelect(o)} />
      ),
    },
    {
      header: 'Side',
      cell: (o) => (
        <Badge className={o.side === 'buy' ? 'bg-emerald-500/15 text-emerald-700' : 'bg-destructive/15 text-destructive'}>
          {labelOf(ORDER_SIDE_LABELS, o.side)}
        </Badge>
      ),
    },
    { header: 'Type', cell: (o) => labelOf(ORDER_TYPE_LABELS, o.order_type) },
    ...(margined
      ? [
          {
            header: 'Leverage',
            cell: (o: Order) => {
              const x = orderLeverage(o);
              const level = submissionMarginLevel(o);
              const text = x === null ? '—' : formatLeverage(x);
              if (level === null) return text;
              return <span title={`Margin level at submission: ${level === 'nothing owed' ? level : formatMarginLevel(level)}`}>{text}</span>;
            },
          },
        ]
      : []),
    { header: 'Quantity', right: true, cell: (o) => quantity(o.quantity) },
    { header: 'Filled', right: true, cell: (o) => <span className={(o.filled_quantity ?? 0) === 0 ? 'text-muted-foreground' : undefined}>{quantity(o.filled_quantity)}</span> },
    {
      header: 'Price',
      right: true,
      cell: (o) => {
        const p = orderPrice(o);
        return p ? (
          <span>
            {formatPrice(p.price)} <small className="text-muted-foreground">{p.kind}</small>
          </span>
        ) : (
          '—'
        );
      },
    },
    { header: 'Avg fill', right: true, cell: (o) => price(o.average_fill_price) },
    { header: 'Status', cell: (o) => <Badge className={ORDER_STATUS_TONES[o.status ?? ''] ?? 'bg-blue-500/15 text-blue-700'}>{labelOf(ORDER_STATUS_LABELS, o.status)}</Badge> },
    { header: 'Cause', cell: (o) => labelOf(ORDER_CAUSE_LABELS, o.cause) },
  ];
  return <VirtualTable label="Orders" rows={rows} columns={columns} rowKey={(o) => o.order_id} selectedIndex={selectedIndex} onRowClick={onSelect} dimmed={dimmed} />;
}

// A trip selects the order that opened it, when that order is among the actions.
export function TradesTable({ rows, selectedIndex, dimmed, open }: TableProps<RoundTrip> & { open: (trip: RoundTrip) => void }) {
  const columns: Column<RoundTrip>[] = [
    {
      header: 'Opened',
      cell: (t) => (
        <TimeButton what="Show the order that opened this trade on the charts" at={t.opened_at} onPick={() => open(t)} />
      ),
    },
    { header: 'Closed', cell: (t) => time(t.closed_at) },
    { header: 'Held', cell: (t) => { const d = tradeDurationMs(t); return d === null ? '—' : formatDurationWords(d); } },
    { header: 'Quantity', right: true, cell: (t) => quantity(t.quantity) },
    { header: 'Cost', right: true, cell: (t) => price(t.cost) },
    { header: 'Proceeds', right: true, cell: (t) => price(t.proceeds) },
    {
      header: 'PnL',
      right: true,
      cell: (t) => {
        const v = t.pnl;
        if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
        return <span className={v > 0 ? 'text-emerald-700' : v < 0 ? 'text-destructive' : undefined}>{`${v > 0 ? '+' : ''}${formatPrice(v)}`}</span>;
      },
    },
    { header: 'Closing fills', right: true, cell: (t) => formatCount(t.closed_by?.length ?? 0) },
  ];
  return <VirtualTable label="Round trips" rows={rows} columns={columns} rowKey={(t, i) => `${t.opened_by}:${i}`} selectedIndex={selectedIndex} onRowClick={open} dimmed={dimmed} />;
}

// An event selects its order when the actions hold it, else moves the charts to its time.
export function AccountTable({
  rows,
  selectedIndex,
  dimmed,
  reporting,
  assetName,
  orderOf,
  actionsLoaded,
  pick,
}: TableProps<AccountEvent> & {
  reporting: string | null;
  assetName: (id: string | null | undefined) => string | null;
  orderOf: (id: string) => Order | undefined;
  actionsLoaded: boolean;
  pick: (event: AccountEvent) => void;
}) {
  const columns: Column<AccountEvent>[] = [
    {
      header: 'Time',
      cell: (e) => (
        <TimeButton what="Show this event on the charts" at={e.timestamp} onPick={() => pick(e)} />
      ),
    },
    { header: 'Event', cell: (e) => <Badge className={EVENT_TONES[e.kind] ?? 'bg-muted text-muted-foreground'}>{labelOf(MARGIN_EVENT_LABELS, e.kind)}</Badge> },
    {
      header: 'Asset',
      cell: (e) => {
        const amount = accountAmount(e);
        return assetName(e.asset) ?? (amount?.kind === 'shortfall' ? assetName(reporting) : null) ?? '—';
      },
    },
    {
      header: 'Amount',
      right: true,
      cell: (e) => {
        const a = accountAmount(e);
        if (!a) return '—';
        if (a.kind === 'level') return <span>{formatMarginLevel(a.value)} <small className="text-muted-foreground">level</small></span>;
        if (a.kind === 'shortfall') return <span>{formatPrice(a.value)} <small className="text-muted-foreground">shortfall</small></span>;
        return quantity(a.value);
      },
    },
    {
      header: 'Order',
      cell: (e) => {
        if (!e.order) return '—';
        const order = orderOf(e.order);
        if (order) return `${labelOf(ORDER_SIDE_LABELS, order.side)} ${labelOf(ORDER_TYPE_LABELS, order.order_type).toLowerCase()}`;
        return actionsLoaded ? 'Another market' : '—';
      },
    },
    { header: 'Equity', right: true, cell: (e) => price(e.equity) },
    { header: 'Liabilities', right: true, cell: (e) => price(e.liabilities) },
    { header: 'Margin level', right: true, cell: (e) => (e.margin_level === null ? 'nothing owed' : typeof e.margin_level === 'number' ? formatMarginLevel(e.margin_level) : '—') },
  ];
  // The first row of the selected order on the page is the one marked.
  return (
    <VirtualTable label="Account events" rows={rows} columns={columns} rowKey={(e, i) => `${e.sequence ?? i}:${e.timestamp}`} selectedIndex={selectedIndex} onRowClick={pick} dimmed={dimmed} />
  );
}
