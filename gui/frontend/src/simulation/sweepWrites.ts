// The requests behind a sweep plan: one at a time, additions first so that no instrument is
// left without an instance before its new one exists, then reconfigurations, then removals.
// A failed request does not stop the rest; the result counts the failures and keeps the first.
import { useCallback, useRef, useState } from 'react';
import { useAddSimulationAlgorithmMutation, useDeleteSimulationAlgorithmMutation, useUpdateSimulationAlgorithmMutation } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { planSize, sweepPlan, type SweepPlan, type SweepSetup, type SymbolOf, type WriteResult } from './sweep';

type Answer = { data?: unknown; error?: unknown };

export function useSweepWrites(runner: Runner, symbolOf: SymbolOf) {
  const [addAlgorithm] = useAddSimulationAlgorithmMutation();
  const [changeAlgorithm] = useUpdateSimulationAlgorithmMutation();
  const [deleteAlgorithm] = useDeleteSimulationAlgorithmMutation();
  const writing = useRef(0);
  const [isWriting, setWriting] = useState(false);
  const id = runner.id;

  const run = useCallback(
    async (plan: SweepPlan): Promise<WriteResult> => {
      writing.current += 1;
      setWriting(true);
      let failed = 0;
      let error: unknown = null;
      const note = (answer: Answer) => {
        if (!('error' in answer)) return;
        if (failed === 0) error = answer.error;
        failed += 1;
      };
      try {
        for (const algorithm of plan.add) note(await addAlgorithm({ id, algorithm: { ...algorithm } }));
        for (const c of plan.change)
          note(await changeAlgorithm({ id, algorithmId: c.instanceId, change: { type: 'change_parameters', params: c.params } }));
        for (const instanceId of plan.remove) note(await deleteAlgorithm({ id, algorithmId: instanceId }));
      } finally {
        writing.current -= 1;
        if (writing.current === 0) setWriting(false);
      }
      return { total: planSize(plan), failed, error };
    },
    [addAlgorithm, changeAlgorithm, deleteAlgorithm, id],
  );

  // Brings every instrument of the runner (or of `other`, a fresher copy of it) to `setup`.
  const apply = useCallback(
    (setup: SweepSetup | null, other?: Runner) => run(sweepPlan(other ?? runner, setup, symbolOf)),
    [run, runner, symbolOf],
  );

  return { apply, run, isWriting };
}
