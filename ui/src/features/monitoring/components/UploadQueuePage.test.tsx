import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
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
  it('Clear All Failed and Remove delete only after confirmation', async () => {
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
    fireEvent.click(await screen.findByRole('button', { name: 'Remove' }));
    await waitFor(() => expect(n.named('remove_queue_item')).toHaveLength(1));
    expect(n.named('remove_queue_item')[0].args).toEqual({ itemId: 'row-1' });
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
