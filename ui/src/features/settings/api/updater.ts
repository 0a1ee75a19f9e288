// The self-update's native calls: the updater service, the restart and the
// updater log.
import { createChannel } from '../../../lib/bridge';
import { invokeCommand, invokeService, type DownloadEvent, type UpdateMetadata } from '../../../lib/commands';
import type { JsonValue } from '../../../lib/types';

export type UpdaterLogLevel = 'INFO' | 'WARN' | 'ERROR';
export type UpdaterLogDetails = { [key: string]: JsonValue };

/** Writes one line of the updater log; never fails (a failure goes to the console only). */
export async function logUpdaterEvent(
  level: UpdaterLogLevel,
  message: string,
  details?: UpdaterLogDetails | null,
): Promise<void> {
  try {
    await invokeCommand('log_updater_event_command', { level, message, details: details ?? null });
  } catch (e) {
    console.error('Failed to log updater event:', e);
  }
}

export const loadRunningVersion = () => invokeService('plugin:app|version');

/** The newer release the configured feed offers, or null. */
export const checkForUpdate = () => invokeService('plugin:updater|check');

/** Downloads and installs `update`; its progress goes to `onEvent` in order. */
export async function downloadAndInstallUpdate(
  update: UpdateMetadata,
  onEvent: (event: DownloadEvent) => void,
): Promise<void> {
  const channel = createChannel<DownloadEvent>(onEvent);
  try {
    await invokeService('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel.id });
  } finally {
    channel.close();
  }
}

/** Restarts the program; comes back only when it did not. */
export const relaunch = () => invokeService('plugin:process|restart');
