import '@testing-library/jest-dom/vitest';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import type { DateFilter } from '@/store/simulationSlices';
import { FilterCheckboxGroup } from '@/components/toolbarPopovers';
import { changeDateMode } from './filters';

// jsdom has no ResizeObserver; the check boxes only measure themselves with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

describe('changeDateMode', () => {
  const both: DateFilter = { mode: 'between', from: '2025-01-01', to: '2025-01-31' };
  const cases: [DateFilter, DateFilter['mode'], DateFilter][] = [
    [both, 'on', { mode: 'on', from: '2025-01-01', to: null }],
    [both, 'any', { mode: 'any', from: null, to: null }],
    [both, 'between', both],
    [{ mode: 'before', from: '2025-02-02', to: null }, 'between', { mode: 'between', from: '2025-02-02', to: null }],
  ];
  for (const [from, mode, want] of cases) it(`${from.mode} to ${mode}`, () => expect(changeDateMode(from, mode)).toEqual(want));
});

describe('FilterCheckboxGroup', () => {
  const OPTIONS = ['ready', 'running', 'paused', 'stopped', 'error'].map((v) => ({ value: v, label: v.toUpperCase() }));
  function Group({ seen }: { seen: string[][] }) {
    const [selected, setSelected] = useState<string[]>([]);
    return (
      <FilterCheckboxGroup
        label="Status"
        name="filter-status"
        options={OPTIONS}
        selected={selected}
        onChange={(next) => {
          seen.push(next);
          setSelected(next);
        }}
      />
    );
  }

  it('opens every option from "All" and returns to "All" when the last is unchecked', () => {
    const seen: string[][] = [];
    render(<Group seen={seen} />);
    const box = (label: string) => screen.getByRole('checkbox', { name: label });
    expect(box('All')).toBeChecked();
    expect(box('READY')).toBeDisabled();
    fireEvent.click(box('All'));
    expect(seen.at(-1)).toEqual(['ready', 'running', 'paused', 'stopped', 'error']);
    for (const label of ['READY', 'RUNNING', 'PAUSED', 'STOPPED']) fireEvent.click(box(label));
    expect(seen.at(-1)).toEqual(['error']);
    expect(box('All')).not.toBeChecked();
    fireEvent.click(box('ERROR'));
    expect(seen.at(-1)).toEqual([]);
    expect(box('All')).toBeChecked();
    expect(document.getElementById('filter-status-all')).not.toBeNull();
  });
});
