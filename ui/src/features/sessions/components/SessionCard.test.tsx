import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter } from '../../../lib/router';
import { fakeNative } from '../../../test/fakeNative';
import { useLiveSessionStore, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { toLocalSession } from '../model/localSession';
import { SessionCard } from './SessionCard';
import { SessionCardList } from './SessionCardList';

const session = toLocalSession({
  id: 'row-s1',
  session_id: 's1',
  provider: 'claude-code',
  project_name: 'alpha',
  file_name: 's1.jsonl',
  file_path: '/h/s1.jsonl',
  file_size: 100,
  session_start_time: 1_000_000,
  session_end_time: 2_000_000,
  synced_to_server: 0,
  processing_status: 'pending',
  created_at: 1,
  uploaded_at: 1,
});
const NoIcon = () => null;

afterEach(cleanup);

describe('the commit range of a row', () => {
  const equal = { ...session, firstCommitHash: 'abcdef1234', latestCommitHash: 'abcdef1234' };
  it.each([
    ['an ended session', equal, false, 'abcdef1', 'No commits during this session'],
    ['a live session', equal, true, 'abcdef1 → UNSTAGED', 'Unstaged changes from abcdef1234'],
    ['a running session without an end', { ...equal, sessionEndTime: null }, false, 'abcdef1 → UNSTAGED', 'Unstaged changes from abcdef1234'],
    ['an ended session with commits', { ...equal, latestCommitHash: '1234567aaa' }, false, 'abcdef1 → 1234567', 'Changes from abcdef1234 to 1234567aaa'],
  ])('%s', (_, s, live, text, tip) => {
    render(<SessionCard session={s} isActive={live} ProviderIcon={NoIcon} />);
    const range = screen.getByTestId('commit-range');
    expect(range.textContent).toBe(text);
    expect(range.getAttribute('title')).toBe(tip);
  });
});

describe('the times of a row', () => {
  const at = (d: number, h: number, m: number) => new Date(2026, 11, d, h, m, 10).toISOString();
  it.each([
    ['a session of one day', at(15, 8, 0), at(15, 22, 18), `${new Date(at(15, 8, 0)).toLocaleTimeString()} → ${new Date(at(15, 22, 18)).toLocaleTimeString()}`],
    ['a session past midnight', at(15, 8, 0), at(16, 22, 18), `${new Date(at(15, 8, 0)).toLocaleTimeString()} → Dec 16 ${new Date(at(16, 22, 18)).toLocaleTimeString()}`],
    ['a session still without an end', at(15, 8, 0), null, `${new Date(at(15, 8, 0)).toLocaleTimeString()} → N/A`],
  ])('%s', (_what, start, end, text) => {
    render(<SessionCard session={{ ...session, sessionStartTime: start, sessionEndTime: end }} ProviderIcon={NoIcon} />);
    expect(screen.getByTestId('time-range').textContent).toBe(text);
  });
});

describe('a row in Select mode', () => {
  it('names its box for the session it selects, and no two rows alike', () => {
    const other = { ...session, id: 'row-s2', sessionId: 's2', projectName: 'beta' };
    const later = { ...session, id: 'row-s3', sessionId: 's3', sessionStartTime: new Date(90_000_000).toISOString() };
    const unknown = { ...session, id: 'row-s4', sessionId: 's4', projectName: '', sessionStartTime: null as unknown as string };
    for (const s of [session, other, later, unknown]) render(<SessionCard session={s} onSelect={() => {}} ProviderIcon={NoIcon} />);
    const names = screen.getAllByRole('checkbox').map((b) => b.getAttribute('aria-label'));
    expect(names[0]).toMatch(/^Select the session in alpha, started /);
    expect(names[1]).toMatch(/^Select the session in beta, started /);
    // Same project, another start: another name.
    expect(names[2]).toMatch(/^Select the session in alpha, started /);
    expect(names[2]).not.toBe(names[0]);
    expect(names[3]).toBe('Select the session in an unknown project, start time unknown');
  });
});

describe('a session row from the keyboard', () => {
  it('is a tab stop that opens on Enter; Enter on its own buttons stays theirs', () => {
    const open = vi.fn();
    const process = vi.fn();
    render(<SessionCard session={session} ProviderIcon={NoIcon} onViewSession={open} onProcessSession={process} />);
    const row = screen.getByRole('link');
    expect(row.tabIndex).toBe(0);
    fireEvent.keyDown(row, { key: ' ' });
    expect(open).not.toHaveBeenCalled();
    fireEvent.keyDown(row, { key: 'Enter' });
    expect(open).toHaveBeenCalledWith('s1');
    fireEvent.keyDown(screen.getByTestId('ai-badge'), { key: 'Enter' });
    expect(open).toHaveBeenCalledTimes(1);
  });

  it('its AI button keeps the focus while the session it started is processed, and refuses presses meanwhile', () => {
    const process = vi.fn();
    const { rerender } = render(<SessionCard session={session} ProviderIcon={NoIcon} onProcessSession={process} />);
    const badge = screen.getByTestId('ai-badge') as HTMLButtonElement;
    badge.focus();
    fireEvent.click(badge);
    rerender(<SessionCard session={session} isProcessing ProviderIcon={NoIcon} onProcessSession={process} />);
    const busy = screen.getByTestId('ai-badge') as HTMLButtonElement;
    expect([busy.disabled, busy.getAttribute('aria-disabled'), document.activeElement === busy]).toEqual([false, 'true', true]);
    fireEvent.click(busy);
    rerender(<SessionCard session={session} ProviderIcon={NoIcon} onProcessSession={process} />);
    expect(document.activeElement).toBe(screen.getByTestId('ai-badge'));
    expect(process).toHaveBeenCalledTimes(1);
  });

  it('without an open action it is no link and no tab stop', () => {
    render(<SessionCard session={session} ProviderIcon={NoIcon} />);
    expect(screen.queryByRole('link')).toBeNull();
    expect(screen.getByTestId('session-card').hasAttribute('tabindex')).toBe(false);
  });
});

// The dashboard's list as it runs: activity tracked, nothing else drawing
// it again. LIVE holds for 120 s after the last write and not a moment
// longer, however the store's sweep falls.
describe('a session is LIVE for 120 s after its last write', () => {
  const T0 = 1_765_000_000_000;
  function Dashboard({ end }: { end: number }) {
    useSessionActivityTracking();
    return <SessionCardList sessions={[{ ...session, sessionStartTime: new Date(end - 60_000).toISOString(), sessionEndTime: new Date(end).toISOString() }]} />;
  }
  const live = () => screen.queryByText('LIVE') !== null;
  afterEach(() => {
    useLiveSessionStore.getState().clearAllActiveSessions();
    vi.useRealTimers();
  });

  it.each<[string, number, number | null, number]>([
    // [what, its end time, when the watcher saw it written, when LIVE must end] (ms from the start)
    ['written while shown', 0, 0, 120_000],
    ['its last line ended 100 s before the list opened', -100_000, null, 20_000],
    ['written 30 s after its last line says', -30_000, 0, 120_000],
    ['the list opened 7 s into a sweep', 7_000, 7_000, 127_000],
  ])('%s', async (_what, end, written, gone) => {
    vi.useFakeTimers();
    vi.setSystemTime(T0);
    fakeNative({});
    render(
      <MemoryRouter>
        <Dashboard end={T0 + end} />
      </MemoryRouter>,
    );
    if (written !== null) {
      await act(() => vi.advanceTimersByTimeAsync(written));
      act(() => useLiveSessionStore.getState().markSessionActive('s1'));
    }
    const now = () => Date.now() - T0;
    expect(live()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(gone - 1 - now()));
    expect(live()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(live()).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(live()).toBe(false);
  });
});
