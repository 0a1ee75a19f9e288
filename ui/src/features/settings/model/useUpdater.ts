// The self-update's state for one view: the running version, the check,
// the download with installation and the restart, each step written to the
// updater log.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { UpdateMetadata } from '../../../lib/commands';
import { updateOrigin } from '../../../lib/version';
import {
  checkForUpdate,
  downloadAndInstallUpdate,
  loadRunningVersion,
  logUpdaterEvent,
  relaunch,
  type UpdaterLogDetails,
} from '../api/updater';

export interface UpdaterState {
  isChecking: boolean;
  isDownloading: boolean;
  isInstalling: boolean;
  hasUpdate: boolean;
  currentVersion: string | null;
  latestVersion: string | null;
  error: string | null;
  downloadProgress: number;
}

export const initialUpdaterState: UpdaterState = {
  isChecking: false,
  isDownloading: false,
  isInstalling: false,
  hasUpdate: false,
  currentVersion: null,
  latestVersion: null,
  error: null,
  downloadProgress: 0,
};

const UP_TO_DATE_MS = 3000;

/** The platform as the updater log describes it. */
export function describePlatform(platform: string, userAgent: string) {
  const p = platform.toLowerCase();
  const arch =
    userAgent.includes('x64') || userAgent.includes('x86_64')
      ? 'x86_64'
      : userAgent.includes('aarch64') || userAgent.includes('arm64')
        ? 'aarch64'
        : 'x86_64';
  const target =
    p.includes('mac') || p.includes('darwin')
      ? 'darwin-universal'
      : p.includes('linux')
        ? `linux-${arch}`
        : p.includes('win')
          ? `windows-${arch}`
          : 'unknown';
  return { platform: p, arch, target, endpoint: `${updateOrigin}/desktop/${target}/latest.json` };
}

export const UPDATE_CHECK_FAILED = 'Could not check for updates. Check the network connection and try again later; the updater log has the details.';

/** {message, stack, type} of a failure, for the log. */
export function errorDetails(e: unknown): UpdaterLogDetails {
  if (e instanceof Error) {
    const d: UpdaterLogDetails = { message: e.message, type: e.name };
    if (e.stack) d.stack = e.stack;
    return d;
  }
  return { message: String(e), type: typeof e };
}

// libcurl's words when no network leads to the feed's host (no DNS, no route);
// TLS, refused connections and bad answers stay errors.
const UNREACHABLE = /\b(Could not resolve (host|proxy)|Couldn't resolve (host|proxy)|Network is unreachable|No route to host)\b/i;

/** True when a failed check says only that the network does not reach the feed. */
export function isUnreachable(e: unknown): boolean {
  return UNREACHABLE.test(failureMessage(e, ''));
}

// The native side rejects with its one line of text: that is the message.
function failureMessage(e: unknown, fallback: string): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string' && e) return e;
  return fallback;
}

// Session storage lives as long as the program's window: a page reload or a
// second visit to Settings is the same run, a new start is another.
const VERSION_LOGGED = 'korvel.versionLogged';
function firstTimeThisRun(version: string): boolean {
  try {
    if (sessionStorage.getItem(VERSION_LOGGED) === version) return false;
    sessionStorage.setItem(VERSION_LOGGED, version);
  } catch {
    // No storage: a line too many rather than none.
  }
  return true;
}

