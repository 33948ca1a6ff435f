// The small controls of the run page's panels: a single-choice toggle group and a multi-select.
import { useState, type ReactNode } from 'react';
import { ChevronDown } from 'lucide-react';
import { ToggleGroup } from 'radix-ui';
import { Input } from '@/components/ui/basic';
import { Button } from '@/components/ui/button';
import { Checkbox, Popover, PopoverContent, PopoverTrigger } from '@/components/ui/overlay';
import { cn } from '@/lib/cn';

export interface Choice<T extends string> {
  value: T;
  label: ReactNode;
  hint?: string; // the accessible name when the label is short
}

export function ChoiceGroup<T extends string>({
  label,
  value,
  choices,
  onChange,
}: {
  label: string;
  value: T;
  choices: readonly Choice<T>[];
  onChange: (value: T) => void;
}) {
  return (
    <ToggleGroup.Root
      type="single"
      aria-label={label}
      value={value}
      onValueChange={(v) => v && onChange(v as T)}
      className="inline-flex rounded-md border p-0.5"
    >
      {choices.map((c) => (
        <ToggleGroup.Item
          key={c.value}
          value={c.value}
          aria-label={c.hint}
          title={c.hint}
          className="rounded px-2 py-0.5 text-xs data-[state=on]:bg-secondary data-[state=on]:font-medium"
        >
          {c.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}

export function MultiSelect({
  label,
  options,
  selected,
  onChange,
  disabled,
}: {
  label: string;
  options: readonly { value: string; label: string }[];
  selected: readonly string[];
  onChange: (values: string[]) => void;
  disabled?: boolean;
}) {
  const shown = selected.filter((s) => options.some((o) => o.value === s));
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="h-7 text-xs" aria-label={label} disabled={disabled}>
          {shown.length === 0 ? `${label}: all` : `${label}: ${shown.length}`}
          <ChevronDown aria-hidden />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-56 p-2">
        <ul className="flex flex-col gap-1" aria-label={label}>
          {options.map((o) => {
            const checked = shown.includes(o.value);
            return (
              <li key={o.value}>
                <label className={cn('flex items-center gap-2 text-sm')}>
                  <Checkbox
                    checked={checked}
                    onCheckedChange={(on) => onChange(on ? [...shown, o.value] : shown.filter((v) => v !== o.value))}
                  />
                  {o.label}
                </label>
              </li>
            );
          })}
        </ul>
      </PopoverContent>
    </Popover>
  );
}

// A picker of one value with a search box over its options' labels.
export function SearchPicker({
  label,
  value,
  options,
  onSelect,
  disabled,
  empty,
  placeholder = '—',
}: {
  label: string;
  value: string | null;
  options: readonly { value: string; label: string }[];
  onSelect: (value: string) => void;
  disabled?: boolean;
  empty: string; // shown when the search matches nothing
  placeholder?: string;
}) {
  const [open, setOpen] = useState(false);
  const [term, setTerm] = useState('');
  const current = options.find((o) => o.value === value);
  const needle = term.trim().toLowerCase();
  const found = needle === '' ? options : options.filter((o) => o.label.toLowerCase().includes(needle));
  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setTerm('');
      }}
    >
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="h-8 max-w-64 justify-between gap-1" aria-label={label} disabled={disabled}>
          <span className="truncate">{current?.label ?? placeholder}</span>
          <ChevronDown aria-hidden />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-64 p-2">
        <Input aria-label={`Search ${label.toLowerCase()}`} value={term} onChange={(e) => setTerm(e.target.value)} className="mb-2 h-8" autoFocus />
        {found.length === 0 ? (
          <p className="px-1 text-sm text-muted-foreground">{empty}</p>
        ) : (
          <ul role="listbox" aria-label={label} className="flex max-h-64 flex-col overflow-auto">
            {found.map((o) => (
              <li
                key={o.value}
                role="option"
                aria-selected={o.value === value}
                tabIndex={0}
                className={cn('cursor-pointer rounded px-2 py-1 text-sm hover:bg-accent', o.value === value && 'font-medium')}
                onClick={() => {
                  onSelect(o.value);
                  setOpen(false);
                  setTerm('');
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') {
                    onSelect(o.value);
                    setOpen(false);
                    setTerm('');
                  }
                }}
              >
                {o.label}
              </li>
            ))}
          </ul>
        )}
      </PopoverContent>
    </Popover>
  );
}
