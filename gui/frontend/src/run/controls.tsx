// The small controls of the run page's panels: a single-choice toggle group and a multi-select.
import type { ReactNode } from 'react';
import { ChevronDown } from 'lucide-react';
import { ToggleGroup } from 'radix-ui';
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
