import { fixedSizeObserver } from '../../test/resizeObserver';
import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { SearchPicker } from './controls';
import { cleanTags, failureMessage, isNothingRecorded, recordedNothing, runMarginStanding, RunOutcome, sameTags, slideDuration } from './widgets';
import type { MarginResult, RunResults } from '@/api/records';

globalThis.ResizeObserver ??= fixedSizeObserver();

const margin = (over: Partial<MarginResult>): MarginResult => ({
  peak_leverage: 2,
  lowest_margin_level: 1.2,
  interest_paid: {},
  margin_calls: 0,
  liquidations: 0,
  bankruptcy: null,
  ...over,
});
const results = (...accounts: MarginResult[]): RunResults => ({
  algorithms: Object.fromEntries(accounts.map((m, i) => [`a${i}`, { net_worth: null, margin: m }])),
});

describe('run widgets', () => {
  it('stores tags trimmed, without empties and duplicates, in order', () => {
    expect(cleanTags(['a', ' a ', '', 'b'])).toEqual(['a', 'b']);
    expect(sameTags(['a', 'b'], ['a', 'b'])).toBe(true);
    expect(sameTags(['b', 'a'], ['a', 'b'])).toBe(false);
  });

  it.each([
    ['two of three bankrupt', results(margin({ bankruptcy: { shortfall: 1, at: 'x' } }), margin({ bankruptcy: { shortfall: 2, at: 'x' } }), margin({})), 'bankrupt', '2 of 3 accounts ended bankrupt.'],
    ['one bankrupt account', results(margin({ liquidations: 1, bankruptcy: { shortfall: 1, at: 'x' } })), 'bankrupt', 'The liquidation did not cover the loans; the shortfall was written off.'],
    ['liquidated once', results(margin({ liquidations: 1 })), 'liquidated', 'The account was liquidated once during the run.'],
    ['liquidated three times', results(margin({ liquidations: 2 }), margin({ liquidations: 1 })), 'liquidated', 'The account was liquidated 3 times during the run.'],
  ])('%s', (_name, r, standing, hint) => {
    expect(runMarginStanding(r)).toEqual({ standing, hint });
  });

  it('shows no standing for margin calls alone or spot runs', () => {
    expect(runMarginStanding(results(margin({ margin_calls: 4 })))).toBeNull();
    expect(runMarginStanding({ algorithms: { a: { net_worth: null } } })).toBeNull();
    expect(runMarginStanding(null)).toBeNull();
  });

  it.each([
    ['completed', 'Completed'],
    ['cancelled', 'Cancelled'],
    ['failed', 'Failed'],
    ['paused', 'paused'],
  ])('names the outcome %s', (type, text) => {
    render(<RunOutcome outcome={{ type }} />);
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it('slides a long id there and back in twice the longer of 900 ms and 18 ms a pixel', () => {
    expect([slideDuration(10), slideDuration(100)]).toEqual([1800, 3600]);
  });
});

describe('a run that ended early', () => {
  it.each([
    ['a failed run with its reason', { type: 'failed', message: ' No data plane is configured. ' }, 'No data plane is configured.'],
    ['a failed run without one', { type: 'failed' }, 'The engine gave no reason.'],
    ['a completed run', { type: 'completed' }, null],
    ['no outcome', null, null],
  ])('%s', (_what, outcome, want) => expect(failureMessage(outcome)).toBe(want));

  it.each([
    ['failed before its first step', { outcome: { type: 'failed' }, steps_completed: 0 }, true],
    ['failed along the way', { outcome: { type: 'failed' }, steps_completed: 12 }, false],
    ['paused at once', { outcome: { type: 'paused' }, steps_completed: 0 }, false],
    ['completed', { outcome: { type: 'completed' }, steps_completed: 720 }, false],
  ])('%s', (_what, run, want) => expect(recordedNothing(run)).toBe(want));

  const refusal = (status: number, error: string) => ({ status, data: { result: 'Error', message: 'Performance data not found', details: { error } } });
  it.each([
    ['no timeline', refusal(404, 'Run f has no recorded timeline for algorithm a'), true],
    ['no order journal', refusal(404, 'Run f has no recorded order journal for algorithm a'), true],
    ['an unknown run', refusal(404, 'Run f of runner r not found'), false],
    ['a refused query', refusal(400, 'Run f has no recorded timeline for algorithm a'), false],
    ['no answer', { status: 'FETCH_ERROR', error: 'down' }, false],
  ])('a refusal for %s', (_what, failure, want) => expect(isNothingRecorded(failure)).toBe(want));
});

describe('the search picker', () => {
  it('finds options by label, picks one, and says when the search matches none', () => {
    const picked: string[] = [];
    render(
      <SearchPicker
        label="Market"
        value="b"
        options={[
          { value: 'b', label: 'BTCUSDT' },
          { value: 'e', label: 'ETHUSDT' },
        ]}
        onSelect={(v) => picked.push(v)}
        empty="No matching market."
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Market' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search market' }), { target: { value: 'eth' } });
    fireEvent.click(screen.getByRole('option', { name: 'ETHUSDT' }));
    expect(picked).toEqual(['e']);
    fireEvent.click(screen.getByRole('button', { name: 'Market' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search market' }), { target: { value: 'doge' } });
    expect(screen.getByText('No matching market.')).toBeInTheDocument();
  });
});
