// The algorithm card of an instrument sweep: the one setup that runs on every instrument, shown
// as a single instance reading every source. Adding, removing and configuring change the setup
// and write it to every instrument; when the instruments have drifted apart the footer says so
// and offers to repair them.
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { describeApiError } from '@/api/errors';
import { useGetAlgorithmsQuery, useGetSimulationQuery } from '@/api/endpoints';
import type { Parameters, Runner } from '@/api/records';
import { algorithmNameMap, algorithmTitle, formatCountOf } from '@/lib/format';
import { toast } from '@/notifications/toast';
import { AddAlgorithmDialog, ConfigureAlgorithmDialog, type NewAlgorithm } from '@/setup/algorithms';
import { isGroup, type ChildSpec } from '@/setup/draft';
import { AlgorithmCard } from './AlgorithmCard';
import { algorithmRows, togetherFooter, type AlgorithmRow } from './cardParts';
import { useSymbols } from './cards';
import { useLinkableSources } from './groups';
import { setupMembers, setupOfMembers, sweepDrift, sweepSetup, type SweepSetup } from './sweep';
import { useSweepWrites } from './sweepWrites';

// The setup's row keeps its key whichever instance holds the setup first, so that a dialog
// open on it stays open while the runner changes under it.
const SETUP_ROW = 'setup';

const orNone = (parameters: Parameters): Parameters | null => (Object.keys(parameters).length > 0 ? parameters : null);

// The outcome of one write as the user reads it.
export function sweepWriteFailure(total: number, failed: number, description: string): string {
  return `${formatCountOf(total - failed, total)} changes went through, so the sweep will not run until the rest do. ${description}`;
}

export function SweepAlgorithmsCard({ simulation, disabled }: { simulation: Runner; disabled: boolean }) {
  const definitions = useGetAlgorithmsQuery();
  const names = algorithmNameMap(definitions.data);
  const symbols = useSymbols();
  // A refetch after the last write may still be on its way: no new plan on an old copy.
  const refetching = useGetSimulationQuery(simulation.id).isFetching;
  const writes = useSweepWrites(simulation, symbols.tickerSymbol);
  // The setup of the last write that did not go through everywhere ({setup: null}: a removal).
  const [unfinished, setUnfinished] = useState<{ setup: SweepSetup | null } | null>(null);
  const busy = writes.isWriting || refetching;

  const setup = sweepSetup(simulation);
  const drift = sweepDrift(simulation);
  const sourceIds = Object.keys(simulation.data ?? {});
  const sources = useLinkableSources(simulation.data, symbols.tickerSymbol);
  const title = setup ? algorithmTitle({ id: setup.id, label: null }, names.get(setup.id)) : '';
  const members = setup ? setupMembers(setup, title) : [];
  const grouped = setup !== null && isGroup(setup);
  const rows: AlgorithmRow[] = setup
    ? algorithmRows({ [SETUP_ROW]: { id: setup.id, label: null, parameters: setup.parameters, data_sources: sourceIds } }, simulation.data, true).map(
        (row) => (grouped ? row : { ...row, readsEverything: true }),
      )
    : [];

  const write = async (next: SweepSetup | null, success: string, failure: string): Promise<boolean> => {
    const target = next && { id: next.id, parameters: next.parameters };
    const result = await writes.apply(target);
    if (result.failed === 0) {
      if (result.total > 0) toast.success(success);
      setUnfinished(null);
      return true;
    }
    setUnfinished({ setup: target });
    toast.error(failure, { description: sweepWriteFailure(result.total, result.failed, describeApiError(result.error)) });
    return false;
  };

  const onAdd = async (algorithm: NewAlgorithm): Promise<boolean> => {
    const failure = 'The algorithm could not be added on every instrument.';
    const parameters = orNone(algorithm.parameters);
    if (setup === null) return write({ id: algorithm.id, parameters }, 'Algorithm added on every instrument.', failure);
    const label = (algorithm.label ?? '').trim() || names.get(algorithm.id) || algorithm.id.slice(0, 8);
    const joining: ChildSpec = { label, algorithm: algorithm.id, tickers: null, ...(parameters ? { parameters } : {}) };
    const together = [...members.map((m) => ({ ...m, tickers: null })), joining];
    return write(setupOfMembers(together), "Algorithm added. They trade each instrument's portfolio together.", failure);
  };

  const onRemove = async (keys: string[]): Promise<boolean> => {
    const failure = 'The algorithm could not be removed from every instrument.';
    if (!grouped) return write(null, 'Algorithm removed from every instrument.', failure);
    const gone = rows.filter((r) => keys.includes(r.key) && r.source.kind === 'child').map((r) => (r.source as { index: number }).index);
    const rest = members.filter((_, i) => !gone.includes(i));
    return write(setupOfMembers(rest), gone.length === 1 ? 'Algorithm removed.' : `${gone.length} algorithms removed.`, failure);
  };

  const configure = (row: AlgorithmRow) => {
    if (setup === null) return null;
    const definition = definitions.data?.find((d) => d.id === row.algorithm.id);
    if (row.source.kind === 'child') {
      const index = row.source.index;
      const member = members[index];
      const taken = members.filter((_, i) => i !== index).map((m) => m.label);
      return (
        <ConfigureAlgorithmDialog
          algorithmId={row.key}
          algorithm={row.algorithm}
          definition={definition}
          child={{ label: member.label, taken }}
          onSave={(parameters, child) => {
            const next = members.map((m, i) => {
              if (i !== index) return m;
              const changed: ChildSpec = { label: child?.label ?? m.label, algorithm: m.algorithm, tickers: m.tickers };
              const kept = orNone(parameters);
              return kept ? { ...changed, parameters: kept } : changed;
            });
            return write(setupOfMembers(next), 'Saved on every instrument.', 'The changes could not be saved on every instrument.');
          }}
        />
      );
    }
    return (
      <ConfigureAlgorithmDialog
        algorithmId={row.key}
        algorithm={row.algorithm}
        definition={definition}
        onSave={(parameters) =>
          write({ id: setup.id, parameters: orNone(parameters) }, 'Parameters saved on every instrument.', 'The parameters could not be saved on every instrument.')
        }
      />
    );
  };

  const repairing = unfinished !== null ? unfinished.setup : setup;
  const together = grouped ? togetherFooter(members.length) : null;
  const footer =
    together || drift ? (
      <div className="flex flex-col gap-1">
        {together && <p className="text-muted-foreground">{together}</p>}
        {drift && (
          <p className="flex items-center justify-between gap-2 text-destructive" data-testid="sweep-drift">
            <span>{drift}</span>
            {(unfinished !== null || setup !== null) && (
              <Button
                variant="outline"
                size="sm"
                disabled={busy}
                onClick={() => void write(repairing, 'Every instrument holds the setup again.', 'The sweep could not be repaired.')}
              >
                Repair
              </Button>
            )}
          </p>
        )}
      </div>
    ) : undefined;

  return (
    <AlgorithmCard
      rows={rows}
      single
      isRemoving={writes.isWriting}
      onRemove={onRemove}
      sources={sources}
      disabled={disabled}
      footer={footer}
      rowActions={(row) => configure(row)}
      addAction={
        <AddAlgorithmDialog
          sweep
          single={setup === null}
          joining={setup === null ? undefined : { taken: members.map((m) => m.label) }}
          disabled={disabled || busy || sourceIds.length === 0}
          onAdd={onAdd}
        />
      }
    />
  );
}