export function useUpdater() {
  const [state, setState] = useState<UpdaterState>(initialUpdaterState);
  const [isUpToDate, setIsUpToDate] = useState(false);
  const update = useRef<UpdateMetadata | null>(null);
  const mounted = useRef(true);
  const patch = useCallback((p: Partial<UpdaterState>) => {
    if (mounted.current) setState((s) => ({ ...s, ...p }));
  }, []);

  useEffect(() => {
    mounted.current = true;
    loadRunningVersion().then(
      (v) => {
        patch({ currentVersion: v });
        if (firstTimeThisRun(v)) void logUpdaterEvent('INFO', `App version loaded: ${v}`);
      },
      (e) => void logUpdaterEvent('ERROR', 'Failed to get app version', { error: failureMessage(e, String(e)) }),
    );
    return () => {
      mounted.current = false;
    };
  }, [patch]);

  const checkForUpdates = useCallback(async () => {
    patch({ isChecking: true, error: null });
    const p = describePlatform(navigator.platform, navigator.userAgent);
    await logUpdaterEvent('INFO', 'Checking for updates', p);
    try {
      const found = await checkForUpdate();
      if (found) {
        await logUpdaterEvent('INFO', 'Update available', {
          currentVersion: found.currentVersion,
          latestVersion: found.version,
        });
        update.current = found;
        patch({ isChecking: false, hasUpdate: true, currentVersion: found.currentVersion, latestVersion: found.version });
      } else {
        await logUpdaterEvent('INFO', 'No update available - app is up to date');
        if (mounted.current) setIsUpToDate(true);
        patch({ isChecking: false, hasUpdate: false, error: null });
        setTimeout(() => {
          if (mounted.current) setIsUpToDate(false);
        }, UP_TO_DATE_MS);
      }
    } catch (e) {
      // The transfer's own words (host, TLS, curl) go to the log; the card shows one plain line.
      // A machine that is plainly offline is no fault of the updater's: a warning, not an error.
      if (isUnreachable(e)) {
        await logUpdaterEvent('WARN', 'Update check skipped: the update server cannot be reached', {
          error: failureMessage(e, String(e)),
        });
      } else {
        await logUpdaterEvent('ERROR', 'Failed to check for updates', errorDetails(e));
      }
      patch({ isChecking: false, error: UPDATE_CHECK_FAILED });
    }
  }, [patch]);

  const downloadAndInstall = useCallback(async () => {
    const u = update.current;
    if (!u) {
      await logUpdaterEvent('ERROR', 'Cannot download and install: No update available');
      patch({ error: 'No update available' });
      return;
    }
    await logUpdaterEvent('INFO', 'Starting download and install', { version: u.version });
    patch({ isDownloading: true, error: null, downloadProgress: 0 });
    let chunkCount = 0;
    let totalDownloaded = 0;
    try {
      await logUpdaterEvent('INFO', 'Calling downloadAndInstall on update instance');
      await downloadAndInstallUpdate(u, (ev) => {
        switch (ev.event) {
          case 'Started':
            void logUpdaterEvent('INFO', 'Download started', { contentLength: ev.data.contentLength });
            patch({ isDownloading: true });
            break;
          case 'Progress':
            chunkCount += 1;
            totalDownloaded += ev.data.chunkLength;
            if (chunkCount % 10 === 0)
              void logUpdaterEvent('INFO', `Download progress: ${chunkCount} chunks, ${totalDownloaded} bytes`);
            patch({ downloadProgress: 50 });
            break;
          case 'Finished':
            void logUpdaterEvent('INFO', 'Download finished, starting installation', { totalDownloaded, chunkCount });
            patch({ isDownloading: false, isInstalling: true, downloadProgress: 100 });
            break;
        }
      });
      await logUpdaterEvent('INFO', 'downloadAndInstall completed successfully');
      await logUpdaterEvent('INFO', 'Installation complete, preparing to relaunch app', {
        version: u.version,
        totalDownloaded,
      });
      patch({ isInstalling: false });
      await logUpdaterEvent('INFO', 'Calling relaunch() to restart the app');
      try {
        await relaunch();
        await logUpdaterEvent('WARN', 'Relaunch returned without error but app is still running');
      } catch (e) {
        const d = errorDetails(e);
        const extra = e && typeof e === 'object' ? (e as { code?: unknown; name?: unknown }) : {};
        if (typeof extra.code === 'string' || typeof extra.code === 'number') d.errorCode = extra.code;
        if (typeof extra.name === 'string') d.errorName = extra.name;
        await logUpdaterEvent('ERROR', 'Relaunch failed with error', d);
        throw e;
      }
    } catch (e) {
      await logUpdaterEvent('ERROR', 'Failed to download and install update', { ...errorDetails(e), version: u.version });
      patch({
        isDownloading: false,
        isInstalling: false,
        error: failureMessage(e, 'Failed to download and install update'),
      });
    }
  }, [patch]);

  return { ...state, isUpToDate, checkForUpdates, downloadAndInstall };
}
