// The parameter form drawn from an algorithm's schema, the dialog that picks an algorithm and
// sets its label and parameters, and the dialog that changes them later.
import type { AlgorithmDefinition, Parameters } from '@/api/records';
import { useEffect, useMemo, useState } from 'react';
import { Loader2, Plus, SlidersHorizontal, TriangleAlert } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import {
  Checkbox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
  NativeSelect,
  Switch,
} from '@/components/ui/overlay';
import { useGetAlgorithmsQuery } from '@/api/endpoints';
import { cn } from '@/lib/cn';
import { toast } from '@/notifications/toast';
import { excludesGroup, validateChildLabel } from './draft';
import { ALGORITHM_CATEGORIES, categoriesInUse, closedBounds, filterAlgorithms, formatCategory, initialParameters, parametersForRequest, readParameterSchema, sliderTrack, spinboxStep, unknownParameters, validateParameters, defaultParameters, type NumberField, type ParameterField, type ParameterValues } from './parameters';

function NumberInput({
  field,
  value,
  disabled,
  invalid,
  onChange,
}: {
  field: NumberField;
  value: unknown;
  disabled?: boolean;
  invalid: boolean;
  onChange: (v: unknown) => void;
}) {
  const outside = value === undefined || value === null ? '' : String(value);
  const [text, setText] = useState(outside);
  useEffect(() => {
    // A value changed from outside is shown; one the text already reads as is left as typed.
    setText((t) => (t.trim() !== '' && Number(t) === value ? t : outside));
  }, [outside, value]);
  const step = spinboxStep(field);
  const bounds = step === 'any' ? {} : closedBounds(field, step);
  return (
    <Input
      id={`param-${field.name}`}
      type="number"
      inputMode={field.integer ? 'numeric' : 'decimal'}
      step={step}
      min={bounds.min}
      max={bounds.max}
      value={text}
      disabled={disabled}
      aria-invalid={invalid}
      className="w-40"
      onChange={(e) => {
        const t = e.target.value;
        setText(t);
        if (t.trim() === '') onChange(undefined);
        else onChange(Number.isFinite(Number(t)) ? Number(t) : t);
      }}
    />
  );
}

export function ParameterForm({
  fields,
  values,
  errors,
  disabled = false,
  onChange,
}: {
  fields: ParameterField[];
  values: ParameterValues;
  errors?: Record<string, string> | null;
  disabled?: boolean;
  onChange: (name: string, value: unknown) => void;
}) {
  return (
    <div className="flex flex-col gap-4">
      {fields.map((f) => {
        const message = errors?.[f.name];
        const title = (
          <Label htmlFor={`param-${f.name}`}>
            {f.title}
            {f.required && <span className="text-destructive"> *</span>}
          </Label>
        );
        const notes = (
          <>
            {f.description && <p className="text-xs text-muted-foreground">{f.description}</p>}
            {message && <p className="text-xs text-destructive">{message}</p>}
          </>
        );
        const value = values[f.name];
        if (f.kind === 'boolean') {
          const Toggle = f.widget === 'switch' ? Switch : Checkbox;
          return (
            <div key={f.name} className="flex items-start gap-2">
              <Toggle id={`param-${f.name}`} checked={value === true} disabled={disabled} aria-invalid={!!message} onCheckedChange={(c: boolean | 'indeterminate') => onChange(f.name, c === true)} />
              <div className="flex flex-col gap-1">
                {title}
                {notes}
              </div>
            </div>
          );
        }
        let control: React.ReactNode;
        if (f.kind === 'number' && f.widget === 'slider') {
          const track = sliderTrack(f)!;
          const n = typeof value === 'number' ? Math.min(track.max, Math.max(track.min, value)) : track.min;
          control = (
            <span className="flex items-center gap-3">
              <input
                id={`param-${f.name}`}
                type="range"
                min={track.min}
                max={track.max}
                step={track.step}
                value={n}
                disabled={disabled}
                aria-invalid={!!message}
                className="w-56"
                onChange={(e) => onChange(f.name, Number(e.target.value))}
              />
              <span className="tabular-nums text-sm">{typeof value === 'number' ? value : '—'}</span>
            </span>
          );
        } else if (f.kind === 'number') {
          control = <NumberInput field={f} value={value} disabled={disabled} invalid={!!message} onChange={(v) => onChange(f.name, v)} />;
        } else if (f.kind === 'enum') {
          const at = f.options.findIndex((o) => o.value === value);
          control = (
            <NativeSelect
              id={`param-${f.name}`}
              className="w-56"
              value={at < 0 ? '' : String(at)}
              disabled={disabled}
              aria-invalid={!!message}
              onChange={(e) => onChange(f.name, e.target.value === '' ? undefined : f.options[Number(e.target.value)].value)}
            >
              <option value="">Choose...</option>
              {f.options.map((o, i) => (
                <option key={i} value={String(i)}>
                  {o.label}
                </option>
              ))}
            </NativeSelect>
          );
        } else {
          control = (
            <Input
              id={`param-${f.name}`}
              className="w-56"
              value={typeof value === 'string' ? value : ''}
              disabled={disabled}
              aria-invalid={!!message}
              onChange={(e) => onChange(f.name, e.target.value)}
            />
          );
        }
        return (
          <div key={f.name} className="flex flex-col gap-1.5">
            {title}
            {control}
            {notes}
          </div>
        );
      })}
    </div>
  );
}

