import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toLocalSession } from '../model/localSession';
import { SessionCard } from './SessionCard';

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
