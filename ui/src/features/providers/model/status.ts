import type { ProviderConfig } from '../../../lib/types';

export type ProviderStatus = 'not-installed' | 'disabled' | 'local-only' | 'metrics-only' | 'full-sync';

export function deriveProviderStatus(
  config: ProviderConfig | null | undefined,
  directoryExists: boolean | undefined,
): ProviderStatus {
  if (directoryExists === false) return 'not-installed';
  if (!config || !config.enabled) return 'disabled';
  switch (config.syncMode) {
    case 'Nothing':
      return 'local-only';
    case 'Metrics Only':
      return 'metrics-only';
    case 'Transcript and Metrics':
      return 'full-sync';
    default:
      console.warn(`Invalid syncMode: ${String(config.syncMode)}. Defaulting to disabled.`);
      return 'disabled';
  }
}

export const STATUS_TEXTS: Record<ProviderStatus, { label: string; tooltip: string }> = {
  'not-installed': { label: 'Provider is not installed', tooltip: 'Not Installed - Provider directory not found' },
  disabled: { label: 'Provider is disabled', tooltip: 'Disabled - Provider is turned off' },
  'local-only': {
    label: 'Provider is processing locally only',
    tooltip: 'Local Only - Sessions stored locally, no cloud sync',
  },
  'metrics-only': {
    label: 'Provider is collecting metrics only',
    tooltip: 'Metrics Only - Only metrics synced, transcripts stay local',
  },
  'full-sync': {
    label: 'Provider has full synchronization enabled',
    tooltip: 'Full Sync - Complete session data synced to cloud',
  },
};

export function statusTexts(status: string): { label: string; tooltip: string } {
  return STATUS_TEXTS[status as ProviderStatus] ?? { label: 'Provider status', tooltip: 'Unknown status' };
}

export const clampIconSize = (size: number) => Math.min(48, Math.max(12, size));
