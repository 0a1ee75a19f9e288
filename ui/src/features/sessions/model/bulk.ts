import { PROVIDER_ORDER, PROVIDER_NAMES } from '../../../lib/providers';

export type ProcessingMode = 'core' | 'full';

export interface BulkTarget {
  sessionId: string;
  provider: string;
  filePath: string;
  processingStatus: string;
}

/** In "full" mode sessions already analysed are left out; "core" takes all. */
export function takeForMode<T extends { processingStatus: string }>(candidates: readonly T[], mode: ProcessingMode): T[] {
  return mode === 'core' ? [...candidates] : candidates.filter((s) => s.processingStatus !== 'completed');
}

export const modeWords = (mode: ProcessingMode) => (mode === 'core' ? 'core metrics' : 'full processing');

export function confirmMessage(n: number, mode: ProcessingMode, withKey: boolean): string {
  const what = mode === 'core' ? 'core metrics only' : `full processing${withKey ? ' (including AI)' : ''}`;
  const skipped = mode === 'full' && !withKey ? ' No AI key is set: only the core metrics are calculated.' : '';
  return `Process ${n} session(s) with ${what}? This may take a few minutes.${skipped}`;
}

/**
 * What a bulk run did. Full processing without an AI key calculates only the
 * metrics: the summary says so, and why, and never calls that a full run.
 */
export function bulkSummary(
  mode: ProcessingMode,
  ok: number,
  failed: number,
  withKey = true,
): { type: 'warning' | 'success' | 'info'; message: string; aiSkipped: boolean } {
  if (mode === 'full' && !withKey) {
    const head = `Core metrics calculated for ${ok} ${ok === 1 ? 'session' : 'sessions'}; no AI summaries were made: no AI key is set.`;
    return failed > 0
      ? { type: 'warning', message: `${head}\n✗ ${failed} failed`, aiSkipped: true }
      : { type: 'info', message: head, aiSkipped: true };
  }
  if (failed > 0)
    return { type: 'warning', message: `Bulk ${modeWords(mode)} complete!\n✓ ${ok} successful\n✗ ${failed} failed`, aiSkipped: false };
  return { type: 'success', message: `Bulk ${modeWords(mode)} complete! ${ok} sessions processed successfully.`, aiSkipped: false };
}

export function rescanSummary(clear: boolean, processed: number, errors: number): { type: 'warning' | 'success'; message: string } {
  const head = clear ? 'Clear and rescan complete!' : 'Rescan complete!';
  if (errors > 0) return { type: 'warning', message: `${head}\n✓ ${processed} sessions processed\n✗ ${errors} errors` };
  return {
    type: 'success',
    message: clear
      ? `Clear and rescan complete! Found and processed ${processed} sessions with core metrics.`
      : `Rescan complete! Found and processed ${processed} sessions with core metrics.`,
  };
}

export const ALL_PROVIDERS = PROVIDER_ORDER;

export const PROVIDER_OPTIONS: ReadonlyArray<[string, string]> = [
  ['all', 'All Providers'],
  ...PROVIDER_ORDER.map((id): [string, string] => [id, PROVIDER_NAMES[id]]),
];

/**
 * A cancel flag shared by a run and the button that stops it: the session
 * under way finishes, no further one starts.
 */
export class CancelFlag {
  private set = false;
  cancel(): void {
    this.set = true;
  }
  get cancelled(): boolean {
    return this.set;
  }
}
