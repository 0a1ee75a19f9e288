// The frame's line while recording is paused: there at load when a pause
// began before the page, then following the native side's changes.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../lib/bridge';
import { fakeNative } from '../test/fakeNative';
import type { RecordingStatus } from '../lib/types';
import { RecordingPausedBanner } from './RecordingPausedBanner';

afterEach(() => {
  cleanup();
  setTransport(null);
});

const deliver = (status: RecordingStatus) =>
  act(async () => window.__korvelDeliver!('recording-status', status));

describe('RecordingPausedBanner', () => {
  it('shows a pause in the native words and goes away by itself when it ends', async () => {
    fakeNative({ get_recording_status: { paused: false, message: null } });
    render(<RecordingPausedBanner />);
    await act(async () => {});
    expect(screen.queryByTestId('recording-paused')).toBeNull();

    await deliver({ paused: true, message: 'Recording paused: the disk is full' });
    expect(screen.getByRole('status').textContent).toBe('Recording paused: the disk is full');
    await deliver({ paused: true, message: 'Recording paused: disk I/O error' });
    expect(screen.getAllByRole('status')).toHaveLength(1);
    expect(screen.getByRole('status').textContent).toBe('Recording paused: disk I/O error');
    // A host that names the reason: the banner says where and what to do.
    await deliver({ paused: true, message: 'Recording paused: the disk is full', reason: 'disk-full', folder: '/home/ada/.korvel' });
    expect(screen.getByTestId('recording-paused-what').textContent).toBe('Recording paused: the disk holding /home/ada/.korvel is full.');
    expect(screen.getByRole('status').textContent).toContain('Free some space on it.');

    await deliver({ paused: false, message: null });
    expect(screen.queryByTestId('recording-paused')).toBeNull();
  });

  it('shows a pause that began before the page was loaded', async () => {
    fakeNative({ get_recording_status: { paused: true, message: 'Recording paused: the disk is full' } });
    render(<RecordingPausedBanner />);
    expect(await screen.findByText('Recording paused: the disk is full')).toBeTruthy();
  });

  it.each<[string, RecordingStatus, string, string]>([
    ['a full disk', { paused: true, message: 'Recording paused: the disk is full', reason: 'disk-full', folder: '/data/korvel' },
      'Recording paused: the disk holding /data/korvel is full.', 'Free some space on it.'],
    ['a full disk, no folder', { paused: true, message: 'Recording paused: the disk is full', reason: 'disk-full', folder: null },
      'Recording paused: the disk is full.', 'Free some space on it.'],
    ['a database another program holds', { paused: true, message: 'Recording paused: the database is locked', reason: 'database-busy', folder: '/home/ada/.korvel' },
      'Recording paused: another program holds the session database in /home/ada/.korvel.', 'Close the other program'],
    ['a write error', { paused: true, message: 'Recording paused: Input/output error (os error 5)', reason: 'write-error', folder: '/home/ada/.korvel' },
      'Recording paused: Input/output error (os error 5)', 'Check that /home/ada/.korvel can be written.'],
    ['a reason this version does not know', { paused: true, message: 'Recording paused: something new', reason: 'other' as never, folder: '/x' },
      'Recording paused: something new', ''],
  ])('names %s and what to do', async (_, status, what, todo) => {
    fakeNative({ get_recording_status: status });
    render(<RecordingPausedBanner />);
    expect((await screen.findByTestId('recording-paused-what')).textContent).toBe(what);
    expect(screen.getByRole('status').textContent).toContain(todo);
  });
});
