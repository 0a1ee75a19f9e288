import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { sendToChannel, setTransport } from '../../../lib/bridge';
import { describePlatform, UPDATE_CHECK_FAILED, useUpdater } from './useUpdater';

type Sent = { cmd: string; args: Record<string, unknown> };
type Answer = { ok: true; value: unknown } | { ok: false; error: string };

const UPDATE = {
  rid: 7,
  currentVersion: '0.1.34',
  version: '0.2.0',
  date: null,
  body: '',
  rawJson: {},
};

// A native side that answers each command by name and keeps the log lines.
function fakeNative(
  answers: Record<string, (args: Record<string, unknown>) => Answer>,
  opts: { chunks?: number; logFails?: boolean; afterFirstChunk?: Promise<void> } = {},
) {
  const sent: Sent[] = [];
  const log: { level: string; message: string; details: unknown }[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw) as Sent;
    sent.push(m);
    if (m.cmd === 'log_updater_event_command') {
      if (opts.logFails) return JSON.stringify({ ok: false, error: 'disk full' });
      log.push(m.args as (typeof log)[number]);
      return JSON.stringify({ ok: true, value: null });
    }
    if (m.cmd === 'plugin:updater|download_and_install') {
      // Each message in its own task, as the window delivers them.
      const ch = m.args.onEvent as number;
      const send = async (msg: unknown) => {
        await new Promise((r) => setTimeout(r, 0));
        sendToChannel(ch, msg);
      };
      await send({ event: 'Started', data: { contentLength: 1000 } });
      for (let i = 0; i < (opts.chunks ?? 25); i++) {
        await send({ event: 'Progress', data: { chunkLength: 40 } });
        if (i === 0 && opts.afterFirstChunk) await opts.afterFirstChunk;
      }
      await send({ event: 'Finished' });
    }
    const a = answers[m.cmd];
    return JSON.stringify(a ? a(m.args) : { ok: false, error: `Command ${m.cmd} not found` });
  });
  return { sent, log };
}

const ok = (value: unknown) => () => ({ ok: true as const, value });
const fail = (error: string) => () => ({ ok: false as const, error });

