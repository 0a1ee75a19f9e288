import { PROVIDER_ORDER, PROVIDER_SHORT_NAMES } from '../../../lib/providers';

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
  return `Process ${n} session(s) with ${what}? This may take a few minutes.`;
}

export function bulkSummary(mode: ProcessingMode, ok: number, failed: number): { type: 'warning' | 'success'; message: string } {
  if (failed > 0)
    return { type: 'warning', message: `Bulk ${modeWords(mode)} complete!\n✓ ${ok} successful\n✗ ${failed} failed` };
  return { type: 'success', message: `Bulk ${modeWords(mode)} complete! ${ok} sessions processed successfully.` };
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
  ...PROVIDER_ORDER.map((id): [string, string] => [id, PROVIDER_SHORT_NAMES[id]]),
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
