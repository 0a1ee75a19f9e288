import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { MemoryRouter } from '../../../lib/router';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { fakeNative, SIGNED_IN } from '../../../test/fakeNative';
import { UploadQueuePage } from './UploadQueuePage';

const failed = {
  id: 'row-1',
  provider: 'codex',
  project_name: 'alpha',
  file_path: '/f/0c5c1e0a-8f6b-4a57-9f5e-2a7d7b1c9e11.jsonl',
  file_name: '0c5c1e0a-8f6b-4a57-9f5e-2a7d7b1c9e11.jsonl',
  queued_at: '',
  retry_count: 3,
  next_retry_at: null,
  last_error: 'Server said no',
  file_hash: null,
  file_size: 1536,
  session_id: 's',
  session_start_time: '2026-12-12T10:05:11.000Z',
  content: null,
  cwd: null,
};

function renderPage() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <MemoryRouter>
        <UploadQueuePage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('UploadQueuePage', () => {
  it('Clear All Failed and Remove act only after a confirmation that names the session and says it stays', async () => {
    const n = fakeNative({
      load_config_command: SIGNED_IN,
      get_upload_queue_items: { pending: [], failed: [failed] },
      get_upload_queue_status: { pending: 0, processing: 0, failed: 1, recent_uploads: [] },
      clear_failed_uploads: null,
      remove_queue_item: null,
    });
    renderPage();
    expect(await screen.findByText('Failed (3/3)')).toBeTruthy();
    expect(screen.getByText('0c5c1e0a')).toBeTruthy();
    expect(screen.getByText('1.5 KB')).toBeTruthy();
    fireEvent.click(screen.getByText('Clear All Failed'));
    expect(await screen.findByText('Clear All Failed?')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByText('Clear All Failed?')).toBeNull());
    expect(n.named('clear_failed_uploads')).toHaveLength(0);

    fireEvent.click(screen.getByLabelText('Remove from queue'));
    // The session by its project and start, never by its file; and what happens to it.
    const dialog = await screen.findByRole('dialog', { name: 'Remove from Queue?' });
    expect(dialog.textContent).toContain('This takes the session of alpha, started ');
    expect(dialog.textContent).toContain('The session stays in Korvel with its metrics and ratings');
    expect(dialog.textContent).not.toContain('0c5c1e0a');
    expect(dialog.textContent).not.toContain('deletes');
    fireEvent.click(await screen.findByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(n.named('remove_queue_item')).toHaveLength(1));
    expect(n.named('remove_queue_item')[0].args).toEqual({ itemId: 'row-1' });
  });

  it('an empty list says "complete" only when nothing waits, runs, retries or failed', async () => {
    const cases: Array<[{ pending: number; processing: number; failed: number }, string]> = [
      [{ pending: 0, processing: 18, failed: 0 }, '18 uploads are waiting or under way (an upload that failed is tried again).'],
      [{ pending: 1, processing: 0, failed: 0 }, '1 upload is waiting or under way (an upload that failed is tried again).'],
      [{ pending: 0, processing: 0, failed: 2 }, '2 uploads failed.'],
      [{ pending: 0, processing: 0, failed: 0 }, 'All uploads are complete'],
    ];
    for (const [counts, text] of cases) {
      fakeNative({
        load_config_command: SIGNED_IN,
        get_upload_queue_items: { pending: [], failed: [] },
        get_upload_queue_status: { ...counts, recent_uploads: [] },
      });
      renderPage();
      expect(await screen.findByText(text)).toBeTruthy();
      if (text !== 'All uploads are complete') expect(screen.queryByText('All uploads are complete')).toBeNull();
      cleanup();
    }
  });

  it('reaches every item it counts, page by page, and each row names its session', async () => {
    // The native answer: at most 200 of each list, from the offsets asked.
    const all = Array.from({ length: 240 }, (_, i) => ({
      ...failed,
      id: `row-p${i}`,
      last_error: null,
      retry_count: 0,
      project_name: i === 239 ? 'omega' : 'alpha',
      session_start_time: new Date(Date.UTC(2026, 11, 15, 8, 0, i)).toISOString(),
    }));
    const n = fakeNative({
      load_config_command: SIGNED_IN,
      get_upload_queue_items: (a: Record<string, unknown>) => {
        const from = Number(a.pendingOffset ?? 0);
        return { pending: all.slice(from, from + 200), failed: [], pending_total: 240, failed_total: 0 };
      },
      get_upload_queue_status: { pending: 240, processing: 0, failed: 0, recent_uploads: [] },
    });
    renderPage();
    await waitFor(() => expect(screen.getAllByTestId('queue-item')).toHaveLength(200));
    expect(screen.getByTestId('queue-footer').textContent).toBe('Showing 200 of 240 items (0 failed, 200 of 240 pending)');
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await waitFor(() => expect(screen.getAllByTestId('queue-item')).toHaveLength(240));
    expect(screen.getByTestId('queue-footer').textContent).toBe('Showing 240 items (0 failed, 240 pending)');
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
    expect(n.named('get_upload_queue_items').map((c) => c.args.pendingOffset)).toContain(200);
    const last = within(screen.getAllByTestId('queue-item')[239]).getByTestId('queue-item-session');
    expect(last.textContent).toBe(`omega started ${new Date(all[239].session_start_time).toLocaleString()}`);
  });

  it('a queue the native side does not offer yet is a notice, not an error', async () => {
    fakeNative({ load_config_command: SIGNED_IN });
    renderPage();
    expect(await screen.findByText(/not available in this version yet/)).toBeTruthy();
    expect(screen.queryByText(/Command get_upload_queue/)).toBeNull();
    expect((screen.getByText('Retry All Failed').closest('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('signed out shows only the notice', async () => {
    fakeNative({ load_config_command: { ...SIGNED_IN, apiKey: null } });
    renderPage();
    expect(await screen.findByText('Go to settings to log in')).toBeTruthy();
    expect(screen.queryByText('Queue Items')).toBeNull();
  });
});
