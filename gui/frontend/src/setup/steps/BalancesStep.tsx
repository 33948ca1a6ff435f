// The second step: the balances the runner starts with, an asset and an amount at a time.
import { Plus } from 'lucide-react';
import { useGetAssetsQuery } from '@/api/endpoints';
import { Button } from '@/components/ui/button';
import { Input } from '@/components/ui/basic';
import { addBalance, isAmountComplete, parseNumericField, removeBalance, validateAmount } from '../draft';
import { AssetPicker } from '../pickers';
import { BalanceTable, Field, type StepProps } from './parts';

// The asset picked and the amount typed are the wizard's, so that they survive a step away.
export interface BalanceEntry {
  pickedAsset: string | null;
  setPickedAsset: (asset: string | null) => void;
  amount: string;
  setAmount: (amount: string) => void;
}

export function BalancesStep({ draft, setDraft, creating, pickedAsset, setPickedAsset, amount, setAmount }: StepProps & BalanceEntry) {
  const assetList = useGetAssetsQuery(undefined).data ?? [];
  const pendingAsset =
    pickedAsset ?? (draft.primaryQuoteAsset && !draft.balances.some((b) => b.asset === draft.primaryQuoteAsset) ? draft.primaryQuoteAsset : null);
  const canAddBalance = pendingAsset !== null && isAmountComplete(amount);
  const addPending = () => {
    if (!canAddBalance || pendingAsset === null) return;
    const n = parseNumericField(amount)!;
    setDraft((d) => ({ ...d, balances: addBalance(d.balances, pendingAsset, n) }));
    setPickedAsset(null);
    setAmount('');
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-end gap-3">
        <Field label="Asset">
          <AssetPicker aria-label="Balance asset" value={pendingAsset} disabled={creating} onChange={setPickedAsset} />
        </Field>
        <Field label="Amount">
          <Input
            aria-label="Amount"
            type="number"
            inputMode="decimal"
            step="any"
            min={0}
            placeholder="1000"
            className="w-40"
            value={amount}
            disabled={creating}
            onChange={(e) => setAmount(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                addPending();
              }
            }}
          />
        </Field>
        <Button type="button" variant="outline" disabled={!canAddBalance || creating} onClick={addPending}>
          <Plus aria-hidden />
          Add
        </Button>
      </div>
      {validateAmount(amount) && <p className="text-xs text-amber-600">{validateAmount(amount)}</p>}
      {draft.balances.length === 0 ? (
        <p className="text-sm text-muted-foreground">No balances yet. Pick an asset and an amount above.</p>
      ) : (
        <BalanceTable balances={draft.balances} assets={assetList} onRemove={(a) => setDraft((d) => ({ ...d, balances: removeBalance(d.balances, a) }))} />
      )}
    </div>
  );
}
