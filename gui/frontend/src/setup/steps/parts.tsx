// What the steps of the new-simulation wizard are made of: a labelled field, a number box,
// the balances table, and the props every step takes.
import type { ReactNode } from 'react';
import { Trash2 } from 'lucide-react';
import type { AssetRecord, DataSourceDescription } from '@/api/records';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import { apiRangeToDays } from '@/lib/dayRange';
import { formatCounted, formatNumber } from '@/lib/format';
import { MAX_AMOUNT_DECIMALS, type Balance, type SimulationDraft } from '../draft';
import type { Timing } from '../pickers';

// The draft a step shows and changes, and whether the wizard is creating it (every control
// then holds still).
export interface StepProps {
  draft: SimulationDraft;
  setDraft: (change: (d: SimulationDraft) => SimulationDraft) => void;
  creating: boolean;
}

// "None", or the count with its noun: "1 algorithm", "3 data sources".
export const countText = (n: number, noun: string) => (n === 0 ? 'None' : formatCounted(n, noun));

export function timingOf(sources: Record<string, DataSourceDescription>): Timing | null {
  const first = Object.values(sources)[0];
  if (!first) return null;
  if (first.type === 'live') return { type: 'live', interval: first.interval };
  const days = apiRangeToDays(first.start, first.end);
  return days ? { type: 'historical', ...days, interval: first.interval } : null;
}

export function Field({ label, note, message, children }: { label: string; note?: string; message?: string | null; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-sm font-medium">{label}</span>
      {children}
      {note && <p className="text-xs text-muted-foreground">{note}</p>}
      {message && <p className="text-xs text-amber-600">{message}</p>}
    </div>
  );
}

export function NumberText({ id, value, onChange, step, disabled, label }: { id: string; value: string; onChange: (v: string) => void; step: string; disabled: boolean; label: string }) {
  return (
    <Input id={id} aria-label={label} type="number" inputMode="decimal" min={0} step={step} className="w-32" value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
  );
}

export function BalanceTable({ balances, assets, onRemove }: { balances: Balance[]; assets: AssetRecord[]; onRemove?: (asset: string) => void }) {
  return (
    <table className="w-full text-sm">
      <thead>
        <tr className="text-left text-muted-foreground">
          <th className="py-1 font-medium">Asset</th>
          <th className="py-1 text-right font-medium">Amount</th>
          {onRemove && <th />}
        </tr>
      </thead>
      <tbody>
        {balances.map((b) => {
          const a = assets.find((x) => x.id === b.asset);
          return (
            <tr key={b.asset} className="border-t">
              <td className="py-1.5">{a ? <><b>{a.symbol}</b> {a.name}</> : b.asset}</td>
              <td className="py-1.5 text-right tabular-nums">{formatNumber(b.amount, MAX_AMOUNT_DECIMALS)}</td>
              {onRemove && (
                <td className="w-8 text-right">
                  <Button variant="ghost" size="icon" className="size-7" aria-label={a ? `Remove ${a.symbol}` : 'Remove asset'} onClick={() => onRemove(b.asset)}>
                    <Trash2 aria-hidden />
                  </Button>
                </td>
              )}
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
