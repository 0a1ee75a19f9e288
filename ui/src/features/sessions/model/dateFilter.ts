export const DATE_OPTIONS = [
  ['all', 'All Time'],
  ['last24hrs', 'Last 24 hrs'],
  ['today', 'Today'],
  ['yesterday', 'Yesterday'],
  ['this-week', 'This Week'],
  ['last-week', 'Last Week'],
  ['range', 'Range'],
] as const;

export type DateOption = (typeof DATE_OPTIONS)[number][0];

export interface DateFilter {
  option: DateOption | string;
  range?: { from: string; to: string };
}

/** Where a session's time must lie: from a lower bound on, or inside a window. */
export type DateWindow =
  | { kind: 'lower'; from: number }
  | { kind: 'window'; from: number; to: number; inclusiveEnd: boolean }
  | null;

const DAY_MS = 86_400_000;

const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d: Date, n: number) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);

/** A calendar date "YYYY-MM-DD" as its local midnight, or null. */
export function parseDay(text: string | undefined): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text ?? '');
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(y, mo - 1, d);
  return day.getFullYear() === y && day.getMonth() === mo - 1 && day.getDate() === d ? day : null;
}

/** The local calendar date of a time, as "YYYY-MM-DD". */
export function localDateText(d: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The time window of a filter; midnights are local, weeks begin on Sunday. */
export function dateWindow(f: DateFilter | undefined, now: Date = new Date()): DateWindow {
  if (!f) return null;
  const today = midnight(now);
  const sunday = addDays(today, -today.getDay());
  switch (f.option) {
    case 'last24hrs':
      return { kind: 'lower', from: now.getTime() - DAY_MS };
    case 'today':
      return { kind: 'lower', from: today.getTime() };
    case 'yesterday':
      return { kind: 'window', from: addDays(today, -1).getTime(), to: today.getTime(), inclusiveEnd: false };
    case 'this-week':
      return { kind: 'lower', from: sunday.getTime() };
    case 'last-week':
      return { kind: 'window', from: addDays(sunday, -7).getTime(), to: sunday.getTime(), inclusiveEnd: false };
    case 'range': {
      const from = parseDay(f.range?.from);
      const to = parseDay(f.range?.to);
      if (!from || !to) return null;
      const end = new Date(to.getFullYear(), to.getMonth(), to.getDate(), 23, 59, 59, 999);
      return { kind: 'window', from: from.getTime(), to: end.getTime(), inclusiveEnd: true };
    }
    default:
      return null;
  }
}

/** The stored filter text, or "all" when missing or not a filter. */
export function parseStoredDateFilter(text: string | null): DateFilter {
  if (!text) return { option: 'all' };
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === 'object' && typeof (v as DateFilter).option === 'string') {
      const f = v as DateFilter;
      const r = f.range;
      return r && typeof r.from === 'string' && typeof r.to === 'string'
        ? { option: f.option, range: { from: r.from, to: r.to } }
        : { option: f.option };
    }
  } catch {
    // not JSON: all time
  }
  return { option: 'all' };
}

/**
 * What the list says when it shows nothing: with a filter on, that the
 * filter hides the sessions and how to see them, not that none were found.
 */
export function emptyListText(f: { dateFilter: DateFilter; provider: string; project: string }): { title: string; text: string } {
  const dateLabel = DATE_OPTIONS.find(([o]) => o === f.dateFilter.option)?.[1] ?? f.dateFilter.option;
  const on: [string, string][] = [];
  if (f.dateFilter.option !== 'all' && dateWindow(f.dateFilter) !== null) on.push([`the date filter (${dateLabel})`, 'All Time']);
  if (f.provider !== 'all') on.push(['the provider filter', 'All Providers']);
  if (f.project !== 'all') on.push(['the project filter', 'All Projects']);
  if (on.length === 0) return { title: 'No sessions found', text: "Sessions will appear here as they're detected by the file watchers" };
  const and = (xs: string[]) => (xs.length === 1 ? xs[0] : `${xs.slice(0, -1).join(', ')} and ${xs[xs.length - 1]}`);
  const which = and(on.map(([w]) => w));
  return {
    title: 'No sessions match the filters',
    text: `${which.charAt(0).toUpperCase()}${which.slice(1)} ${on.length === 1 ? 'hides' : 'hide'} every session: choose ${and(on.map(([, all]) => all))} to see the others.`,
  };
}
