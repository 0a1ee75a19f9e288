// Dates and numbers in the user's (or a given) locale. Each toLocale*String
// call builds a formatter, which costs milliseconds in the web view, and a
// list formats several dates per row: one formatter is kept per locale and
// options instead. The texts are those of the toLocale*String calls.

const dateFormats = new Map<string, Intl.DateTimeFormat>();
const numberFormats = new Map<string, Intl.NumberFormat>();
// A handful of call sites, each with fixed options; the bound is a guard.
const MAX_FORMATS = 64;

function cached<F>(cache: Map<string, F>, key: string, make: () => F): F {
  let f = cache.get(key);
  if (!f) {
    if (cache.size >= MAX_FORMATS) cache.clear();
    f = make();
    cache.set(key, f);
  }
  return f;
}

// The fields toLocaleDateString, toLocaleTimeString and toLocaleString add when the options name none.
const DATE_FIELDS = ['weekday', 'year', 'month', 'day'] as const;
const TIME_FIELDS = ['dayPeriod', 'hour', 'minute', 'second', 'fractionalSecondDigits'] as const;
const DATE_DEFAULTS = { year: 'numeric', month: 'numeric', day: 'numeric' } as const;
const TIME_DEFAULTS = { hour: 'numeric', minute: 'numeric', second: 'numeric' } as const;

type Kind = 'date' | 'time' | 'any';

function withDefaults(kind: Kind, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormatOptions {
  const o = options as Record<string, unknown>;
  if (o.dateStyle !== undefined || o.timeStyle !== undefined) return options;
  const hasDate = DATE_FIELDS.some((k) => o[k] !== undefined);
  const hasTime = TIME_FIELDS.some((k) => o[k] !== undefined);
  if (kind === 'date') return hasDate ? options : { ...options, ...DATE_DEFAULTS };
  if (kind === 'time') return hasTime ? options : { ...options, ...TIME_DEFAULTS };
  return hasDate || hasTime ? options : { ...options, ...DATE_DEFAULTS, ...TIME_DEFAULTS };
}

function formatDate(kind: Kind, d: Date, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  // The formatter throws where toLocale*String answers so.
  if (Number.isNaN(d.getTime())) return 'Invalid Date';
  const key = JSON.stringify([kind, locale ?? null, options]);
  return cached(dateFormats, key, () => new Intl.DateTimeFormat(locale, withDefaults(kind, options))).format(d);
}

/** As `d.toLocaleTimeString(locale, options)`. */
export function localeTime(d: Date, locale?: string, options: Intl.DateTimeFormatOptions = {}): string {
  return formatDate('time', d, locale, options);
}

/** As `d.toLocaleDateString(locale, options)`. */
export function localeDate(d: Date, locale?: string, options: Intl.DateTimeFormatOptions = {}): string {
  return formatDate('date', d, locale, options);
}

/** As `d.toLocaleString(locale, options)`. */
export function localeDateTime(d: Date, locale?: string, options: Intl.DateTimeFormatOptions = {}): string {
  return formatDate('any', d, locale, options);
}

/** As `n.toLocaleString(locale, options)`. */
export function localeNumber(n: number, locale?: string, options: Intl.NumberFormatOptions = {}): string {
  return cached(numberFormats, JSON.stringify([locale ?? null, options]), () => new Intl.NumberFormat(locale, options)).format(n);
}

/** Whether two times fall on one day of the local calendar. */
export function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * The end of a time range as a row shows it: its time of day, with its date
 * ("Dec 16 10:18:10 PM") when it falls on another day than the start, so a
 * session past midnight does not read as one of a few hours.
 */
export function rangeEndText(start: Date | null, end: Date): string {
  const time = localeTime(end);
  if (!start || Number.isNaN(start.getTime()) || Number.isNaN(end.getTime()) || sameLocalDay(start, end)) return time;
  return `${localeDate(end, 'en-US', { month: 'short', day: 'numeric' })} ${time}`;
}
