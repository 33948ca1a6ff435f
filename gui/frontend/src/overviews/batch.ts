// One request per target, all sent at once; the outcome says which targets the engine took and
// which it refused, so that only the refused ones stay picked.

export interface BatchOutcome {
  succeeded: string[];
  failed: { id: string; error: unknown }[];
}

// `send` resolves to an RTK Query mutation result: `{ data }` or `{ error }`. A rejected promise
// counts as a refusal too: nothing is reported as done that did not answer with success.
export async function sendBatch<T>(
  targets: readonly T[],
  idOf: (t: T) => string,
  send: (t: T) => Promise<{ data?: unknown; error?: unknown }>,
): Promise<BatchOutcome> {
  const settled = await Promise.allSettled(targets.map((t) => send(t)));
  const outcome: BatchOutcome = { succeeded: [], failed: [] };
  settled.forEach((s, i) => {
    const id = idOf(targets[i]);
    if (s.status === 'rejected') outcome.failed.push({ id, error: s.reason });
    else if ('error' in s.value && s.value.error !== undefined) outcome.failed.push({ id, error: s.value.error });
    else outcome.succeeded.push(id);
  });
  return outcome;
}

// "1 simulation could not be started." / "3 simulations could not be started."
export function failureSentence(count: number, noun: string, verb: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'} could not be ${verb}.`;
}
