// The popovers of the pages' toolbars and what they are made of: a "Filter" button whose
// popover edits a copy of the filters in force, a "Sort" button with its field and order, the
// checkbox group with its "All" box, the radio choices and the date picker.
import { useState, type ReactNode } from 'react';
import { DayPicker } from 'react-day-picker';
import { ArrowUpNarrowWide, CalendarDays, Filter } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Label } from '@/components/ui/basic';
import { Checkbox, Popover, PopoverContent, PopoverTrigger, RadioGroup, RadioItem } from '@/components/ui/overlay';
import { formatDate, parseCalendarDay, toCalendarDay } from '@/lib/format';

// ---- checkbox group ----------------------------------------------------------------------

export interface FilterOption<V extends string> {
  value: V;
  label: string;
}

export function FilterCheckboxGroup<V extends string>({
  label,
  name,
  options,
  selected,
  onChange,
}: {
  label: string;
  name: string;
  options: readonly FilterOption<V>[];
  selected: readonly V[];
  onChange: (next: V[]) => void;
}) {
  const all = selected.length === 0;
  return (
    <fieldset className="flex flex-col gap-2">
      <legend className="mb-2 text-sm font-medium">{label}</legend>
      <div className="flex flex-wrap gap-x-4 gap-y-2">
        <span className="flex items-center gap-1.5">
          <Checkbox
            id={`${name}-all`}
            checked={all}
            onCheckedChange={(checked) => onChange(checked === true ? [] : options.map((o) => o.value))}
          />
          <Label htmlFor={`${name}-all`}>All</Label>
        </span>
        {options.map((o) => (
          <span key={o.value} className="flex items-center gap-1.5">
            <Checkbox
              id={`${name}-${o.value}`}
              disabled={all}
              checked={!all && selected.includes(o.value)}
              onCheckedChange={(checked) =>
                onChange(checked === true ? [...selected, o.value] : selected.filter((v) => v !== o.value))
              }
            />
            <Label htmlFor={`${name}-${o.value}`}>{o.label}</Label>
          </span>
        ))}
      </div>
    </fieldset>
  );
}

// ---- date picker -------------------------------------------------------------------------

export function FilterDatePicker({
  value,
  onChange,
  placeholder = 'Pick a date',
  disabled = false,
  min = null,
  max = null,
  'aria-label': ariaLabel,
  now,
}: {
  value: string | null;
  onChange: (day: string | null) => void;
  placeholder?: string;
  disabled?: boolean;
  min?: string | null;
  max?: string | null;
  'aria-label'?: string;
  // The moment the year list ends after (December of the following year); the page's clock.
  now?: Date;
}) {
  const [open, setOpen] = useState(false);
  const chosen = value ? parseCalendarDay(value) : undefined;
  const lowest = min ? parseCalendarDay(min) : undefined;
  const highest = max ? parseCalendarDay(max) : undefined;
  const year = (now ?? new Date()).getFullYear();
  const disabledDays = [...(lowest ? [{ before: lowest }] : []), ...(highest ? [{ after: highest }] : [])];
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="w-40 justify-start font-normal" disabled={disabled} aria-label={ariaLabel}>
          <CalendarDays aria-hidden />
          {value ? formatDate(`${value}T12:00:00`) : <span className="text-muted-foreground">{placeholder}</span>}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-auto p-2">
        <DayPicker
          mode="single"
          required={false}
          selected={chosen}
          defaultMonth={chosen ?? lowest ?? highest}
          captionLayout="dropdown"
          hideNavigation
          showOutsideDays
          startMonth={new Date(2000, 0, 1)}
          endMonth={new Date(year + 1, 11, 1)}
          disabled={disabledDays}
          onDayClick={(day, modifiers) => {
            if (modifiers.disabled) return;
            const picked = toCalendarDay(day);
            onChange(picked === value ? null : picked);
            setOpen(false);
          }}
        />
      </PopoverContent>
    </Popover>
  );
}

