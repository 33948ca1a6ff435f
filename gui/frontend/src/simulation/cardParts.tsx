// The pieces the setup cards are made of: the card frame and its list items, and the rows of
// the algorithm card (an instance each, or the members of a single account's group).
import type { ReactNode } from 'react';
import type { DataSourceDescription, Parameters, Runner } from '@/api/records';
import { Card } from '@/components/ui/basic';
import { cn } from '@/lib/cn';
import { formatCount } from '@/lib/format';
import { childAsAlgorithm, childrenOf, isGroup } from '@/setup/draft';

export function CountBadge({ children }: { children: ReactNode }) {
  return <span className="rounded-full bg-muted px-1.5 text-xs tabular-nums text-muted-foreground">{children}</span>;
}

export function SetupCard({ title, count, actions, disabled, children, label }: { title: string; count?: number; actions?: ReactNode; disabled: boolean; children: ReactNode; label: string }) {
  return (
    <Card className={cn('flex flex-col gap-2 p-3', disabled && 'pointer-events-none opacity-60')} aria-label={label} aria-disabled={disabled || undefined}>
      <div className="flex flex-wrap items-center gap-2" inert={disabled || undefined}>
        <h2 className="text-sm font-semibold">{title}</h2>
        {count !== undefined && count > 0 && <CountBadge>{formatCount(count)}</CountBadge>}
        <span className="ml-auto flex items-center gap-0.5">{actions}</span>
      </div>
      <div inert={disabled || undefined}>{children}</div>
    </Card>
  );
}

export function ListItem({
  title,
  description,
  leading,
  selected,
  onToggle,
  actions,
  testId,
}: {
  title: ReactNode;
  description?: ReactNode;
  leading?: ReactNode;
  selected?: boolean;
  onToggle?: () => void;
  actions?: ReactNode;
  testId?: string;
}) {
  const body = (
    <span className="flex min-w-0 flex-1 flex-col text-left">
      <span className="truncate text-sm font-medium">{title}</span>
      {description && <span className="truncate text-xs text-muted-foreground">{description}</span>}
    </span>
  );
  return (
    <li className={cn('flex items-center gap-2 rounded-md border px-2 py-1.5', selected && 'border-primary bg-primary/5')} data-testid={testId}>
      {leading}
      {onToggle ? (
        <button type="button" className="flex min-w-0 flex-1" aria-pressed={selected} onClick={onToggle}>
          {body}
        </button>
      ) : (
        body
      )}
      {actions}
    </li>
  );
}

// The title, followed by the definition's name in small muted text when it says more.
export function AlgorithmTitle({ title, name }: { title: string; name?: string }) {
  return (
    <>
      {title}
      {name && name !== title && <span className="ml-1.5 text-xs font-normal text-muted-foreground">{name}</span>}
    </>
  );
}

export interface AlgorithmRow {
  key: string;
  algorithm: { id: string; label?: string | null; parameters?: Parameters | null; data_sources: string[] };
  source: { kind: 'instance'; instanceId: string } | { kind: 'child'; instanceId: string; index: number };
  readsEverything?: boolean;
  children?: AlgorithmRow[];
}

// One row per instance; a single account holding one group shows the group's members.
export function algorithmRows(algorithms: Runner['algorithms'], data: Runner['data'], single: boolean): AlgorithmRow[] {
  const sources: Record<string, DataSourceDescription> = data;
  const memberRows = (instanceId: string, a: { id: string; parameters?: unknown }) =>
    childrenOf(a).map((child, index) => ({
      key: `${instanceId}/${index}`,
      algorithm: childAsAlgorithm(child, sources),
      source: { kind: 'child' as const, instanceId, index },
      ...(child.tickers === null ? { readsEverything: true } : {}),
    }));
  const entries = Object.entries(algorithms ?? {});
  if (single && entries.length === 1 && isGroup(entries[0][1])) return memberRows(entries[0][0], entries[0][1]);
  return entries.map(([instanceId, a]) => ({
    key: instanceId,
    algorithm: { id: a.id, label: a.label ?? null, parameters: a.parameters ?? null, data_sources: a.data_sources ?? [] },
    source: { kind: 'instance' as const, instanceId },
    ...(isGroup(a) ? { children: memberRows(instanceId, a) } : {}),
  }));
}

export function togetherFooter(count: number): string | null {
  return count < 2 ? null : `${count} algorithms on one account, traded together`;
}
