import { describe, expect, it } from 'vitest';
import { runSummary } from './records';
import { boolean, either, keyed, list, nullable, number, oneOf, optional, record, row, shapeProblem, tagged, text } from './shape';

describe('shapes', () => {
  const order = record({ id: text, side: oneOf('buy', 'sell'), price: nullable(number), note: optional(text), fills: list(row(number, 2)) });
  const cases: [string, unknown, string | null][] = [
    ['a record that fits', { id: 'o1', side: 'buy', price: null, fills: [[1, 2]], extra: true }, null],
    ['a record with its optional member', { id: 'o1', side: 'sell', price: 3, note: 'x', fills: [] }, null],
    ['not an object', [1], 'the answer should be an object, not a list'],
    ['a missing member', { side: 'buy', price: 1, fills: [] }, '`id` is missing'],
    ['a member of another kind', { id: 5, side: 'buy', price: 1, fills: [] }, '`id` should be text, not a number'],
    ['a value it does not name', { id: 'o', side: 'hold', price: 1, fills: [] }, '`side` should be one of "buy", "sell", not "hold"'],
    ['null where it may not be', { id: 'o', side: 'buy', price: 1, note: null, fills: [] }, '`note` should be text, not null'],
    ['a short row deep inside', { id: 'o', side: 'buy', price: 1, fills: [[1, 2], [3]] }, '`fills[1]` should be a list of 2 or more, each a number, not 1 of them'],
    ['an item of the wrong kind', { id: 'o', side: 'buy', price: 1, fills: [[1, 'x']] }, '`fills[0][1]` should be a number, not text'],
  ];
  it.each(cases)('%s', (_what, value, want) => expect(shapeProblem(order, value)).toBe(want));

  it('reads tagged and keyed records, and either of two', () => {
    const source = tagged('type', { a: record({ type: oneOf('a'), n: number }), b: record({ type: oneOf('b'), on: boolean }) });
    const sources = keyed(source);
    expect(shapeProblem(sources, { s1: { type: 'a', n: 1 }, s2: { type: 'b', on: true } })).toBeNull();
    expect(shapeProblem(sources, { s1: { type: 'c' } })).toBe('`s1.type` should be one of "a", "b", not "c"');
    expect(shapeProblem(sources, { s1: { type: 'b', on: 1 } })).toBe('`s1.on` should be true or false, not a number');
    expect(shapeProblem(either(text, number), true)).toBe('the answer should be text or a number, not a boolean');
  });

  it("refuses a run whose failed outcome's message is not text", () => {
    const run = {
      id: 'u1',
      runner: { id: 'r1', type: 'simulation', name: 'x', status: 'ready', is_favorite: false, created_at: 't', last_run_at: null, paused_run: null, sweep: false, data: {}, algorithms: {}, config: { type: 'simulated', initial_holdings: {}, primary_quote_asset: 'usdt', maker_fee: 0, taker_fee: 0, margin: null } },
      outcome: { type: 'failed', message: 7 },
      started_at: 't',
      finished_at: 't',
      steps_completed: 0,
      steps_total: null,
      label: null,
      tags: [],
      results: null,
    };
    expect(shapeProblem(runSummary, run)).toBe('`outcome.message` should be text, not a number');
    expect(shapeProblem(runSummary, { ...run, outcome: { type: 'failed', message: 'no data' } })).toBeNull();
  });
});
