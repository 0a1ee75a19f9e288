// "5 minutes ago" style texts in English words.
const UNITS: [number, string][] = [
  [60, 'second'],
  [60, 'minute'],
  [24, 'hour'],
  [30, 'day'],
  [12, 'month'],
  [Infinity, 'year'],
];

export function relativeTime(value: string | number | null | undefined, withSuffix: boolean, now = Date.now()): string {
  const t = value === null || value === undefined || value === '' ? NaN : new Date(value).getTime();
  if (!Number.isFinite(t)) return 'Unknown';
  let diff = Math.abs(now - t) / 1000;
  const future = t > now;
  let unit = 'second';
  for (const [size, name] of UNITS) {
    unit = name;
    if (diff < size) break;
    diff /= size;
  }
  const n = Math.max(1, Math.round(diff));
  const text = unit === 'second' && n < 45 ? 'less than a minute' : `${n} ${unit}${n === 1 ? '' : 's'}`;
  if (!withSuffix) return text;
  return future ? `in ${text}` : `${text} ago`;
}