// ---- filter popover ----------------------------------------------------------------------

// A toolbar "Filter" button whose popover edits a copy of the filters in force: "Apply" hands
// the copy on, "Cancel" or closing drops it. `snapshot` gives the copy each time it opens.
export function FilterPopover<T>({
  title,
  hint,
  snapshot,
  onApply,
  children,
}: {
  title: string;
  hint: string;
  snapshot: () => T;
  onApply: (draft: T) => void;
  children: (draft: T, setDraft: (next: T) => void) => ReactNode;
}) {
  const [draft, setDraft] = useState<{ value: T } | null>(null);
  return (
    <Popover open={draft !== null} onOpenChange={(open) => setDraft(open ? { value: snapshot() } : null)}>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="sm">
          <Filter aria-hidden />
          Filter
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-96 flex-col gap-4">
        {draft && (
          <>
            <div>
              <p className="font-medium">{title}</p>
              <p className="text-sm text-muted-foreground">{hint}</p>
            </div>
            {children(draft.value, (value) => setDraft({ value }))}
            <div className="flex justify-end gap-2">
              <Button variant="outline" size="sm" onClick={() => setDraft(null)}>
                Cancel
              </Button>
              <Button
                size="sm"
                onClick={() => {
                  onApply(draft.value);
                  setDraft(null);
                }}
              >
                Apply
              </Button>
            </div>
          </>
        )}
      </PopoverContent>
    </Popover>
  );
}

// ---- radio choices and the sort popover --------------------------------------------------

export function RadioChoices<V extends string>({
  title,
  prefix,
  options,
  value,
  onChange,
}: {
  title: string;
  prefix: string;
  options: readonly FilterOption<V>[];
  value: V;
  onChange: (v: V) => void;
}) {
  const byValue = new Map(options.map((o) => [o.value as string, o.value]));
  return (
    <div className="flex flex-col gap-2">
      <span className="text-sm font-medium" id={`${prefix}-label`}>
        {title}
      </span>
      <RadioGroup
        aria-labelledby={`${prefix}-label`}
        value={value}
        onValueChange={(v) => {
          const picked = byValue.get(v);
          if (picked !== undefined) onChange(picked);
        }}
        className="flex flex-col gap-1.5"
      >
        {options.map((o) => (
          <span key={o.value} className="flex items-center gap-2">
            <RadioItem id={`${prefix}-${o.value}`} value={o.value} />
            <Label htmlFor={`${prefix}-${o.value}`}>{o.label}</Label>
          </span>
        ))}
      </RadioGroup>
    </div>
  );
}

export type SortOrder = 'asc' | 'desc';
export const SORT_ORDERS: readonly FilterOption<SortOrder>[] = [
  { value: 'asc', label: 'Ascending' },
  { value: 'desc', label: 'Descending' },
];

// A toolbar "Sort" button: the field (titled `fieldTitle`) and the order, each change applied
// at once; `note` says what the sort does not reorder.
export function SortPopover<F extends string>({
  fieldTitle,
  prefix,
  fields,
  value,
  onChange,
  note,
}: {
  fieldTitle: string;
  prefix: string;
  fields: readonly FilterOption<F>[];
  value: { field: F; order: SortOrder };
  onChange: (next: { field: F; order: SortOrder }) => void;
  note?: string;
}) {
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button variant="ghost" size="sm">
          <ArrowUpNarrowWide aria-hidden />
          Sort
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-64 flex-col gap-4">
        <RadioChoices title={fieldTitle} prefix={`${prefix}-field`} options={fields} value={value.field} onChange={(field) => onChange({ ...value, field })} />
        {note && <p className="text-xs text-muted-foreground">{note}</p>}
        <RadioChoices title="Order" prefix={`${prefix}-order`} options={SORT_ORDERS} value={value.order} onChange={(order) => onChange({ ...value, order })} />
      </PopoverContent>
    </Popover>
  );
}
