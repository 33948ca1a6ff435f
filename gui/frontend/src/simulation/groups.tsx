// The pieces of the algorithm card that group instances onto one account and link instances to
// data sources: the dialog that names a new group and its members, and the popover that links
// one instance (or one member) to the runner's sources.
import { useId, useMemo, useState } from 'react';
import { Check, Group, Loader2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, DialogTrigger, Popover, PopoverContent, PopoverTrigger } from '@/components/ui/overlay';
import { Tooltip } from '@/components/ui/tooltip';
import type { Runner } from '@/api/records';
import { cn } from '@/lib/cn';
import { groupLabel, validateChildLabel } from '@/setup/draft';

export interface LinkableSource {
  id: string;
  label: string;
}

// The runner's sources as the popover lists them: each under its ticker's symbol.
export function useLinkableSources(data: Runner['data'], tickerSymbol: (id: string) => string): LinkableSource[] {
  return useMemo(() => Object.entries(data ?? {}).map(([id, source]) => ({ id, label: tickerSymbol(String(source.ticker)) })), [data, tickerSymbol]);
}

export function AlgorithmSourcesPopover({
  sources,
  linked,
  onToggle,
  isBusy,
  disabled = false,
}: {
  sources: readonly LinkableSource[];
  linked: readonly string[];
  onToggle: (sourceId: string, wasLinked: boolean) => void;
  isBusy: boolean;
  // Another edit of the runner is under way: choosing waits for it (the spinner shows only here).
  disabled?: boolean;
}) {
  const [term, setTerm] = useState('');
  const wanted = term.trim().toLowerCase();
  const shown = sources.filter((s) => s.label.toLowerCase().includes(wanted));
  const count = linked.filter((id) => sources.some((s) => s.id === id)).length;
  return (
    <Popover onOpenChange={(open) => open && setTerm('')}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" className="h-7 px-2 text-xs" disabled={sources.length === 0}>
          {isBusy && <Loader2 className="animate-spin" aria-hidden />}
          {count === 1 ? '1 source' : `${count} sources`}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="flex w-60 flex-col gap-2 p-2">
        <Input className="h-8" placeholder="Search sources..." aria-label="Search sources" value={term} onChange={(e) => setTerm(e.target.value)} />
        {shown.length === 0 ? (
          <p className="px-2 py-1 text-sm text-muted-foreground">No source found.</p>
        ) : (
          <ul aria-label="Sources" className="flex flex-col">
            {shown.map((s) => {
              const on = linked.includes(s.id);
              return (
                <li key={s.id}>
                  <button
                    type="button"
                    aria-pressed={on}
                    disabled={isBusy || disabled}
                    className="flex w-full items-center gap-2 rounded-sm px-2 py-1 text-left text-sm hover:bg-accent disabled:opacity-50"
                    onClick={() => onToggle(s.id, on)}
                  >
                    <Check className={cn('size-4', !on && 'invisible')} aria-hidden />
                    {s.label}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </PopoverContent>
    </Popover>
  );
}

export interface GroupMember {
  title: string;
  name: string | undefined;
}

// Names a new group and each of its members; nothing is asked of the engine while a check fails.
export function GroupAlgorithmsDialog({
  members,
  disabled,
  onGroup,
}: {
  members: readonly GroupMember[];
  disabled: boolean;
  onGroup: (name: string, labels: string[]) => Promise<boolean>;
}) {
  const [open, setOpen] = useState(false);
  const [name, setName] = useState('');
  const [labels, setLabels] = useState<string[]>([]);
  const [attempted, setAttempted] = useState(false);
  const [busy, setBusy] = useState(false);
  const id = useId();
  const nameProblem = name.trim() === '' ? 'Give the group a name.' : null;
  const labelProblems = labels.map((l, i) => validateChildLabel(l, labels.filter((_, j) => j !== i)));

  const confirm = async () => {
    setAttempted(true);
    if (nameProblem !== null || labelProblems.some((p) => p !== null)) return;
    setBusy(true);
    try {
      if (await onGroup(name.trim(), labels.map((l) => l.trim()))) setOpen(false);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (next) {
          const titles = members.map((m) => m.title);
          setName(groupLabel(titles.map((label) => ({ label, algorithm: '', tickers: null }))));
          setLabels(titles);
          setAttempted(false);
        }
        if (!busy) setOpen(next);
      }}
    >
      <Tooltip content="Group the selected algorithms onto one account">
        <DialogTrigger asChild>
          <Button variant="ghost" size="icon" aria-label="Group selected algorithms" disabled={disabled || members.length < 2}>
            <Group aria-hidden />
          </Button>
        </DialogTrigger>
      </Tooltip>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{`Group ${members.length} algorithms`}</DialogTitle>
          <DialogDescription>
            One account, traded by all of them together and scored as one. Each sees the whole balance; the first to act takes what it takes, and the broker refuses the rest what is no
            longer there.
          </DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor={`${id}-name`}>Name</Label>
          <Input id={`${id}-name`} value={name} aria-describedby={`${id}-name-hint`} onChange={(e) => setName(e.target.value)} />
          <p id={`${id}-name-hint`} className="text-xs text-muted-foreground">
            How the group is named in the list and in every run&apos;s results.
          </p>
          {attempted && nameProblem && <p className="text-xs text-destructive">{nameProblem}</p>}
        </div>
        {members.map((m, i) => (
          <div key={i} className="flex flex-col gap-1">
            <Label htmlFor={`${id}-label-${i}`}>{`Label of ${m.title}`}</Label>
            <Input id={`${id}-label-${i}`} value={labels[i] ?? ''} onChange={(e) => setLabels(labels.map((l, j) => (j === i ? e.target.value : l)))} />
            {m.name && <p className="text-xs text-muted-foreground">{m.name}</p>}
            {attempted && labelProblems[i] && <p className="text-xs text-destructive">{labelProblems[i]}</p>}
          </div>
        ))}
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button disabled={busy} onClick={() => void confirm()}>
            {busy && <Loader2 className="animate-spin" aria-hidden />}
            Group
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
