import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider, useQuery } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { setTransport } from '../lib/bridge';
import { createQueryClient } from '../lib/queryClient';
import { initializeDatabase, resetDatabaseHandle, RETRY_FIRST_MS, startDatabaseLoad } from '../lib/database';
import { resetStoreNotice, setStoreNotice, startStoreNoticeRead } from '../lib/storeNotice';
import { authConfigQuery } from '../features/settings/api/auth';
import { StartupGate } from './StartupGate';

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

const unavailable = {
  kind: 'unavailable',
  message: 'The session database could not be opened (database is locked): nothing is recorded for now.',
  file: '/h/.config/com.korvel.desktop/korvel.db',
  keptFile: null,
};

function native(sqlLoad: () => Promise<Answer>, notice: () => Promise<unknown> = async () => null) {
  const calls: string[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw);
    calls.push(m.cmd);
    if (m.cmd === 'plugin:sql|load') return JSON.stringify(await sqlLoad());
    if (m.cmd === 'get_store_notice') return JSON.stringify({ ok: true, value: await notice() });
    if (m.cmd === 'load_config_command') return JSON.stringify({ ok: true, value: {} });
    return JSON.stringify({ ok: true, value: 1 });
  });
  return calls;
}

function renderGate(client = createQueryClient(), page: ReactNode = <div>the application</div>) {
  return render(
    <QueryClientProvider client={client}>
      <StartupGate>
        {page}
      </StartupGate>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  resetDatabaseHandle();
  resetStoreNotice();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

describe('StartupGate', () => {
  it('waits for the database, then shows the application', async () => {
    let open!: () => void;
    const calls = native(() => new Promise((r) => (open = () => r({ ok: true, value: 'sqlite:korvel.db' }))));
    renderGate();
    expect(await screen.findByText('Initializing database...')).toBeTruthy();
    expect(screen.queryByText('the application')).toBeNull();
    open();
    expect(await screen.findByText('the application')).toBeTruthy();
    expect(calls.filter((c) => c === 'plugin:sql|load')).toHaveLength(1);
  });

  it('waits for the store notice too: no page draws before it is known', async () => {
    let tell!: () => void;
    native(
      async () => ({ ok: true, value: 'sqlite:korvel.db' }),
      () => new Promise((r) => (tell = () => r(unavailable))),
    );
    renderGate();
    await waitFor(() => expect(tell).toBeDefined());
    expect(screen.queryByText('the application')).toBeNull();
    tell();
    expect(await screen.findByText('the application')).toBeTruthy();
  });

  it('a database that cannot be opened does not hold the window: the application shows, without the engine\'s words', async () => {
    const calls = native(
      async () => ({ ok: false, error: 'Failed to migrate database sqlite:korvel.db: Failed to create the migration table: database is locked' }),
      async () => unavailable,
    );
    renderGate();
    expect(await screen.findByText('the application')).toBeTruthy();
    expect(document.body.textContent).not.toContain('Database Error');
    expect(document.body.textContent).not.toContain('database is locked');
    expect(calls.filter((c) => c === 'plugin:sql|load')).toHaveLength(1);
  });

  it('once the native side says the store opened, the load (its open and migrations) is tried again and what was read is read again', async () => {
    let open = false;
    const calls = native(
      async () => (open ? { ok: true, value: 'sqlite:korvel.db' } : { ok: false, error: 'Failed to open database sqlite:korvel.db: unable to open database file' }),
      async () => unavailable,
    );
    let reads = 0;
    // A page's read, made while the store was closed.
    function Page() {
      const q = useQuery({ queryKey: ['local-sessions', 'totals'], queryFn: async () => ++reads });
      return <div>read {q.data}</div>;
    }
    renderGate(createQueryClient(), <Page />);
    expect(await screen.findByText('read 1')).toBeTruthy();
    open = true;
    setStoreNotice(null);
    await waitFor(() => expect(calls.filter((c) => c === 'plugin:sql|load')).toHaveLength(2));
    expect(await screen.findByText('read 2')).toBeTruthy();
    // Loaded now: a later notice change loads nothing more.
    setStoreNotice(unavailable as never);
    setStoreNotice(null);
    await new Promise((r) => setTimeout(r, 20));
    expect(calls.filter((c) => c === 'plugin:sql|load')).toHaveLength(2);
  });

  it('a failed load is tried again by itself, later each time', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const calls = native(async () => ({ ok: false, error: 'Failed to open database sqlite:korvel.db: unable to open database file' }));
      renderGate();
      const loads = () => calls.filter((c) => c === 'plugin:sql|load').length;
      await vi.waitFor(() => expect(screen.getByText('the application')).toBeTruthy());
      expect(loads()).toBe(1);
      await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
      expect(loads()).toBe(2);
      await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
      expect(loads()).toBe(2);
      await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS);
      expect(loads()).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('uses the stored theme on its own screens', async () => {
    localStorage.setItem('theme', 'korvel-dark');
    native(() => new Promise(() => {}));
    const { container } = renderGate();
    await waitFor(() => expect(container.querySelector('[data-theme="korvel-dark"]')).not.toBeNull());
    localStorage.removeItem('theme');
  });
});

describe('initializeDatabase', () => {
  it('loads once and hands back the kept handle', async () => {
    const calls = native(async () => ({ ok: true, value: 'sqlite:korvel.db' }));
    await expect(initializeDatabase()).resolves.toBe('sqlite:korvel.db');
    await expect(initializeDatabase()).resolves.toBe('sqlite:korvel.db');
    expect(calls).toEqual(['plugin:sql|load']);
  });
});
