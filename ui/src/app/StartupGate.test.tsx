import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { setTransport } from '../lib/bridge';
import { createQueryClient } from '../lib/queryClient';
import { initializeDatabase, resetDatabaseHandle, startDatabaseLoad } from '../lib/database';
import { authConfigQuery } from '../features/settings/api/auth';
import { StartupGate } from './StartupGate';

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

function native(sqlLoad: () => Promise<Answer>) {
  const calls: string[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw);
    calls.push(m.cmd);
    if (m.cmd === 'plugin:sql|load') return JSON.stringify(await sqlLoad());
    if (m.cmd === 'load_config_command') return JSON.stringify({ ok: true, value: {} });
    return JSON.stringify({ ok: true, value: 1 });
  });
  return calls;
}

function renderGate(client = createQueryClient()) {
  return render(
    <QueryClientProvider client={client}>
      <StartupGate>
        <div>the application</div>
      </StartupGate>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  resetDatabaseHandle();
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

  it('stops at the database error with its message', async () => {
    native(async () => ({ ok: false, error: 'unable to open database file' }));
    renderGate();
    expect(await screen.findByText('Database Error')).toBeTruthy();
    expect(screen.getByText('unable to open database file')).toBeTruthy();
    expect(screen.queryByText('the application')).toBeNull();
  });

  it('with the database and the config asked for before it draws, it passes on its first draw; a failed early load is its error', async () => {
    const calls = native(async () => ({ ok: true, value: 'sqlite:korvel.db' }));
    const client = createQueryClient();
    startDatabaseLoad();
    await client.prefetchQuery(authConfigQuery());
    await initializeDatabase();
    renderGate(client);
    expect(screen.getByText('the application')).toBeTruthy();
    expect(screen.queryByText('Initializing database...')).toBeNull();
    expect(calls.filter((c) => c === 'plugin:sql|load')).toHaveLength(1);
    cleanup();

    resetDatabaseHandle();
    const again = native(async () => ({ ok: false, error: 'unable to open database file' }));
    startDatabaseLoad();
    renderGate();
    expect(await screen.findByText('unable to open database file')).toBeTruthy();
    // The gate took the early attempt rather than starting another.
    expect(again.filter((c) => c === 'plugin:sql|load')).toHaveLength(1);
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