export interface NewAlgorithm {
  id: string;
  label?: string;
  parameters: Parameters;
  data_sources: string[];
}

export function AddAlgorithmDialog({
  onAdd,
  single = false,
  joining,
  sweep = false,
  disabled = false,
}: {
  onAdd: (algorithm: NewAlgorithm) => Promise<boolean>;
  single?: boolean;
  joining?: { taken: string[] };
  sweep?: boolean;
  disabled?: boolean;
}) {
  const definitions = useGetAlgorithmsQuery();
  const [open, setOpen] = useState(false);
  const [term, setTerm] = useState('');
  const [categories, setCategories] = useState<string[]>([]);
  const [picked, setPicked] = useState<string | null>(null);
  const [values, setValues] = useState<Record<string, ParameterValues>>({});
  const [labels, setLabels] = useState<Record<string, string>>({});
  const [attempted, setAttempted] = useState(false);
  const [adding, setAdding] = useState(false);

  const all = useMemo(() => excludesGroup(definitions.data ?? []), [definitions.data]);
  const shown = filterAlgorithms(all, term, categories);
  const chips = categoriesInUse(all, ALGORITHM_CATEGORIES);
  const definition = all.find((d) => d.id === picked);
  const fields = useMemo(() => readParameterSchema(definition?.parameter_schema), [definition]);
  const current = picked ? (values[picked] ?? defaultParameters(fields)) : {};
  const label = picked ? (labels[picked] ?? definition?.name ?? '') : '';
  const errors = validateParameters(fields, current);
  const labelProblem = joining ? validateChildLabel(label, joining.taken) : null;
  const hasProblem = Object.keys(errors).length > 0 || labelProblem !== null;

  const title = single ? 'Select algorithm' : 'Add algorithm';
  const description =
    single && sweep
      ? 'Pick the algorithm this sweep runs. It runs once on every instrument, each time in a portfolio of its own.'
      : single
        ? 'Pick the algorithm this simulation runs. It reads every data source the simulation holds.'
        : joining
          ? 'Pick an algorithm to configure it. Every algorithm on this account trades the whole balance together; the first to act takes what it takes.'
          : 'Pick an algorithm to configure it. The same algorithm can be added more than once, each with its own parameters and data sources.';

  const reset = () => {
    setTerm('');
    setCategories([]);
    setPicked(null);
    setValues({});
    setLabels({});
    setAttempted(false);
  };
  const add = async () => {
    if (!picked) return;
    setAttempted(true);
    if (hasProblem) {
      toast.error('Some parameters need attention.');
      return;
    }
    setAdding(true);
    try {
      const trimmed = label.trim();
      const ok = await onAdd({
        id: picked,
        ...(trimmed !== '' ? { label: trimmed } : {}),
        parameters: parametersForRequest(fields, current),
        data_sources: [],
      });
      if (ok) setOpen(false);
    } finally {
      setAdding(false);
    }
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (next) reset();
        if (!adding) setOpen(next);
      }}
    >
      <DialogTrigger asChild>
        <Button variant="ghost" size="icon" aria-label={title} disabled={disabled}>
          <Plus aria-hidden />
        </Button>
      </DialogTrigger>
      <DialogContent className="max-w-3xl">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <div className="grid grid-cols-2 gap-4">
          <div className="flex min-w-0 flex-col gap-2">
            {chips.length > 0 && (
              <div className="flex flex-wrap gap-1">
                {chips.map((c) => {
                  const on = categories.includes(c);
                  return (
                    <Button
                      key={c}
                      size="sm"
                      variant={on ? 'secondary' : 'outline'}
                      aria-pressed={on}
                      className="h-6 px-2 text-xs"
                      onClick={() => setCategories(on ? categories.filter((x) => x !== c) : [...categories, c])}
                    >
                      {formatCategory(c)}
                    </Button>
                  );
                })}
              </div>
            )}
            <Input placeholder="Search name or description..." aria-label="Search algorithms" value={term} onChange={(e) => setTerm(e.target.value)} />
            <ul role="listbox" aria-label="Algorithms" className="max-h-72 overflow-y-auto rounded-md border">
              {definitions.isLoading ? (
                <li className="flex items-center gap-2 p-3 text-sm">
                  <Loader2 className="size-4 animate-spin" aria-hidden /> Loading algorithms...
                </li>
              ) : definitions.isError ? (
                <li className="p-3 text-sm text-destructive">Algorithms could not be loaded.</li>
              ) : shown.length === 0 ? (
                <li className="p-3 text-sm text-muted-foreground">No algorithm found.</li>
              ) : (
                shown.map((d) => (
                  <li
                    key={d.id}
                    role="option"
                    aria-selected={d.id === picked}
                    tabIndex={0}
                    className={cn('cursor-pointer px-3 py-2 hover:bg-accent', d.id === picked && 'bg-accent')}
                    onClick={() => setPicked(d.id === picked ? null : d.id)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter' || e.key === ' ') {
                        e.preventDefault();
                        setPicked(d.id === picked ? null : d.id);
                      }
                    }}
                  >
                    <p className="text-sm font-medium">{d.name}</p>
                    {d.description && <p className="truncate text-xs text-muted-foreground">{d.description}</p>}
                    {(d.category ?? []).length > 0 && <p className="text-xs text-muted-foreground">{(d.category ?? []).map(formatCategory).join(' · ')}</p>}
                  </li>
                ))
              )}
            </ul>
            <p className="flex justify-between text-xs text-muted-foreground">
              <span>
                {shown.length} {shown.length === 1 ? 'algorithm' : 'algorithms'}
              </span>
              {definition && (
                <span className="flex items-center gap-1">
                  {attempted && hasProblem && <TriangleAlert className="size-3.5 text-amber-600" aria-label="Needs attention" />}
                  {definition.name}
                </span>
              )}
            </p>
          </div>
          <div className="flex min-w-0 flex-col gap-3">
            {!definition ? (
              <p className="text-sm text-muted-foreground">Pick an algorithm on the left to name it and set its parameters.</p>
            ) : (
              <>
                <div>
                  <p className="font-medium">{definition.name}</p>
                  <p className="text-xs text-muted-foreground">Label and parameters</p>
                </div>
                <div className="flex flex-col gap-1.5">
                  <Label htmlFor="algorithm-label">Label</Label>
                  <Input
                    id="algorithm-label"
                    value={label}
                    placeholder={definition.name}
                    onChange={(e) => setLabels({ ...labels, [definition.id]: e.target.value })}
                  />
                  <p className="text-xs text-muted-foreground">
                    {joining
                      ? 'Names this algorithm on the account. Required, unique here, and without /, . or @.'
                      : "What to call this instance. Optional — left empty, it is shown under the algorithm's own name."}
                  </p>
                  {joining && attempted && labelProblem && <p className="text-xs text-destructive">{labelProblem}</p>}
                </div>
                {fields.length === 0 ? (
                  <p className="text-sm text-muted-foreground">No configuration — this algorithm takes no parameters.</p>
                ) : (
                  <ParameterForm
                    fields={fields}
                    values={current}
                    errors={attempted ? errors : null}
                    disabled={adding}
                    onChange={(name, v) => setValues({ ...values, [definition.id]: { ...current, [name]: v } })}
                  />
                )}
              </>
            )}
          </div>
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={adding} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button disabled={!picked || adding} onClick={() => void add()}>
            {adding && <Loader2 className="animate-spin" aria-hidden />}
            {single ? 'Select' : 'Add'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function ConfigureAlgorithmDialog({
  algorithmId,
  algorithm,
  definition,
  onSave,
  child,
}: {
  algorithmId: string;
  algorithm: { id: string; label?: string | null; parameters?: Parameters | null; data_sources: string[] };
  definition?: AlgorithmDefinition;
  onSave: (parameters: Parameters, child?: { label: string }) => Promise<boolean>;
  child?: { label: string; taken: string[] };
}) {
  const [open, setOpen] = useState(false);
  const [values, setValues] = useState<ParameterValues>({});
  const [label, setLabel] = useState('');
  const [attempted, setAttempted] = useState(false);
  const [saving, setSaving] = useState(false);
  const fields = useMemo(() => readParameterSchema(definition?.parameter_schema), [definition]);
  const unknown = unknownParameters(fields, algorithm.parameters);
  const unknownCount = Object.keys(unknown).length;
  const name = algorithm.label || definition?.name || algorithmId.slice(0, 8);
  const errors = validateParameters(fields, values);
  const labelProblem = child ? validateChildLabel(label, child.taken) : null;

  const save = async () => {
    setAttempted(true);
    if (Object.keys(errors).length > 0 || labelProblem !== null) return;
    setSaving(true);
    try {
      const parameters = { ...unknown, ...parametersForRequest(fields, values) };
      const ok = await onSave(parameters, child ? { label: label.trim() } : undefined);
      if (ok) setOpen(false);
    } finally {
      setSaving(false);
    }
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (next) {
          setValues(initialParameters(fields, algorithm.parameters));
          setLabel(child?.label ?? '');
          setAttempted(false);
        }
        if (!saving) setOpen(next);
      }}
    >
      <DialogTrigger asChild>
        <Button variant="ghost" size="icon" className="size-7" aria-label={`Configure ${name}`}>
          <SlidersHorizontal aria-hidden />
        </Button>
      </DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{name}</DialogTitle>
          <DialogDescription>{definition ? `Parameters of this ${definition.name} instance.` : 'Parameters of this instance.'}</DialogDescription>
        </DialogHeader>
        {child && (
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="child-label">Label</Label>
            <Input id="child-label" value={label} onChange={(e) => setLabel(e.target.value)} />
            <p className="text-xs text-muted-foreground">Names this algorithm on the account. Unique here, and without /, . or @.</p>
            {attempted && labelProblem && <p className="text-xs text-destructive">{labelProblem}</p>}
          </div>
        )}
        {fields.length === 0 ? (
          <p className="text-sm text-muted-foreground">
            {definition
              ? 'No configuration — this algorithm takes no parameters.'
              : 'The algorithm catalog has not loaded, so there is nothing to configure yet.'}
          </p>
        ) : (
          <ParameterForm
            fields={fields}
            values={values}
            errors={attempted ? errors : null}
            disabled={saving}
            onChange={(n, v) => setValues({ ...values, [n]: v })}
          />
        )}
        {unknownCount > 0 && (
          <p className="text-xs text-muted-foreground">
            {unknownCount === 1
              ? "1 stored parameter is not in this algorithm's schema; it is kept unchanged."
              : `${unknownCount} stored parameters are not in this algorithm's schema; they are kept unchanged.`}
          </p>
        )}
        <DialogFooter>
          <Button variant="outline" disabled={saving} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button disabled={saving || (fields.length === 0 && !child)} onClick={() => void save()}>
            {saving && <Loader2 className="animate-spin" aria-hidden />}
            Save
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
