import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { fakeNative } from '../../../test/fakeNative';
import { ContextFilesView } from './ContextFilesView';

const file = (relative_path: string, content: string) => ({ file_name: relative_path, file_path: `/w/${relative_path}`, relative_path, content, size: content.length });

function renderWith(files: unknown[]) {
  fakeNative({ scan_context_files: files });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <ContextFilesView session={{ sessionId: 's1', cwd: '/w' }} />
    </QueryClientProvider>,
  );
}

const open = () => screen.queryAllByTestId('context-file').filter((c) => c.querySelector('.border-t'));

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

describe('ContextFilesView', () => {
  it('says so when there is nothing', async () => {
    renderWith([]);
    expect(await screen.findByText('No context files found')).toBeTruthy();
  });

  it('opens cards one by one or all at once, and previews headings and list items as such', async () => {
    renderWith([file('CLAUDE.md', '# Rules\n\n- keep tests green\nplain'), file('docs/AGENTS.md', '## Agents')]);
    expect(await screen.findByText('2 files found')).toBeTruthy();
    expect(open()).toHaveLength(0);
    fireEvent.click(screen.getByText('Expand All'));
    expect(open()).toHaveLength(2);
    fireEvent.click(screen.getByText('docs/AGENTS.md'));
    expect(open()).toHaveLength(1);
    const card = open()[0];
    fireEvent.click(within(card).getByText('Preview'));
    expect(within(card).getByText('Rules').tagName).toBe('H1');
    expect(within(card).getByText('keep tests green').tagName).toBe('LI');
    expect(within(card).getByText('plain').tagName).toBe('P');
    // Back in raw, the highlighter (loaded on first opening) numbers the lines.
    fireEvent.click(within(card).getByText('Raw'));
    await waitFor(() => expect(card.querySelector('pre.select-none')?.textContent).toBe('1\n2\n3\n4'));
    fireEvent.click(screen.getByText('Collapse All'));
    expect(open()).toHaveLength(0);
  });
});
