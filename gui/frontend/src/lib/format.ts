// Dates, durations and numbers as the pages show them, in the user's locale.

export const PLACEHOLDER = '—';

export function parseApiDate(text: string): Date {
  const ms = Date.parse(text);
  if (typeof text !== 'string' || Number.isNaN(ms)) throw new Error(`Invalid API date: ${text}`);
  return new Date(ms);
}

function tryDate(text: string | null): Date | null {
  if (text === null) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : new Date(ms);
}

export function formatDate(text: string | null): string | null {
  const d = tryDate(text);
  return d === null ? null : d.toLocaleDateString();
}

export function formatDateTime(text: string | null): string | null {
  const d = tryDate(text);
  return d === null ? null : d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function formatTimestamp(value: string | number | Date | null): string | null {
  if (value === null) return null;
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return null;
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function formatIsoDay(text: string | null): string | null {
  const d = tryDate(text);
  return d === null ? null : `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

export function toCalendarDay(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function formatCalendarDay(text: string | null): string | null {
  const d = tryDate(text);
  return d === null ? null : toCalendarDay(d);
}

const CALENDAR_DAY = /^(\d{4})-(\d{2})-(\d{2})$/;
export function parseCalendarDay(text: string): Date {
  const m = CALENDAR_DAY.exec(text);
  if (m) {
    const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
    const date = new Date(y, mo - 1, d);
    if (date.getFullYear() === y && date.getMonth() === mo - 1 && date.getDate() === d) return date;
  }
  throw new Error(`Invalid calendar day: ${text}`);
}

export function calendarDayToApiDate(day: string): string {
  parseCalendarDay(day);
  return `${day}T00:00:00.000Z`;
}

function wholeSeconds(ms: number): number {
  const s = Math.floor(ms / 1000);
  return Number.isFinite(s) && s > 0 ? s : 0;
}

export function formatDuration(ms: number): string {
  const total = wholeSeconds(ms);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function formatDurationWords(ms: number): string {
  let rest = wholeSeconds(ms);
  if (rest < 60) return 'less than a minute';
  const parts: string[] = [];
  for (const [size, word] of [
    [86400, 'day'],
    [3600, 'hour'],
    [60, 'minute'],
    [1, 'second'],
  ] as const) {
    const count = Math.floor(rest / size);
    rest -= count * size;
    if (count !== 0) parts.push(`${count} ${word}${count === 1 ? '' : 's'}`);
  }
  return parts.join(' ');
}

// Every number the pages show is written here, in the user's locale (none is named).
const formats = new Map<string, Intl.NumberFormat>();
function localeNumber(value: number, options: Intl.NumberFormatOptions): string {
  const key = JSON.stringify(options);
  let format = formats.get(key);
  if (!format) {
    format = new Intl.NumberFormat(undefined, options);
    formats.set(key, format);
  }
  return format.format(value);
}

const finiteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

// A number with at most `digits` fraction digits (and at least `least`); "—" when not finite.
export function formatNumber(value: number | null | undefined, digits: number, least = 0): string {
  if (!finiteNumber(value)) return PLACEHOLDER;
  return localeNumber(value, { minimumFractionDigits: least, maximumFractionDigits: digits });
}

// A count (orders, steps, runs, candles), grouped: 2,328 in English.
export function formatCount(value: number | null | undefined): string {
  return formatNumber(value, 0);
}

// "{part} of {whole}" with both counts grouped.
export function formatCountOf(part: number | null | undefined, whole: number | null | undefined): string {
  return `${formatCount(part)} of ${formatCount(whole)}`;
}

// A count with its noun, the noun plural unless the count is 1: "1 run", "2,328 orders".
export function formatCounted(value: number, noun: string, plural = `${noun}s`): string {
  return `${formatCount(value)} ${value === 1 ? noun : plural}`;
}

// A money amount: at most two fraction digits from 1 up, the price format below.
export function formatAmount(value: number | null | undefined): string {
  if (!finiteNumber(value)) return PLACEHOLDER;
  return Math.abs(value) >= 1 ? formatNumber(value, 2) : formatPrice(value);
}

// A holding or an order's quantity: at most eight fraction digits.
export function formatQuantity(value: number | null | undefined): string {
  return formatNumber(value, 8);
}

// A ratio such as a margin level, with exactly two fraction digits.
export function formatLevel(value: number | null | undefined): string {
  return formatNumber(value, 2, 2);
}

// A size in bytes: "B", whole "KB", "MB" with one decimal, and up from a gibibyte "GB" with two
// (or still "MB" where the largest unit is MB). Written with a point, as file sizes are.
export function formatBytes(n: number, largest: 'MB' | 'GB' = 'GB'): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${Math.round(n / 1024)} KB`;
  if (n < 1_073_741_824 || largest === 'MB') return `${(n / 1_048_576).toFixed(1)} MB`;
  return `${(n / 1_073_741_824).toFixed(2)} GB`;
}

export function formatPrice(value: number): string {
  if (!Number.isFinite(value)) return PLACEHOLDER;
  const magnitude = Math.abs(value);
  const digits = magnitude >= 1000 ? 2 : magnitude >= 1 ? 4 : 8;
  return localeNumber(value, { maximumFractionDigits: digits });
}

export function formatVolume(value: number): string {
  if (!Number.isFinite(value)) return PLACEHOLDER;
  return localeNumber(value, { notation: 'compact', maximumFractionDigits: Math.abs(value) >= 1 ? 2 : 4 });
}

// A signed percentage: "+" above zero, at most `digits` fraction digits (at least `least`).
export function formatPercent(value: number, digits = 2, least = 0): string {
  return `${value > 0 ? '+' : ''}${formatMagnitudePercent(value, digits, least)}`;
}

export function formatMagnitudePercent(value: number, digits = 2, least = 0): string {
  return `${localeNumber(value, { minimumFractionDigits: least, maximumFractionDigits: digits })}%`;
}

// A percentage that may be missing: null, undefined and non-finite values read "—".
export function formatPercentOrPlaceholder(value: number | null | undefined, signed: boolean, digits = 2, least = 0): string {
  if (!finiteNumber(value)) return PLACEHOLDER;
  return signed ? formatPercent(value, digits, least) : formatMagnitudePercent(value, digits, least);
}

export interface AlgorithmEntry {
  id: string;
  label?: string | null;
  parameters?: unknown;
}

export function algorithmNameMap(definitions: readonly { id: string; name: string }[] | undefined): Map<string, string> {
  return new Map((definitions ?? []).map((d) => [d.id, d.name]));
}

export function algorithmTitle(entry: AlgorithmEntry, definitionName?: string): string {
  if (entry.label) return entry.label;
  if (definitionName) return definitionName;
  return entry.id.slice(0, 8);
}

export function uniqueAlgorithmTitles(
  entries: Record<string, AlgorithmEntry>,
  names: Map<string, string>,
): Map<string, string> {
  const titles = new Map<string, string>();
  for (const [instanceId, entry] of Object.entries(entries)) titles.set(instanceId, algorithmTitle(entry, names.get(entry.id)));
  const counts = new Map<string, number>();
  for (const t of titles.values()) counts.set(t, (counts.get(t) ?? 0) + 1);
  for (const [instanceId, t] of titles) if ((counts.get(t) ?? 0) > 1) titles.set(instanceId, `${t} · ${instanceId.slice(0, 8)}`);
  return titles;
}
