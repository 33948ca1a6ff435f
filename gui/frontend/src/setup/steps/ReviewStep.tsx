// The last step: everything the runner will be created with, and where the wizard goes after.
import { useGetAssetsQuery } from '@/api/endpoints';
import { Label } from '@/components/ui/basic';
import { Checkbox } from '@/components/ui/overlay';
import { formatCount } from '@/lib/format';
import { describeMargin, holdsOneSetup, isSweepKind, kindOf, marginConfigOf } from '../draft';
import { BalanceTable, countText, type StepProps } from './parts';

export const AFTER_CREATE = [
  { id: 'list', label: 'Back to list' },
  { id: 'open', label: 'Open it' },
  { id: 'another', label: 'Create another' },
] as const;
export type AfterCreate = (typeof AFTER_CREATE)[number]['id'];

export function ReviewStep({ draft, creating, after, setAfter }: Omit<StepProps, 'setDraft'> & { after: AfterCreate; setAfter: (after: AfterCreate) => void }) {
  const assetList = useGetAssetsQuery(undefined).data ?? [];
  const kind = kindOf(draft.kind);
  const quote = assetList.find((a) => a.id === draft.primaryQuoteAsset);
  const sourceIds = Object.keys(draft.dataSources);
  const sweep = isSweepKind(draft.kind);
  const nAlg = draft.algorithms.length;
  const algorithmsText =
    sweep && nAlg > 0
      ? `${nAlg === 1 ? '1 algorithm' : `${formatCount(nAlg)} algorithms on one account`}, run once on each of ${countText(sourceIds.length, 'instrument')}`
      : holdsOneSetup(draft.kind) && nAlg >= 2
        ? `${formatCount(nAlg)} algorithms on one account`
        : countText(nAlg, 'algorithm');
  return (
    <div className="flex flex-col gap-4">
      <dl className="grid grid-cols-[10rem_1fr] gap-x-4 gap-y-1.5 text-sm">
        <dt className="text-muted-foreground">Name</dt>
        <dd>{draft.name.trim()}</dd>
        <dt className="text-muted-foreground">Type</dt>
        <dd>{kind.label}</dd>
        <dt className="text-muted-foreground">Quote asset</dt>
        <dd>{quote ? `${quote.symbol} — ${quote.name}` : (draft.primaryQuoteAsset ?? '—')}</dd>
        <dt className="text-muted-foreground">Maker fee</dt>
        <dd>{draft.makerFeePercent}%</dd>
        <dt className="text-muted-foreground">Taker fee</dt>
        <dd>{draft.takerFeePercent}%</dd>
        <dt className="text-muted-foreground">Margin</dt>
        <dd>{describeMargin(marginConfigOf(draft.margin))}</dd>
        <dt className="text-muted-foreground">{sweep ? 'Instruments' : 'Data sources'}</dt>
        <dd>{countText(sourceIds.length, sweep ? 'instrument' : 'data source')}</dd>
        <dt className="text-muted-foreground">Algorithms</dt>
        <dd>{algorithmsText}</dd>
      </dl>
      <div>
        <p className="mb-1 text-sm font-medium">Initial balances</p>
        {draft.balances.length === 0 ? (
          <p className="text-sm text-muted-foreground">No balances — go back a step and add at least one.</p>
        ) : (
          <BalanceTable balances={draft.balances} assets={assetList} />
        )}
      </div>
      <div>
        <p className="mb-1 text-sm font-medium">After creating</p>
        <div className="flex flex-wrap gap-4">
          {AFTER_CREATE.map((c) => (
            <span key={c.id} className="flex items-center gap-1.5 text-sm">
              <Checkbox id={`after-${c.id}`} checked={after === c.id} disabled={creating} onCheckedChange={(v) => v === true && setAfter(c.id)} />
              <Label htmlFor={`after-${c.id}`}>{c.label}</Label>
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
