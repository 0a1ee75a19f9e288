import { gzipSync } from 'node:zlib';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { loadSessionContentPreview, useSessionContent } from '../api/useSessionContent';
import type { DisplayBlock, DisplayMessage, Timeline } from '../model/display';
import { ActiveSessionCard, type ActiveSession } from './ActiveSessionCard';
import { ContentBlockList } from './ContentBlockList';
import { MarkdownText } from './MarkdownText';
import { TranscriptList } from './TranscriptList';
import { TranscriptTab, UNREADABLE_CHARACTERS_NOTICE } from './TranscriptTab';
import { useTranscriptSettings } from './useTranscriptSettings';

type Sent = { cmd: string; args: Record<string, unknown> };

function fakeNative(answer: (m: Sent) => unknown) {
  const sent: Sent[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw) as Sent;
    sent.push(m);
    try {
      return JSON.stringify({ ok: true, value: (await answer(m)) ?? null });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  });
  return sent;
}

// A transcript's text, packed when the page asks for it packed (a long one).
const asAsked = (m: Sent, text: string) => (m.args.encoding === 'gzip-base64' ? gzipSync(text).toString('base64') : text);

function wrapper() {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return ({ children }: { children: ReactNode }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>;
}

afterEach(() => {
  cleanup();
  setTransport(null);
  localStorage.clear();
});

const line = (uuid: string, type: string, content: unknown, ts = '2026-03-01T10:00:00.000Z') =>
  JSON.stringify({ type, uuid, sessionId: 's1', timestamp: ts, message: { role: type, content } });

function message(id: string, type: string, blocks: DisplayBlock[], content: unknown = 'x'): DisplayMessage {
  return {
    id,
    timestamp: '',
    displayType: 'single',
    role: 'user',
    displayMetadata: { icon: 'MSG', title: `Title ${id}`, borderColor: 'neutral' },
    contentBlocks: blocks,
    originalMessage: { id, timestamp: '', type: type as DisplayMessage['originalMessage']['type'], content, metadata: {} },
  };
}
const timeline = (items: DisplayMessage[]): Timeline => ({ items, metadata: { totalMessages: items.length, groupedPairs: 0, provider: 'x' } });

describe('useSessionContent', () => {
  it('loads, parses and builds the timeline, counting unreadable lines', async () => {
    const sent = fakeNative(() => [line('a', 'user', 'hello'), line('b', 'assistant', [{ type: 'text', text: 'hi' }]), '{"type":"summary"}', '{oops', 'garbage'].join('\n'));
    const { result } = renderHook(() => useSessionContent('s1', 'claude-code', '/f.jsonl'), { wrapper: wrapper() });
    await waitFor(() => expect(result.current.timeline).toBeDefined());
    expect(sent).toEqual([{ cmd: 'get_session_content', args: { provider: 'claude-code', filePath: '/f.jsonl', sessionId: 's1' } }]);
    expect(result.current.messages.map((m) => [m.id, m.timestamp])).toEqual([
      ['a', '2026-03-01T10:00:00.000Z'],
      ['b', '2026-03-01T10:00:00.000Z'],
    ]);
    expect(result.current.unreadableLines).toBe(2);
  });

  it.each([
    ['a clean text', 'h\u00e9llo \u2713', false],
    ['bad bytes read as U+FFFD', 'a\uFFFDb', true],
  ])('%s: says whether some characters could not be read', async (_what, text, unreadable) => {
    fakeNative((m) =>
      m.cmd === 'get_session_content_preview'
        ? { head: line('a', 'user', text), tail: line('b', 'user', 'end'), size: 600_000, complete: false }
        : asAsked(m, [line('a', 'user', text), line('b', 'user', 'end')].join('\n')),
    );
    const { result } = renderHook(() => useSessionContent('s1', 'claude-code', '/f.jsonl', { preview: true }), { wrapper: wrapper() });
    await waitFor(() => expect(result.current.timeline).toBeDefined());
    expect(result.current.unreadableCharacters).toBe(unreadable);
    expect(result.current.unreadableLines).toBe(0);
    expect(await loadSessionContentPreview('s1', 'claude-code', '/f.jsonl')).toMatchObject(unreadable ? { unreadableCharacters: true } : {});
  });

  it.each([
    ['cursor', () => 'x', 'No parser found for provider: cursor'],
    ['claude-code', () => { throw 'Failed to read session file for claude-code: gone'; }, 'Failed to read session file for claude-code: gone'],
    ['claude-code', () => '  ', 'Content is empty'],
  ])('provider %s fails with its text', async (provider, answer, error) => {
    fakeNative(answer);
    const { result } = renderHook(() => useSessionContent('s1', provider, '/f'), { wrapper: wrapper() });
    await waitFor(() => expect(result.current.error).toBe(error));
  });

  it('a deeply nested tool result survives a reload and draws as a preview', async () => {
    const deep = '['.repeat(100_000) + ']'.repeat(100_000);
    const text = [
      line('a', 'user', 'hi'),
      line('b', 'user', 'there'),
      `{"type":"user","uuid":"d","timestamp":"2026-03-01T10:00:01Z","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":${deep}}]}}`,
    ].join('\n');
    fakeNative(() => text);
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const { result } = renderHook(() => useSessionContent('s1', 'claude-code', '/deep'), {
      wrapper: ({ children }) => <QueryClientProvider client={qc}>{children}</QueryClientProvider>,
    });
    // Booleans only: a failing matcher would print the nested value itself.
    await waitFor(() => expect(result.current.timeline?.items.length === 3).toBe(true));
    const first = result.current.timeline;
    await act(() => qc.invalidateQueries({ queryKey: ['session-content', 's1'] }));
    await waitFor(() => expect(result.current.timeline !== first).toBe(true));
    expect(result.current.error).toBeUndefined();
    const item = result.current.timeline!.items[2] as DisplayMessage;
    render(<ContentBlockList blocks={item.contentBlocks.map((b) => ({ ...b, metadata: { collapsed: false } }))} />);
    expect(screen.getByText('[value too deeply nested to show]')).toBeTruthy();
  });

  it('with a preview: the first and last lines come first, and go once the whole text is in', async () => {
    const lines = Array.from({ length: 6 }, (_, i) => line(`m${i}`, 'user', `message ${i}`));
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const sent = fakeNative(async (m) => {
      if (m.cmd === 'get_session_content_preview')
        return { head: lines.slice(0, 2).join('\n') + '\n', tail: lines.slice(4).join('\n'), size: 1e6, complete: false };
      await held;
      // A long one comes as text too: unpacking it in the page cost more than the whole read.
      return m.args.encoding === undefined ? lines.join('\n') : asAsked(m, 'packed');
    });
    const { result } = renderHook(() => useSessionContent('s1', 'claude-code', '/f.jsonl', { preview: true }), { wrapper: wrapper() });
    await waitFor(() => expect(result.current.preview).toBeDefined());
    const ids = (t?: Timeline) => t?.items.map((i) => i.id);
    expect(ids(result.current.preview!.head)).toEqual(['m0', 'm1']);
    expect(ids(result.current.preview!.tail)).toEqual(['m4', 'm5']);
    expect(result.current.loading).toBe(true);
    // The whole text is asked for only once the preview has answered.
    await waitFor(() => expect(sent.map((m) => m.cmd)).toEqual(['get_session_content_preview', 'get_session_content']));
    release();
    await waitFor(() => expect(result.current.loading).toBe(false));
    expect(result.current.preview).toBeUndefined();
    expect(ids(result.current.timeline)).toEqual(lines.map((_, i) => `m${i}`));
  });

  it.each([
    ['a short transcript, given whole', () => ({ head: 'x', tail: '', size: 1, complete: true })],
    ['a preview that fails', () => { throw 'Failed to read session file for gemini-code: gone'; }],
    ['ends that do not parse', () => ({ head: '{"messages": [', tail: ']}', size: 1e6, complete: false })],
  ])('the whole text still loads after %s', async (_what, answer) => {
    fakeNative((m) => (m.cmd === 'get_session_content_preview' ? answer() : asAsked(m, line('a', 'user', 'hello'))));
    const { result } = renderHook(() => useSessionContent('s1', 'claude-code', '/f.jsonl', { preview: true }), { wrapper: wrapper() });
    await waitFor(() => expect(result.current.timeline?.items.length).toBe(1));
    expect(result.current.error).toBeUndefined();
  });

  it('asks nothing without a file path', () => {
    const sent = fakeNative(() => '');
    const { result } = renderHook(() => useSessionContent('s1', 'codex', ''), { wrapper: wrapper() });
    expect(result.current).toMatchObject({ loading: false, messages: [], timeline: undefined });
    expect(sent).toEqual([]);
  });
});

describe('TranscriptTab', () => {
  const items = [
    message('u', 'user_input', [{ type: 'text', content: 'first' }]),
    message('m', 'meta', [{ type: 'text', content: 'meta text' }]),
    message('a', 'assistant_response', [{ type: 'text', content: 'last' }], 'last'),
  ];

  it('shows the failure, the spinner, or the list with the unreadable-line notice', () => {
    const { rerender } = render(<TranscriptTab loading={false} error="boom" order="oldest-first" showMeta={false} />);
    expect(screen.getByRole('alert').textContent).toBe('Failed to load session content: boom');
    rerender(<TranscriptTab loading order="oldest-first" showMeta={false} />);
    expect(document.querySelector('.loading-spinner')).not.toBeNull();
    rerender(<TranscriptTab loading={false} timeline={timeline(items)} unreadableLines={3} order="newest-first" showMeta={false} />);
    expect(screen.getByRole('status').textContent).toBe('3 lines of this transcript could not be read and are left out.');
    expect(screen.getAllByText(/^Title/).map((e) => e.textContent)).toEqual(['Title a', 'Title u']);
  });

  it('says when some characters could not be read, beside the unreadable-line notice, and on the preview', () => {
    const { rerender } = render(<TranscriptTab loading={false} timeline={timeline(items)} unreadableCharacters order="oldest-first" showMeta={false} />);
    expect(screen.getByRole('status').textContent).toBe('Some characters of this transcript could not be read and are shown as \uFFFD.');
    rerender(<TranscriptTab loading={false} timeline={timeline(items)} unreadableLines={1} unreadableCharacters order="oldest-first" showMeta={false} />);
    expect(screen.getAllByRole('status').map((e) => e.textContent)).toEqual([
      '1 line of this transcript could not be read and is left out.',
      UNREADABLE_CHARACTERS_NOTICE,
    ]);
    rerender(<TranscriptTab loading={false} timeline={timeline(items)} order="oldest-first" showMeta={false} />);
    expect(screen.queryByRole('status')).toBeNull();
    const head = timeline([message('h', 'user_input', [{ type: 'text', content: 'first' }])]);
    rerender(<TranscriptTab loading preview={{ head, unreadableCharacters: true }} order="oldest-first" showMeta={false} />);
    expect(screen.getAllByRole('status').map((e) => e.textContent)).toContain(UNREADABLE_CHARACTERS_NOTICE);
  });

  it('draws the preview end that matches the order while loading', () => {
    const head = timeline([message('h', 'user_input', [{ type: 'text', content: 'first' }])]);
    const tail = timeline([message('t1', 'user_input', []), message('t2', 'user_input', [])]);
    const { rerender } = render(<TranscriptTab loading preview={{ head, tail }} order="oldest-first" showMeta={false} />);
    expect(screen.getByTestId('transcript-preview-note').textContent).toBe('Showing the first messages while the whole transcript loads...');
    expect(screen.getAllByText(/^Title/).map((e) => e.textContent)).toEqual(['Title h']);
    rerender(<TranscriptTab loading preview={{ head, tail }} order="newest-first" showMeta={false} />);
    expect(screen.getByTestId('transcript-preview-note').textContent).toBe('Showing the last messages while the whole transcript loads...');
    expect(screen.getAllByText(/^Title/).map((e) => e.textContent)).toEqual(['Title t2', 'Title t1']);
    // An end with nothing to show, or one that did not parse: the spinner.
    rerender(<TranscriptTab loading preview={{ head }} order="newest-first" showMeta={false} />);
    expect(screen.queryByTestId('transcript-preview-note')).toBeNull();
    expect(document.querySelector('.loading-spinner')).not.toBeNull();
    rerender(<TranscriptTab loading={false} timeline={timeline(items)} preview={{ head, tail }} order="oldest-first" showMeta={false} />);
    expect(screen.queryByTestId('transcript-preview-note')).toBeNull();
    expect(screen.getAllByText(/^Title/).map((e) => e.textContent)).toEqual(['Title u', 'Title a']);
  });

  it('keeps the reader in place for new messages, but not for the rest of a transcript after its preview', () => {
    let height = 1000;
    const area = document.createElement('div');
    Object.defineProperty(area, 'scrollHeight', { get: () => height });
    Object.defineProperty(area, 'clientHeight', { value: 300 });
    area.scrollTop = 100;
    const list = (n: number) => Array.from({ length: n }, (_, i) => message(`k${i}`, 'user_input', []));
    const get = () => area;
    const { rerender } = render(<TranscriptList items={list(2)} order="newest-first" partial getScrollElement={get} />);
    height = 5000;
    rerender(<TranscriptList items={list(10)} order="newest-first" getScrollElement={get} />);
    expect(area.scrollTop).toBe(100);
    height = 5500;
    rerender(<TranscriptList items={list(11)} order="newest-first" getScrollElement={get} />);
    expect(area.scrollTop).toBe(600);
  });

  it('says so when nothing is left to show', () => {
    render(<TranscriptTab loading={false} timeline={timeline([items[1]])} order="oldest-first" showMeta={false} />);
    expect(screen.getByText('No messages to display')).toBeTruthy();
  });

  it('puts only the cards near the screen into the page', () => {
    const many = Array.from({ length: 2000 }, (_, i) => message(`x${i}`, 'user_input', [{ type: 'code', content: `c${i}`, metadata: { language: 'bash' } }]));
    render(<TranscriptTab loading={false} timeline={timeline(many)} order="oldest-first" showMeta={false} />);
    const cards = screen.getAllByTestId('message-card').length;
    expect(cards).toBeGreaterThan(0);
    // jsdom lays nothing out (every card measures 0 px), so more fit than on a screen.
    expect(cards).toBeLessThan(100);
  });
});

describe('MarkdownText', () => {
  it('cuts 800 lines to 500 until asked, then offers to show less', () => {
    const text = Array.from({ length: 800 }, (_, i) => `row ${i}`).join('\n');
    render(<MarkdownText content={text} />);
    expect(screen.getByText(/row 499$/m)).toBeTruthy();
    expect(screen.queryByText(/row 500$/m)).toBeNull();
    fireEvent.click(screen.getByText('Show More (300 more lines)'));
    expect(screen.getByText(/row 799$/m)).toBeTruthy();
    expect(screen.getByText('Show Less')).toBeTruthy();
  });

  it('renders markdown, and a link click goes to the system browser only for safe links', async () => {
    const sent = fakeNative(() => null);
    render(<MarkdownText content={'See **this** [site](https://example.com) and <a href="javascript:alert(1)">that</a>'} />);
    expect(screen.getByText('Loading markdown...')).toBeTruthy();
    const bold = await screen.findByText('this', undefined, { timeout: 5000 });
    expect(bold.tagName).toBe('STRONG');
    fireEvent.click(screen.getByText('site'));
    fireEvent.click(screen.getByText('that'));
    await waitFor(() => expect(sent).toEqual([{ cmd: 'plugin:shell|open', args: { path: 'https://example.com' } }]));
  });

  it('a short text stays plain even with markdown marks', () => {
    render(<MarkdownText content="**a**" />);
    expect(screen.getByText('**a**').tagName).toBe('PRE');
  });
});

describe('ContentBlockList', () => {
  it('draws tool results collapsed to a preview and expands them', () => {
    render(
      <ContentBlockList
        blocks={[{ type: 'tool_result', content: { a: 1, b: 2, c: 3, d: 4, e: 5 }, metadata: { collapsed: true } }]}
      />,
    );
    expect(screen.getByText('Object with 5 properties: a, b, c...')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Toggle result'));
    expect(screen.getByText(/"e": 5/)).toBeTruthy();
  });

  it('marks instruction-file mentions in an expanded result', () => {
    render(<ContentBlockList blocks={[{ type: 'tool_result', content: 'src\n└── CLAUDE.md\n// CLAUDE.md', metadata: { collapsed: false } }]} />);
    expect(screen.getByText('Found 1 CLAUDE.md file')).toBeTruthy();
  });

  it('draws JSON on request, nothing for empty reasoning, and says so for unknown kinds', () => {
    const { container } = render(
      <ContentBlockList
        blocks={[
          { type: 'json', content: { k: [1] }, metadata: { collapsed: true } },
          { type: 'thinking', content: [], metadata: { collapsed: true } },
          { type: 'video' as DisplayBlock['type'], content: 'x' },
        ]}
      />,
    );
    fireEvent.click(screen.getByText('▼ Expand JSON'));
    expect(container.querySelector('pre')!.textContent).toBe('{\n  "k": [\n    1\n  ]\n}');
    expect(screen.queryByText(/Reasoning/)).toBeNull();
    expect(screen.getByText('Unknown content type')).toBeTruthy();
  });

  it('shows a tool call with its one-line summary', () => {
    render(<ContentBlockList blocks={[{ type: 'tool_use', content: { name: 'Bash', input: { command: 'npm test' } }, metadata: { collapsed: true } }]} />);
    expect(screen.getByText('npm test')).toBeTruthy();
  });
});

describe('message order setting', () => {
  it.each([
    ['newest-first', 'newest-first'],
    ['sideways', 'oldest-first'],
    [null, 'oldest-first'],
  ])('stored %s opens %s and is written back', (stored, order) => {
    if (stored) localStorage.setItem('sessionMessageOrder', stored);
    const { result } = renderHook(() => useTranscriptSettings());
    expect(result.current.order).toBe(order);
    expect(localStorage.getItem('sessionMessageOrder')).toBe(order);
    act(() => result.current.toggleOrder());
    expect(localStorage.getItem('sessionMessageOrder')).toBe(order === 'newest-first' ? 'oldest-first' : 'newest-first');
  });
});

describe('ActiveSessionCard', () => {
  const session: ActiveSession = {
    sessionId: 's1',
    provider: 'claude-code',
    projectName: 'app',
    filePath: '/f.jsonl',
    fileSize: 1536,
    durationMs: 3_900_000,
    cwd: '/app',
    firstCommitHash: 'abcdef1111',
    latestCommitHash: 'abcdef1222',
    processingStatus: 'pending',
    syncedToServer: false,
  };

  // A short transcript comes whole with the preview; `long` gives one only
  // its last lines come of.
  function native(transcript: () => string, long?: { tail: () => string }) {
    return fakeNative((m) => {
      if (m.cmd === 'get_session_content_preview')
        return long ? { head: 'x', tail: long.tail(), size: 50 << 20, complete: false } : { head: transcript(), tail: '', size: 1, complete: true };
      if (m.cmd === 'get_session_content') return transcript();
      if (m.cmd === 'get_session_git_diff') return [{ stats: { additions: 4, deletions: 1 } }, { stats: {} }];
      return null;
    });
  }

  it('shows the facts and the newest item, and clicks on its controls do not open it', async () => {
    native(() => [line('a', 'user', 'older'), line('b', 'user', 'newest text')].join('\n'));
    const onOpen = vi.fn();
    const onProcess = vi.fn();
    const onRate = vi.fn();
    const onQueue = vi.fn();
    render(<ActiveSessionCard session={session} live onOpen={onOpen} onProcess={onProcess} onRate={onRate} onQueue={onQueue} />, { wrapper: wrapper() });
    expect(await screen.findByText('newest text', undefined, { timeout: 5000 })).toBeTruthy();
    expect(screen.queryByText('older')).toBeNull();
    expect(screen.getByText('UNSTAGED')).toBeTruthy();
    expect(screen.getByTestId('commit-range').getAttribute('title')).toBe('Unstaged changes from abcdef1111');
    expect(screen.getByText('Size: 1.5 KB')).toBeTruthy();
    expect(screen.getByText('Duration: 1h 5m')).toBeTruthy();
    expect(await screen.findByText('4')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Pending AI Processing'));
    fireEvent.click(screen.getByLabelText('thumbs_up'));
    fireEvent.click(screen.getByLabelText('Not synced'));
    expect(onOpen).not.toHaveBeenCalled();
    expect([onProcess.mock.calls, onRate.mock.calls, onQueue.mock.calls]).toEqual([[['s1']], [['s1', 'thumbs_up']], [['s1']]]);
    fireEvent.click(screen.getByText('app'));
    expect(onOpen).toHaveBeenCalledWith('s1');
  });

  it('while busy shows Processing and disables rating; without a file it is Metrics Only and inert', () => {
    native(() => line('a', 'user', 'x'));
    const onProcess = vi.fn();
    const { rerender } = render(<ActiveSessionCard session={session} live busy onOpen={() => {}} onProcess={onProcess} onRate={() => {}} />, { wrapper: wrapper() });
    expect(screen.getByLabelText('Processing...')).toBeTruthy();
    expect((screen.getByLabelText('thumbs_up') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Processing...'));
    rerender(<ActiveSessionCard session={{ ...session, filePath: null }} live={false} onOpen={() => {}} onProcess={onProcess} />);
    fireEvent.click(screen.getByLabelText('Metrics Only'));
    expect(onProcess).not.toHaveBeenCalled();
    expect(screen.getByText('No messages yet')).toBeTruthy();
  });

  it('once no longer live, a session without commits shows its first commit alone', () => {
    native(() => line('a', 'user', 'x'));
    const ended = { ...session, sessionEndTime: new Date(Date.now() - 3_600_000).toISOString() };
    render(<ActiveSessionCard session={ended} live={false} onOpen={() => {}} />, { wrapper: wrapper() });
    const range = screen.getByTestId('commit-range');
    expect([range.textContent, range.getAttribute('title')]).toEqual(['abcdef1', 'No commits during this session']);
    expect(screen.queryByText('UNSTAGED')).toBeNull();
  });

  it.each([
    ['short', false],
    ['long', true],
  ])('a session-updated event for the %s session reloads its newest item at once', async (_, isLong) => {
    let text = line('a', 'user', 'before');
    const sent = native(() => text, isLong ? { tail: () => text } : undefined);
    render(<ActiveSessionCard session={session} live onOpen={() => {}} />, { wrapper: wrapper() });
    await screen.findByText('before', undefined, { timeout: 5000 });
    text = [text, line('b', 'user', 'after')].join('\n');
    act(() => window.__korvelDeliver!('session-updated', 'other'));
    act(() => window.__korvelDeliver!('session-updated', 's1'));
    expect(await screen.findByText('after')).toBeTruthy();
    // Its end only, each time: never the whole transcript.
    expect(sent.filter((m) => m.cmd === 'get_session_content')).toEqual([]);
    expect(sent.filter((m) => m.cmd === 'get_session_content_preview').length).toBe(2);
  });
});
