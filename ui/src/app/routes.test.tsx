import { Profiler, Suspense } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { MemoryRouter } from '../lib/router';
import { setTransport } from '../lib/bridge';
import { createQueryClient } from '../lib/queryClient';
import { fakeNative } from '../test/fakeNative';
import { pageForPath, pages, preloadPageFor } from './routes';

afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

function drawSettled(Page: (typeof pages)['logs'], client = createQueryClient()) {
  let fellBack = false;
  const Fallback = () => {
    fellBack = true;
    return null;
  };
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <Suspense fallback={<Fallback />}>
          <Page />
        </Suspense>
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return () => fellBack;
}

describe('pages', () => {
  it('a page whose code has arrived draws with the frame, without the loading fallback; one still on its way falls back', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    fakeNative({ get_app_logs: [], get_all_projects: [] });
    const client = createQueryClient();
    preloadPageFor('/logs', '', client);
    // The same module the preload fetches; its arrival is noted first.
    await import('../features/monitoring/components/LogsPage');
    await new Promise((r) => setTimeout(r, 0));
    const logsFellBack = drawSettled(pages.logs, client);
    expect(logsFellBack()).toBe(false);
    expect(screen.queryAllByText(/./).length).toBeGreaterThan(0);
    cleanup();

    const projectsFellBack = drawSettled(pages.projects);
    expect(projectsFellBack()).toBe(true);
    expect(await screen.findByText('Projects')).toBeTruthy();
  });

  it("the list's opening waits for its code and for the answer of its first read, a failed read included", async () => {
    const held: ((rows: unknown[]) => void)[] = [];
    fakeNative({ execute_sql: () => new Promise((r) => held.push(r)) });
    const client = createQueryClient();
    const opening = preloadPageFor('/sessions', '', client);
    const seen = { code: false, read: false };
    void opening.code.then(() => (seen.code = true));
    void opening.read.then(() => (seen.read = true));
    await opening.code;
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual({ code: true, read: false });
    for (const answer of held) answer([]);
    await opening.read;

    fakeNative({ execute_sql: () => Promise.reject(new Error('locked')) });
    const failing = createQueryClient();
    failing.setDefaultOptions({ queries: { retry: false } });
    await preloadPageFor('/sessions', '?project=x', failing).read;
  });

  it("the window's first page draws in the frame's first commit when its code is in by then", async () => {
    vi.resetModules();
    // A fresh module: no frame drawn yet.
    const fresh = await import('./routes');
    fakeNative({ get_app_logs: [] });
    const client = createQueryClient();
    await fresh.preloadPageFor('/logs', '', client).code;
    // The same module the preload fetches; its arrival is noted first.
    await import('../features/monitoring/components/LogsPage');
    await new Promise((r) => setTimeout(r, 0));
    const commits: boolean[] = [];
    render(
      <QueryClientProvider client={client}>
        <MemoryRouter initialEntries={['/logs']}>
          <Profiler id="page" onRender={() => commits.push(document.body.textContent?.includes('View provider logs') ?? false)}>
            <fresh.pages.logs />
          </Profiler>
        </MemoryRouter>
      </QueryClientProvider>,
    );
    expect(await screen.findByText('View provider logs and system events')).toBeTruthy();
    expect(commits[0]).toBe(true);
  });

  it.each([
    ['/', 'dashboard'],
    ['/sessions', 'sessions'],
    ['/sessions/', 'sessionDetail'],
    ['/sessions/a%2Fb', 'sessionDetail'],
    ['/provider/codex', 'provider'],
    ['/provider', null],
    ['/upload-queue', 'uploadQueue'],
    ['/logs/x', null],
    ['', null],
  ])('the address %s shows the page %s', (path, page) => {
    expect(pageForPath(path)).toBe(page);
    if (page) expect(pages[page as keyof typeof pages]).toBeTruthy();
  });
});
