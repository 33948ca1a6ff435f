// One row of the settings page: highlighted when the search matched it, dimmed when it did not.
import type { ReactNode } from 'react';
import { cn } from '@/lib/cn';
import { settingEmphasis, type SettingsSearch } from './search';

// One setting: label and description on the left, the control on the right (or below).
export function SettingRow({
  id,
  search,
  label,
  description,
  children,
  className,
}: {
  id: string;
  search: SettingsSearch;
  label: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  className?: string;
}) {
  const emphasis = settingEmphasis(id, search);
  return (
    <section
      data-setting={id}
      data-emphasis={emphasis}
      className={cn(
        'flex flex-col gap-3 rounded-lg border border-transparent p-3 transition-opacity',
        emphasis === 'highlighted' && 'border-primary bg-primary/5',
        emphasis === 'dimmed' && 'opacity-45',
        className,
      )}
    >
      <div className="flex flex-col gap-1">
        <h3 className="text-sm font-medium">{label}</h3>
        {description && <p className="text-sm text-muted-foreground">{description}</p>}
      </div>
      {children}
    </section>
  );
}

