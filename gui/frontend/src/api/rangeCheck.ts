// The local check of a historical data range before it is sent: market data is published a
// month at a time, so a range may end no later than the last day of the previous month.
import { formatIsoDay } from '@/lib/format';

const pad2 = (n: number) => String(n).padStart(2, '0');

export function checkHistoricalRange(start: string | undefined | null, end: string | undefined | null, now: Date): string | null {
  const localDay = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
  const utcDay = `${now.getUTCFullYear()}-${pad2(now.getUTCMonth() + 1)}-${pad2(now.getUTCDate())}`;
  const today = localDay > utcDay ? localDay : utcDay;
  const [ty, tm] = [Number(today.slice(0, 4)), Number(today.slice(5, 7))];
  const lastPublished = new Date(Date.UTC(ty, tm - 1, 0));
  const lastPublishedDay = `${lastPublished.getUTCFullYear()}-${pad2(lastPublished.getUTCMonth() + 1)}-${pad2(lastPublished.getUTCDate())}`;

  const startDay = start ? formatIsoDay(start) : null;
  const endDay = end ? formatIsoDay(end) : null;
  if ((start && startDay === null) || (end && endDay === null)) return 'The range is not a date.';
  if (startDay === null || endDay === null) return 'Set a range to add sources.';
  if (endDay > today) return 'The end date cannot be later than today.';
  if (endDay > lastPublishedDay) {
    const long = lastPublished.toLocaleDateString(undefined, { dateStyle: 'long', timeZone: 'UTC' });
    return `Market data is published a month at a time; the latest complete month ends on ${long}.`;
  }
  if (!(startDay < endDay)) return 'The end date must come after the start date.';
  return null;
}
