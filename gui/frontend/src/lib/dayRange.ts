// Calendar-day ranges as every dialog picks them, and as the engine receives them.
//
// A range the user picks names its first and its last day, and both are included: "June 1 to
// June 30" replays all of June. The engine reads a range's end as exclusive, so the last day is
// sent as the next day at midnight UTC, and the day count includes both ends. Every dialog that
// turns days into an engine range, or an engine range back into days, goes through this module.
import { calendarDayToApiDate, formatIsoDay, parseCalendarDay, toCalendarDay } from './format';

const pad2 = (n: number) => String(n).padStart(2, '0');
const DAY_MS = 86_400_000;

function utcDay(d: Date): string {
  return `${String(d.getUTCFullYear()).padStart(4, '0')}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

// The calendar day after `day` ("2025-06-30" gives "2025-07-01").
export function nextCalendarDay(day: string): string {
  const d = parseCalendarDay(day);
  return toCalendarDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1));
}

export function previousCalendarDay(day: string): string {
  const d = parseCalendarDay(day);
  return toCalendarDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1));
}

export interface ApiRange {
  start: string;
  end: string;
}

// The engine's range for the picked days: the first day at midnight UTC, and the day after the
// last one at midnight UTC (the engine's end is exclusive, the picked last day is not).
export function dayRangeToApi(start: string, end: string): ApiRange {
  return { start: calendarDayToApiDate(start), end: calendarDayToApiDate(nextCalendarDay(end)) };
}

// The picked days of an engine range: the inverse of dayRangeToApi. Null for a date that does
// not read.
export function apiRangeToDays(start: string, end: string): { start: string; end: string } | null {
  const first = formatIsoDay(start);
  const after = formatIsoDay(end);
  if (first === null || after === null) return null;
  return { start: first, end: previousCalendarDay(after) };
}

// Today in the local calendar, and the later of the local and the UTC day (the engine dates
// in UTC, so a user west of Greenwich may already be on the engine's next day).
export function todayCalendarDay(now: Date): string {
  return toCalendarDay(now);
}

export function latestTodayCalendarDay(now: Date): string {
  const local = toCalendarDay(now);
  const utc = utcDay(now);
  return local > utc ? local : utc;
}

// Market data is published a whole month at a time: the last day of the month before `day`'s.
export function lastPublishedDay(day: string): string {
  const d = parseCalendarDay(day);
  return toCalendarDay(new Date(d.getFullYear(), d.getMonth(), 0));
}

export function lastPublishedMonth(day: string): { start: string; end: string } {
  const end = lastPublishedDay(day);
  return { start: `${end.slice(0, 8)}01`, end };
}

export type DayRangeProblem = 'incomplete' | 'future' | 'unpublished' | 'inverted';

// What keeps a picked range from being fetched, checked in this order. Both ends are included,
// so a range of one day (start = end) is sound; only a start after the end is inverted.
export function dayRangeProblem(start: string | null, end: string | null, today: string): DayRangeProblem | null {
  if (!start || !end) return 'incomplete';
  if (end > today) return 'future';
  if (end > lastPublishedDay(today)) return 'unpublished';
  if (start > end) return 'inverted';
  return null;
}

export function longDay(day: string): string {
  return parseCalendarDay(day).toLocaleDateString(undefined, { dateStyle: 'long' });
}

export function dayRangeMessage(problem: DayRangeProblem, today: string): string {
  switch (problem) {
    case 'incomplete':
      return 'Set a range to add sources.';
    case 'future':
      return 'The end date cannot be later than today.';
    case 'unpublished':
      return `Market data is published a month at a time; the latest complete month ends on ${longDay(lastPublishedDay(today))}.`;
    case 'inverted':
      return 'The end date must not come before the start date.';
  }
}

// The number of days the range replays, both ends included (rounded, so that a daylight-saving
// shift between the two local midnights does not count).
export function daysInRange(start: string, end: string): number {
  const from = parseCalendarDay(start).getTime();
  const to = parseCalendarDay(end).getTime();
  return Math.round((to - from) / DAY_MS) + 1;
}
