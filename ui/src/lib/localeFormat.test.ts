import { describe, expect, it } from 'vitest';
import { localeDate, localeDateTime, localeNumber, localeTime, rangeEndText } from './localeFormat';

const DATES = [new Date(2024, 0, 5, 3, 7, 9), new Date(2025, 11, 31, 23, 59, 59), new Date(0), new Date(Number.NaN)];

// Every option set the views pass, and the defaults each kind fills in.
const OPTIONS: [string | undefined, Intl.DateTimeFormatOptions | undefined][] = [
  [undefined, undefined],
  ['en-US', { month: 'short', day: 'numeric' }],
  ['en-US', { month: 'short', day: 'numeric', year: 'numeric' }],
  ['en-US', { hour: '2-digit', minute: '2-digit', second: '2-digit' }],
  ['de-DE', { hour: 'numeric' }],
  ['en-GB', { weekday: 'long' }],
];

describe('locale formats', () => {
  it('write what the toLocale*String calls write, with cached formatters', () => {
    for (const d of DATES)
      for (const [locale, options] of OPTIONS)
        for (let twice = 0; twice < 2; twice++) {
          expect(localeTime(d, locale, options)).toBe(d.toLocaleTimeString(locale, options));
          expect(localeDate(d, locale, options)).toBe(d.toLocaleDateString(locale, options));
          expect(localeDateTime(d, locale, options)).toBe(d.toLocaleString(locale, options));
        }
  });

  it('keeps formats with different options apart', () => {
    const d = DATES[0];
    expect(localeDate(d, 'en-US', { month: 'short' })).toBe('Jan');
    expect(localeDate(d, 'en-US', { month: 'long' })).toBe('January');
    expect(localeDate(d, 'en-US')).toBe('1/5/2024');
  });

  it('writes numbers as toLocaleString does', () => {
    for (const n of [0, 1234567.891, -42, Number.NaN, Infinity])
      for (const locale of [undefined, 'de-DE'])
        expect(localeNumber(n, locale)).toBe(n.toLocaleString(locale));
  });
});

describe('the end of a time range', () => {
  const at = (...a: [number, number, number, number, number, number]) => new Date(...a);
  // [what, start, end, the date written before the end's time of day]
  it.each<[string, Date | null, Date, string]>([
    ['on the day it started', at(2026, 11, 15, 8, 0, 0), at(2026, 11, 15, 22, 18, 10), ''],
    ['the next day', at(2026, 11, 15, 8, 0, 0), at(2026, 11, 16, 22, 18, 10), 'Dec 16 '],
    ['a minute past midnight', at(2026, 11, 15, 23, 59, 0), at(2026, 11, 16, 0, 0, 30), 'Dec 16 '],
    ['the same day of another month', at(2026, 10, 16, 8, 0, 0), at(2026, 11, 16, 8, 0, 0), 'Dec 16 '],
    ['into the new year', at(2026, 11, 31, 23, 0, 0), at(2027, 0, 1, 1, 0, 0), 'Jan 1 '],
    ['without a start', null, at(2026, 11, 16, 22, 18, 10), ''],
  ])('%s', (_what, start, end, date) => {
    expect(rangeEndText(start, end)).toBe(date + end.toLocaleTimeString());
  });
});
