// The algorithm card: a runner's algorithm rows (a group's members folded below it), their
// selection and removal, and the actions the owner gives each row. It sends nothing itself:
// every action calls back.
import type { AlgorithmDefinition } from '@/api/records';
import { Fragment, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, Loader2, Trash2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Tooltip } from '@/components/ui/tooltip';
import { useGetAlgorithmsQuery } from '@/api/endpoints';
import { algorithmNameMap, algorithmTitle, formatCount } from '@/lib/format';
import { AlgorithmTitle, ListItem, SetupCard, type AlgorithmRow } from './cardParts';
import type { LinkableSource } from './groups';

// What a row reads, in the card's words.
export function readsText(row: AlgorithmRow, sources: readonly LinkableSource[]): string {
  const labels = row.algorithm.data_sources.map((id) => sources.find((s) => s.id === id)?.label ?? id.slice(0, 8));
  if (row.children) {
    const group = `Group of ${formatCount(row.children.length)}`;
    return labels.length === 0 ? `${group} · reads nothing yet` : `${group} · reads ${labels.join(', ')}`;
  }
  if (row.readsEverything) return 'Reads every source';
  return labels.length === 0 ? 'Reads nothing yet' : `Reads ${labels.join(', ')}`;
}

export interface AlgorithmCardProps {
  rows: AlgorithmRow[];
  isRemoving: boolean;
  // Resolves true when the removal went through (the selection is then cleared).
  onRemove: (keys: string[]) => Promise<boolean>;
  addAction?: ReactNode;
  rowActions?: (row: AlgorithmRow, definition: AlgorithmDefinition | undefined, parent?: AlgorithmRow) => ReactNode;
  // The actions on the rows picked; `clear` empties the selection (after one went through).
  selectionActions?: (keys: string[], clear: () => void) => ReactNode;
  footer?: ReactNode;
  sources: readonly LinkableSource[];
  // What a row reads, when the owner words it otherwise than readsText.
  describe?: (row: AlgorithmRow) => string;
  // Another edit of the owner's is under way: no removal starts meanwhile.
  isBusy?: boolean;
  single?: boolean;
  disabled?: boolean;
}

export function AlgorithmCard({
  rows,
  isRemoving,
  onRemove,
  addAction,
  rowActions,
  selectionActions,
  footer,
  sources,
  describe,
  isBusy = false,
  single = false,
  disabled = false,
}: AlgorithmCardProps) {
  const definitions = useGetAlgorithmsQuery();
  const list = definitions.data ?? [];
  const names = algorithmNameMap(list);
  const [selected, setSelected] = useState<string[]>([]);
  const [folded, setFolded] = useState<string[]>([]);
  const selection = rows.length > 1;
  const present = selected.filter((k) => rows.some((r) => r.key === k));
  const targets = selection ? present : rows.map((r) => r.key);
  const definitionOf = (id: string) => list.find((d) => d.id === id);

  const remove = async () => {
    if (await onRemove(targets)) setSelected([]);
  };
  const item = (row: AlgorithmRow, parent?: AlgorithmRow) => {
    const title = algorithmTitle(row.algorithm, names.get(row.algorithm.id));
    const isFolded = folded.includes(row.key);
    const fold = row.children && (
      <Button
        variant="ghost"
        size="icon"
        className="size-6"
        aria-label={isFolded ? 'Unfold the group' : 'Fold the group'}
        aria-expanded={!isFolded}
        onClick={() => setFolded((f) => (isFolded ? f.filter((k) => k !== row.key) : [...f, row.key]))}
      >
        {isFolded ? <ChevronRight aria-hidden /> : <ChevronDown aria-hidden />}
      </Button>
    );
    const toggle = selection && parent === undefined ? () => setSelected((s) => (s.includes(row.key) ? s.filter((k) => k !== row.key) : [...s, row.key])) : undefined;
    return (
      <Fragment key={row.key}>
        <ListItem
          testId={parent === undefined ? 'algorithm-row' : 'algorithm-member'}
          title={<AlgorithmTitle title={title} name={row.children ? undefined : names.get(row.algorithm.id)} />}
          description={describe ? describe(row) : readsText(row, sources)}
          leading={fold}
          selected={toggle !== undefined && present.includes(row.key)}
          onToggle={toggle}
          actions={rowActions && <span className="flex items-center gap-0.5">{rowActions(row, definitionOf(row.algorithm.id), parent)}</span>}
        />
        {row.children && !isFolded && (
          <li className="ml-6">
            <ul aria-label={`Members of ${title}`} className="flex flex-col gap-1">
              {row.children.map((c) => item(c, row))}
            </ul>
          </li>
        )}
      </Fragment>
    );
  };

  return (
    <SetupCard
      title={single && rows.length <= 1 ? 'Algorithm' : 'Algorithms'}
      label="Algorithms"
      count={rows.length > 1 ? rows.length : undefined}
      disabled={disabled}
      actions={
        <>
          {selection && (
            <>
              <Button variant="ghost" size="sm" disabled={present.length === rows.length} onClick={() => setSelected(rows.map((r) => r.key))}>
                Select all<span className="sr-only"> algorithms</span>
              </Button>
              <Button variant="ghost" size="sm" disabled={present.length === 0} onClick={() => setSelected([])}>
                Clear<span className="sr-only"> algorithm selection</span>
              </Button>
              {selectionActions?.(present, () => setSelected([]))}
            </>
          )}
          <Tooltip content={selection ? 'Remove selected algorithms' : 'Remove algorithm'}>
            <Button
              variant="ghost"
              size="icon"
              className="text-destructive"
              aria-label={selection ? 'Remove selected algorithms' : 'Remove algorithm'}
              disabled={targets.length === 0 || isRemoving || isBusy}
              onClick={() => void remove()}
            >
              {isRemoving ? <Loader2 className="animate-spin" aria-hidden /> : <Trash2 aria-hidden />}
            </Button>
          </Tooltip>
          {addAction}
        </>
      }
    >
      {rows.length === 0 ? (
        <p className="text-sm text-muted-foreground">{single ? 'No algorithm yet.' : 'No algorithms yet.'}</p>
      ) : (
        <ul aria-label="Algorithms" className="flex max-h-48 flex-col gap-1 overflow-auto">
          {rows.map((row) => item(row))}
        </ul>
      )}
      {footer && <div className="mt-2 text-xs">{footer}</div>}
    </SetupCard>
  );
}
