// The local check of a historical data range before it is sent: market data is published a
// month at a time, so a range may end no later than the last day of the previous month. The
// range is the engine's, whose end is exclusive: its last replayed day is the day before `end`.
import { apiRangeToDays, dayRangeMessage, dayRangeProblem, latestTodayCalendarDay } from '@/lib/dayRange';

export function checkHistoricalRange(start: string | undefined | null, end: string | undefined | null, now: Date): string | null {
  const today = latestTodayCalendarDay(now);
  if (!start || !end) return dayRangeMessage('incomplete', today);
  const days = apiRangeToDays(start, end);
  if (days === null) return 'The range is not a date.';
  const problem = dayRangeProblem(days.start, days.end, today);
  return problem === null ? null : dayRangeMessage(problem, today);
}
