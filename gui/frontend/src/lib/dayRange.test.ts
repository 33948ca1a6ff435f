import { describe, expect, it } from 'vitest';
import { checkHistoricalRange } from '@/api/rangeCheck';
import {
  apiRangeToDays,
  dayRangeMessage,
  dayRangeProblem,
  dayRangeToApi,
  daysInRange,
  lastPublishedDay,
  lastPublishedMonth,
  nextCalendarDay,
} from './dayRange';

describe('the picked end day is included', () => {
  const cases: { start: string; end: string; apiEnd: string; days: number }[] = [
    { start: '2025-06-01', end: '2025-06-30', apiEnd: '2025-07-01T00:00:00.000Z', days: 30 },
    { start: '2024-02-01', end: '2024-02-29', apiEnd: '2024-03-01T00:00:00.000Z', days: 29 },
    { start: '2024-12-31', end: '2024-12-31', apiEnd: '2025-01-01T00:00:00.000Z', days: 1 },
    { start: '2025-03-29', end: '2025-04-02', apiEnd: '2025-04-03T00:00:00.000Z', days: 5 },
    { start: '2025-10-25', end: '2025-10-27', apiEnd: '2025-10-28T00:00:00.000Z', days: 3 },
  ];
  for (const c of cases)
    it(`${c.start}..${c.end}`, () => {
      const api = dayRangeToApi(c.start, c.end);
      expect(api).toEqual({ start: `${c.start}T00:00:00.000Z`, end: c.apiEnd });
      expect(apiRangeToDays(api.start, api.end)).toEqual({ start: c.start, end: c.end });
      expect(daysInRange(c.start, c.end)).toBe(c.days);
    });

  it('reads back no days from a date that does not read', () => {
    expect(apiRangeToDays('soon', '2025-07-01T00:00:00.000Z')).toBeNull();
    expect(() => nextCalendarDay('2025-02-30')).toThrow();
  });
});

describe('dayRangeProblem', () => {
  const today = '2025-07-15';
  const cases: [string | null, string | null, ReturnType<typeof dayRangeProblem>][] = [
    [null, '2025-06-30', 'incomplete'],
    ['2025-06-01', null, 'incomplete'],
    ['2025-06-01', '2025-07-16', 'future'],
    ['2025-06-01', '2025-07-01', 'unpublished'],
    ['2025-06-01', '2025-07-15', 'unpublished'],
    ['2025-07-01', '2025-06-30', 'inverted'],
    ['2025-06-30', '2025-06-30', null],
    ['2025-06-01', '2025-06-30', null],
  ];
  for (const [start, end, want] of cases) it(`${start}..${end}`, () => expect(dayRangeProblem(start, end, today)).toBe(want));

  it('words the unpublished month with its last day', () => {
    expect(dayRangeMessage('unpublished', today)).toBe(
      'Market data is published a month at a time; the latest complete month ends on June 30, 2025.',
    );
  });
});

describe('published months', () => {
  const cases: [string, string, string][] = [
    ['2025-07-15', '2025-06-01', '2025-06-30'],
    ['2025-03-01', '2025-02-01', '2025-02-28'],
    ['2024-03-31', '2024-02-01', '2024-02-29'],
    ['2025-01-10', '2024-12-01', '2024-12-31'],
  ];
  for (const [day, start, end] of cases)
    it(day, () => {
      expect(lastPublishedDay(day)).toBe(end);
      expect(lastPublishedMonth(day)).toEqual({ start, end });
    });
});

describe('the client check of an engine range', () => {
  const now = new Date(2025, 6, 15, 12);
  const cases: [string | null, string | null, string | null][] = [
    ['2025-06-01T00:00:00.000Z', '2025-07-01T00:00:00.000Z', null],
    ['2025-06-30T00:00:00.000Z', '2025-07-01T00:00:00.000Z', null],
    ['2025-06-01T00:00:00.000Z', '2025-07-02T00:00:00.000Z', 'Market data is published a month at a time; the latest complete month ends on June 30, 2025.'],
    ['2025-07-01T00:00:00.000Z', '2025-07-01T00:00:00.000Z', 'The end date must not come before the start date.'],
    ['2025-06-01T00:00:00.000Z', null, 'Set a range to add sources.'],
    ['2025-06-01T00:00:00.000Z', 'tomorrow', 'The range is not a date.'],
  ];
  for (const [start, end, want] of cases) it(`${start}..${end}`, () => expect(checkHistoricalRange(start, end, now)).toBe(want));
});
