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

  it('without an open action it is no link and no tab stop', () => {
    render(<SessionCard session={session} ProviderIcon={NoIcon} />);
    expect(screen.queryByRole('link')).toBeNull();
    expect(screen.getByTestId('session-card').hasAttribute('tabindex')).toBe(false);
  });
});
