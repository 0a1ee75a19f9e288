// Figures of the dashboard and the projects page.
import { localeDate } from '../../../lib/localeFormat';

export function totalDuration(durations: readonly (number | null | undefined)[]): { main: string; unit: string; second?: string; secondUnit?: string } {
  const sum = durations.reduce<number>((a, d) => a + (d ?? 0), 0);
  const m = Math.floor(sum / 60_000);
  const h = Math.floor(m / 60);
  const d = Math.floor(h / 24);
  if (sum === 0) return { main: '0', unit: 'min' };
  const one = (n: number, singular: string, many: string) => (n === 1 ? singular : many);
  if (d > 0) return { main: String(d), unit: one(d, 'day', 'days'), second: String(h % 24), secondUnit: one(h % 24, 'hr', 'hrs') };
  if (h > 0) return { main: String(h), unit: one(h, 'hour', 'hours'), second: String(m % 60), secondUnit: 'min' };
  return { main: String(m), unit: one(m, 'minute', 'minutes') };
}

const KINDS: Record<string, { label: string; cls: string }> = {
  nodejs: { label: 'Node.js', cls: 'badge-success' },
  rust: { label: 'Rust', cls: 'badge-error' },
  python: { label: 'Python', cls: 'badge-info' },
  go: { label: 'Go', cls: 'badge-primary' },
  generic: { label: 'Generic', cls: 'badge-neutral' },
};

export const projectKind = (type: string) => KINDS[type] ?? { label: type, cls: 'badge-neutral' };

const stripGit = (s: string) => s.replace(/\.git$/, '');

/** Owner and name for GitHub origins; other hosts keep their address. */
export function repoText(githubRepo: string): string {
  return stripGit(githubRepo.replace(/^(https?:\/\/)?(www\.)?github\.com\//, '').replace(/^git@github\.com:/, ''));
}
// An SSH origin opens as its web address; the system opener takes web addresses only.
export const repoAddress = (githubRepo: string) =>
  stripGit(githubRepo.replace(/^git@github\.com:/, 'https://github.com/'));

export const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

export function shortDate(ms: number): string {
  return localeDate(new Date(ms), 'en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}