afterEach(() => {
  cleanup();
  setTransport(null);
  sessionStorage.clear();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('useUpdater', () => {
  it('logs the version once per run, not at every visit of the page that shows it', async () => {
    const { log } = fakeNative({ 'plugin:app|version': ok('0.1.34') });
    for (let visit = 0; visit < 3; visit++) {
      const { result, unmount } = renderHook(() => useUpdater());
      await waitFor(() => expect(result.current.currentVersion).toBe('0.1.34'));
      unmount();
    }
    await new Promise((r) => setTimeout(r, 0));
    expect(log.map((l) => l.message)).toEqual(['App version loaded: 0.1.34']);
  });

  it('checks, downloads with its progress, installs and relaunches, logging every step', async () => {
    const { log, sent } = fakeNative({
      'plugin:app|version': ok('0.1.34'),
      'plugin:updater|check': ok(UPDATE),
      'plugin:updater|download_and_install': ok(null),
      'plugin:process|restart': fail('Failed to restart the program'),
    });
    const { result } = renderHook(() => useUpdater());
    await waitFor(() => expect(result.current.currentVersion).toBe('0.1.34'));

    await act(() => result.current.checkForUpdates());
    expect(result.current).toMatchObject({ hasUpdate: true, latestVersion: '0.2.0', isChecking: false, error: null });

    await act(() => result.current.downloadAndInstall());
    expect(sent.find((m) => m.cmd === 'plugin:updater|download_and_install')!.args).toMatchObject({ rid: 7 });
    expect(sent.some((m) => m.cmd === 'plugin:process|restart')).toBe(true);
    // The restart failed here: that is the state's error, and the download can start again.
    expect(result.current).toMatchObject({
      isDownloading: false,
      isInstalling: false,
      hasUpdate: true,
      downloadProgress: 100,
      error: 'Failed to restart the program',
    });

    expect(log.map((l) => `${l.level} ${l.message}`)).toEqual([
      'INFO App version loaded: 0.1.34',
      'INFO Checking for updates',
      'INFO Update available',
      'INFO Starting download and install',
      'INFO Calling downloadAndInstall on update instance',
      'INFO Download started',
      'INFO Download progress: 10 chunks, 400 bytes',
      'INFO Download progress: 20 chunks, 800 bytes',
      'INFO Download finished, starting installation',
      'INFO downloadAndInstall completed successfully',
      'INFO Installation complete, preparing to relaunch app',
      'INFO Calling relaunch() to restart the app',
      'ERROR Relaunch failed with error',
      'ERROR Failed to download and install update',
    ]);
    const byMessage = (m: string) => log.find((l) => l.message === m)!.details;
    expect(byMessage('Update available')).toEqual({ currentVersion: '0.1.34', latestVersion: '0.2.0' });
    expect(byMessage('Download started')).toEqual({ contentLength: 1000 });
    expect(byMessage('Download finished, starting installation')).toEqual({ totalDownloaded: 1000, chunkCount: 25 });
    expect(byMessage('Download progress: 10 chunks, 400 bytes')).toBeNull();
    expect(byMessage('Failed to download and install update')).toEqual({
      message: 'Failed to restart the program',
      type: 'string',
      version: '0.2.0',
    });
    expect((byMessage('Checking for updates') as { endpoint: string }).endpoint).toMatch(/\/desktop\/.*\/latest\.json$/);
  });

  it('shows 50 % from the first chunk until the download finishes', async () => {
    let go = () => {};
    const afterFirstChunk = new Promise<void>((r) => (go = r));
    fakeNative(
      {
        'plugin:app|version': ok('0.1.34'),
        'plugin:updater|check': ok(UPDATE),
        'plugin:updater|download_and_install': ok(null),
        'plugin:process|restart': ok(null),
      },
      { chunks: 3, afterFirstChunk },
    );
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdates());
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = result.current.downloadAndInstall();
    });
    await waitFor(() => expect(result.current.downloadProgress).toBe(50));
    expect(result.current).toMatchObject({ isDownloading: true, isInstalling: false });
    go();
    await act(() => done);
    expect(result.current).toMatchObject({ downloadProgress: 100, isDownloading: false, error: null });
  });

  it('refuses to download before a check found an update', async () => {
    const { log, sent } = fakeNative({ 'plugin:app|version': ok('0.1.34') });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.downloadAndInstall());
    expect(result.current.error).toBe('No update available');
    expect(log.find((l) => l.level === 'ERROR')).toMatchObject({
      message: 'Cannot download and install: No update available',
    });
    expect(sent.some((m) => m.cmd === 'plugin:updater|download_and_install')).toBe(false);
  });

  it('a failed check shows one plain line and logs the native failure with its details', async () => {
    const { log } = fakeNative({
      'plugin:app|version': fail('no version'),
      'plugin:updater|check': fail('The update endpoint must use https: http://x'),
    });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdates());
    expect(result.current).toMatchObject({
      isChecking: false,
      hasUpdate: false,
      error: UPDATE_CHECK_FAILED,
    });
    expect(log.find((l) => l.message === 'Failed to get app version')).toMatchObject({
      level: 'ERROR',
      details: { error: 'no version' },
    });
    expect(log.find((l) => l.message === 'Failed to check for updates')).toEqual({
      level: 'ERROR',
      message: 'Failed to check for updates',
      details: { message: 'The update endpoint must use https: http://x', type: 'string' },
    });
  });

  it.each([
    ['HTTP GET https://updates.korvel.dev failed: Could not resolve host: updates.korvel.dev', 'WARN'],
    ['HTTP GET https://updates.korvel.dev failed: Failed to connect to updates.korvel.dev port 443 after 3 ms: Network is unreachable', 'WARN'],
    ['HTTP GET https://updates.korvel.dev failed: Failed to connect to updates.korvel.dev port 443 after 1 ms: No route to host', 'WARN'],
    ['HTTP GET https://updates.korvel.dev failed: SSL certificate problem: unable to get local issuer certificate', 'ERROR'],
    ['HTTP GET https://updates.korvel.dev failed: Failed to connect to updates.korvel.dev port 443 after 1 ms: Connection refused', 'ERROR'],
    ['The update feed answered 503 Service Unavailable', 'ERROR'],
  ])('a check that fails with "%s" logs one %s line', async (error, level) => {
    const { log } = fakeNative({ 'plugin:app|version': ok('0.1.34'), 'plugin:updater|check': fail(error) });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdates());
    expect(result.current.error).toBe(UPDATE_CHECK_FAILED);
    const failures = log.filter((l) => l.level === 'WARN' || l.level === 'ERROR');
    expect(failures).toHaveLength(1);
    expect(failures[0].level).toBe(level);
    expect(JSON.stringify(failures[0].details)).toContain(error.slice(-30));
  });

  it('says "up to date" for 3 s after a check that found nothing', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    fakeNative({ 'plugin:app|version': ok('0.1.34'), 'plugin:updater|check': ok(null) });
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdates());
    expect(result.current.isUpToDate).toBe(true);
    expect(result.current.hasUpdate).toBe(false);
    act(() => void vi.advanceTimersByTime(2900));
    expect(result.current.isUpToDate).toBe(true);
    act(() => void vi.advanceTimersByTime(200));
    expect(result.current.isUpToDate).toBe(false);
  });

  it('installs and relaunches when the log command fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { sent } = fakeNative(
      {
        'plugin:app|version': ok('0.1.34'),
        'plugin:updater|check': ok(UPDATE),
        'plugin:updater|download_and_install': ok(null),
        'plugin:process|restart': ok(null),
      },
      { logFails: true },
    );
    const { result } = renderHook(() => useUpdater());
    await act(() => result.current.checkForUpdates());
    await act(() => result.current.downloadAndInstall());
    expect(sent.some((m) => m.cmd === 'plugin:process|restart')).toBe(true);
    expect(result.current.error).toBeNull();
    expect(errors).toHaveBeenCalledWith('Failed to log updater event:', 'disk full');
  });
});

describe('describePlatform', () => {
  it.each([
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux-x86_64'],
    ['Linux aarch64', 'Mozilla/5.0 (X11; Linux aarch64)', 'linux-aarch64'],
    ['MacIntel', 'Mozilla/5.0 (Macintosh)', 'darwin-universal'],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows-x86_64'],
    ['', 'Mozilla/5.0', 'unknown'],
  ])('%s / %s gives %s', (platform, ua, target) => {
    const d = describePlatform(platform, ua);
    expect(d.target).toBe(target);
    expect(d.endpoint).toBe(`https://updates.korvel.dev/desktop/${target}/latest.json`);
  });
});
