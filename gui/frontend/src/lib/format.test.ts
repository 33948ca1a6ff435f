import { describe, expect, it } from 'vitest';
import {
  calendarDayToApiDate,
  formatDuration,
  formatDurationWords,
  formatIsoDay,
  formatPercent,
  formatPrice,
  parseApiDate,
  uniqueAlgorithmTitles,
} from './format';

describe('durations', () => {
  const cases: [number, string, string][] = [
    [65_000, '01:05', '1 minute 5 seconds'],
    [3_725_000, '1:02:05', '1 hour 2 minutes 5 seconds'],
    [-5, '00:00', 'less than a minute'],
    [59_999, '00:59', 'less than a minute'],
    [86_401_000, '24:00:01', '1 day 1 second'],
    [172_803_000, '48:00:03', '2 days 3 seconds'],
    [NaN, '00:00', 'less than a minute'],
  ];
  for (const [ms, clock, words] of cases)
    it(String(ms), () => {
      expect(formatDuration(ms)).toBe(clock);
      expect(formatDurationWords(ms)).toBe(words);
    });
});

describe('numbers', () => {
  it('prices keep the digits their size needs', () => {
    expect(formatPrice(0.000123456789)).toBe((0.000123456789).toLocaleString(undefined, { maximumFractionDigits: 8 }));
    expect(formatPrice(1234.5678)).toBe((1234.5678).toLocaleString(undefined, { maximumFractionDigits: 2 }));
    expect(formatPrice(NaN)).toBe('—');
    expect(formatPrice(Infinity)).toBe('—');
  });
  it('percentages carry a plus sign above zero only', () => {
    expect(formatPercent(0)).toBe('0%');
    expect(formatPercent(3.14159)).toBe(`+${(3.14).toLocaleString()}%`);
    expect(formatPercent(-2)).toBe(`${(-2).toLocaleString()}%`);
  });
});

describe('dates', () => {
  it('reads and refuses', () => {
    expect(parseApiDate('2024-01-02T03:04:05Z').getTime()).toBe(Date.UTC(2024, 0, 2, 3, 4, 5));
    expect(() => parseApiDate('yesterday')).toThrow('Invalid API date: yesterday');
    expect(formatIsoDay('2024-01-31T23:59:59Z')).toBe('2024-01-31');
    expect(calendarDayToApiDate('2024-02-29')).toBe('2024-02-29T00:00:00.000Z');
    expect(() => calendarDayToApiDate('2023-02-29')).toThrow('Invalid calendar day: 2023-02-29');
    expect(() => calendarDayToApiDate('2024-2-1')).toThrow('Invalid calendar day: 2024-2-1');
  });
});

describe('uniqueAlgorithmTitles', () => {
  it('tells instances of one definition apart and leaves single ones plain', () => {
    const names = new Map([
      ['def-a', 'SMA crossover'],
      ['def-b', 'RSI'],
    ]);
    const titles = uniqueAlgorithmTitles(
      {
        '11111111-aaaa': { id: 'def-a' },
        '22222222-bbbb': { id: 'def-a', label: '' },
        '33333333-cccc': { id: 'def-b' },
        '44444444-dddd': { id: 'unknown-def' },
      },
      names,
    );
    expect(titles.get('11111111-aaaa')).toBe('SMA crossover · 11111111');
    expect(titles.get('22222222-bbbb')).toBe('SMA crossover · 22222222');
    expect(titles.get('33333333-cccc')).toBe('RSI');
    expect(titles.get('44444444-dddd')).toBe('unknown-');
  });
});
