// The frame's line while recording is paused: there at load when a pause
// began before the page, then following the native side's changes.
import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setTransport } from '../lib/bridge';
import { fakeNative } from '../test/fakeNative';
import { RecordingPausedBanner } from './RecordingPausedBanner';

afterEach(() => setTransport(null));

const deliver = (status: { paused: boolean; message: string | null }) =>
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

    await deliver({ paused: false, message: null });
    expect(screen.queryByTestId('recording-paused')).toBeNull();
  });

  it('shows a pause that began before the page was loaded', async () => {
    fakeNative({ get_recording_status: { paused: true, message: 'Recording paused: the disk is full' } });
    render(<RecordingPausedBanner />);
    expect(await screen.findByText('Recording paused: the disk is full')).toBeTruthy();
  });
});
