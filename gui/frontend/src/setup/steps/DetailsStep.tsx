// The first step of the wizard: the name, the kind of runner, the quote asset, the fees and
// the margin terms.
import { Input, Label } from '@/components/ui/basic';
import { RadioGroup, RadioItem, Switch } from '@/components/ui/overlay';
import {
  setDraftKind,
  SIMULATION_KINDS,
  validateFeePercent,
  validateLeverageLevels,
  validateMarginBar,
  validateName,
  validateRatePercent,
  type MarginDraft,
  type SimulationDraft,
} from '../draft';
import { AssetPicker } from '../pickers';
import { Field, NumberText, type StepProps } from './parts';

const KIND_IDS = new Map(SIMULATION_KINDS.map((k) => [k.id as string, k.id]));

export function DetailsStep({ draft, setDraft, creating, nameTouched, onNameTouched }: StepProps & { nameTouched: boolean; onNameTouched: () => void }) {
  const margin = draft.margin;
  const setMargin = (change: Partial<MarginDraft>) => setDraft((d) => ({ ...d, margin: { ...d.margin, ...change } }));
  const setKind = (v: string) => {
    const kind: SimulationDraft['kind'] | undefined = KIND_IDS.get(v);
    if (kind) setDraft((d) => setDraftKind(d, kind));
  };
  return (
    <div className="flex flex-col gap-5">
      <Field label="Name" message={nameTouched ? validateName(draft.name) : null}>
        <Input
          autoFocus
          aria-label="Name"
          placeholder="New simulation"
          value={draft.name}
          disabled={creating}
          onChange={(e) => {
            onNameTouched();
            const name = e.target.value;
            setDraft((d) => ({ ...d, name }));
          }}
          onBlur={() => onNameTouched()}
        />
      </Field>
      <Field label="Type">
        <RadioGroup value={draft.kind} onValueChange={setKind} disabled={creating} className="flex flex-col gap-2">
          {SIMULATION_KINDS.map((k) => (
            <label key={k.id} htmlFor={`kind-${k.id}`} className="flex items-start gap-2">
              <RadioItem id={`kind-${k.id}`} value={k.id} className="mt-0.5" />
              <span>
                <span className="text-sm font-medium">{k.label}</span>
                <span className="block text-xs text-muted-foreground">{k.description}</span>
              </span>
            </label>
          ))}
        </RadioGroup>
      </Field>
      <Field label="Quote asset" note="Net worth and every return are valued in this asset. It cannot be changed once the simulation is created.">
        <AssetPicker aria-label="Quote asset" value={draft.primaryQuoteAsset} disabled={creating} onChange={(id) => setDraft((d) => ({ ...d, primaryQuoteAsset: id }))} />
      </Field>
      <Field label="Fees" note="Charged per trade, as a percentage of its value.">
        <div className="flex flex-wrap gap-4">
          {(
            [
              ['Maker fee (%)', 'makerFeePercent'],
              ['Taker fee (%)', 'takerFeePercent'],
            ] as const
          ).map(([label, key]) => (
            <span key={key} className="flex flex-col gap-1">
              <Label htmlFor={key}>{label}</Label>
              <Input id={key} type="number" inputMode="decimal" step="0.01" min={0} max={100} className="w-32" value={draft[key]} disabled={creating} onChange={(e) => {
                const v = e.target.value;
                setDraft((d) => ({ ...d, [key]: v }));
              }} />
              {validateFeePercent(draft[key]) && <span className="text-xs text-amber-600">{validateFeePercent(draft[key])}</span>}
            </span>
          ))}
        </div>
      </Field>
      <Field
        label="Margin"
        note={
          margin.enabled
            ? 'The account may borrow to fund an order at one of the leverage levels offered, pays interest on what it owes, and is called and liquidated by its margin level.'
            : 'Spot: the account trades only what it holds and cannot lose more than it started with.'
        }
      >
        <span className="flex items-center gap-2 text-sm">
          <Switch id="margin-account" checked={margin.enabled} disabled={creating} onCheckedChange={(c) => setMargin({ enabled: c })} />
          <Label htmlFor="margin-account">Margin account</Label>
        </span>
      </Field>
      {margin.enabled && (
        <div className="flex flex-col gap-3 rounded-md border p-3">
          <Field
            label="Leverage levels offered"
            message={validateLeverageLevels(margin.leverageLevels)}
            note={validateLeverageLevels(margin.leverageLevels) ? undefined : 'Ascending, each above 1, at most 8. An order asks for one of them; spot (1x) is always accepted.'}
          >
            <Input aria-label="Leverage levels offered" placeholder="2, 3" className="w-48" value={margin.leverageLevels} disabled={creating} onChange={(e) => setMargin({ leverageLevels: e.target.value })} />
          </Field>
          <div className="flex flex-wrap gap-4">
            {(
              [
                ['Margin call at', 'marginCallLevel', '0.01', validateMarginBar],
                ['Call clears above', 'normalLevel', '0.01', validateMarginBar],
                ['Liquidation at', 'liquidationLevel', '0.01', validateMarginBar],
                ['Interest (% per hour)', 'hourlyInterestPercent', '0.0001', validateRatePercent],
                ['Liquidation fee (%)', 'liquidationFeePercent', '0.01', validateRatePercent],
              ] as const
            ).map(([label, key, stepText, check]) => (
              <Field key={key} label={label} message={check(margin[key])}>
                <NumberText id={key} label={label} value={margin[key]} step={stepText} disabled={creating} onChange={(v) => setMargin({ [key]: v })} />
              </Field>
            ))}
          </div>
          <p className="text-xs text-muted-foreground">
            Margin level is total assets over total liabilities. The bars are Binance's cross-margin ones by default: a call at 1.3 that clears above 1.5, and a liquidation at 1.1.
          </p>
        </div>
      )}
    </div>
  );
}
