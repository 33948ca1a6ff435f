// The fourth step: the algorithms that trade the balances, and which sources each reads (the
// members of a group on one account, for the kinds that hold one setup).
import { Trash2 } from 'lucide-react';
import { useGetAlgorithmsQuery } from '@/api/endpoints';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/overlay';
import { algorithmTitle, formatCount, formatCountOf } from '@/lib/format';
import { AddAlgorithmDialog, ConfigureAlgorithmDialog } from '../algorithms';
import {
  addDraftAlgorithm,
  groupChildrenOf,
  holdsOneSetup,
  isSweepKind,
  removeDraftAlgorithms,
  setDraftAlgorithmChild,
  setDraftAlgorithmParameters,
  toggleDraftAlgorithmSource,
  toggleRestriction,
  type SimulationDraft,
} from '../draft';
import type { StepProps } from './parts';

export function AlgorithmsStep({ draft, setDraft, creating, sourceLabel }: StepProps & { sourceLabel: (tickerId: string) => string }) {
  const definitionList = useGetAlgorithmsQuery().data ?? [];
  const definitionOf = (id: string) => definitionList.find((d) => d.id === id);
  const rowTitle = (a: SimulationDraft['algorithms'][number]) => algorithmTitle(a, definitionOf(a.id)?.name);
  const grouped = holdsOneSetup(draft.kind) && draft.algorithms.length >= 2;
  const children = grouped ? groupChildrenOf(draft) : [];
  const sourceIds = Object.keys(draft.dataSources);
  const taken = grouped ? children.map((c) => c.label) : draft.algorithms.map(rowTitle);
  return (
    <div className="flex flex-col gap-2 rounded-md border p-3">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">Algorithms</span>
        <AddAlgorithmDialog
          single={holdsOneSetup(draft.kind) && draft.algorithms.length === 0}
          sweep={isSweepKind(draft.kind)}
          joining={holdsOneSetup(draft.kind) && draft.algorithms.length > 0 ? { taken } : undefined}
          disabled={creating}
          onAdd={async (a) => {
            setDraft((d) => ({ ...d, algorithms: addDraftAlgorithm(d.algorithms, a) }));
            return true;
          }}
        />
      </div>
      {draft.algorithms.length === 0 ? (
        <p className="text-sm text-muted-foreground">No algorithms yet.</p>
      ) : (
        <ul className="flex flex-col gap-1" aria-label="Algorithms">
          {draft.algorithms.map((a, i) => {
            const linksShown = !isSweepKind(draft.kind) && !(holdsOneSetup(draft.kind) && draft.algorithms.length === 1);
            const reads = grouped && a.data_sources.length === 0 ? sourceIds : a.data_sources;
            return (
              <li key={a.key} className="flex flex-wrap items-center gap-2 text-sm">
                <b>{grouped ? children[i].label : rowTitle(a)}</b>
                <span className="text-muted-foreground">{grouped && children[i].tickers === null ? 'reads every source' : `${formatCountOf(reads.length, sourceIds.length)} sources`}</span>
                {linksShown &&
                  Object.entries(draft.dataSources).map(([id, d]) => (
                    <label key={id} className="flex items-center gap-1 text-xs">
                      <Checkbox
                        checked={reads.includes(id)}
                        aria-label={`${rowTitle(a)} reads ${sourceLabel(d.ticker)}`}
                        onCheckedChange={() =>
                          setDraft((x) => ({
                            ...x,
                            algorithms: grouped
                              ? x.algorithms.map((y) => (y.key === a.key ? { ...y, data_sources: toggleRestriction(y.data_sources, sourceIds, id) } : y))
                              : toggleDraftAlgorithmSource(x.algorithms, a.key, id),
                          }))
                        }
                      />
                      {sourceLabel(d.ticker)}
                    </label>
                  ))}
                <span className="ml-auto flex items-center">
                  <ConfigureAlgorithmDialog
                    algorithmId={a.key}
                    algorithm={a}
                    definition={definitionOf(a.id)}
                    child={grouped ? { label: children[i].label, taken: children.filter((_, j) => j !== i).map((c) => c.label) } : undefined}
                    onSave={async (parameters, child) => {
                      setDraft((x) => {
                        let list = setDraftAlgorithmParameters(x.algorithms, a.key, parameters);
                        if (child) list = setDraftAlgorithmChild(list, a.key, child);
                        return { ...x, algorithms: list };
                      });
                      return true;
                    }}
                  />
                  <Button variant="ghost" size="icon" className="size-7" aria-label={`Remove ${rowTitle(a)}`} onClick={() => setDraft((x) => ({ ...x, algorithms: removeDraftAlgorithms(x.algorithms, [a.key]) }))}>
                    <Trash2 aria-hidden />
                  </Button>
                </span>
              </li>
            );
          })}
        </ul>
      )}
      {grouped && <p className="text-xs text-muted-foreground">{formatCount(draft.algorithms.length)} algorithms on one account, traded together</p>}
    </div>
  );
}
