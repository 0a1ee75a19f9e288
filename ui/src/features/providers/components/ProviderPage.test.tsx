import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { MemoryRouter, Route, Routes, useLocation } from '../../../lib/router';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import type { ProviderConfig } from '../../../lib/types';
import { fakeNative, providerConfig, SIGNED_IN } from '../../../test/fakeNative';
import { setStoreNotice, useStoreNoticeState } from '../../../lib/storeNotice';
import { ProviderPage } from './ProviderPage';

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

function renderAt(path: string) {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path="/provider/:providerId" element={<ProviderPage />} />
          <Route path="*" element={<Where />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const stored = providerConfig;

function native(config: ProviderConfig, opts: { running?: boolean; picked?: unknown; waitingFor?: string; scan?: unknown } = {}) {
  let saved = config;
  return fakeNative({
    load_config_command: SIGNED_IN,
    load_provider_config_command: () => saved,
    save_provider_config_command: (a) => {
      saved = a.config as ProviderConfig;
      return null;
    },
    check_directory_exists: true,
    scan_projects_command: [
      { name: 'alpha', path: '/p/alpha', lastModified: new Date().toISOString() },
      { name: 'beta', path: '/p/beta', lastModified: 'not a date' },
    ],
    load_setup_instructions_command: '# Claude Code Setup\n\nInstall it.',
    get_claude_watcher_status: {
      is_running: opts.running ?? false,
      pending_uploads: 0,
      processing_uploads: 0,
      failed_uploads: 0,
      ...(opts.waitingFor ? { waiting_for: opts.waitingFor } : {}),
    },
    start_claude_watcher: null,
    stop_claude_watcher: null,
    ...(opts.scan ? { scan_historical_sessions: opts.scan } : {}),
    get_session_sync_progress: { is_scanning: true, total_sessions: 0 },
    'plugin:dialog|open': (a) => {
      if (opts.picked instanceof Error) throw opts.picked;
      return opts.picked;
    },
  });
}

beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
afterEach(() => {
  cleanup();
  setTransport(null);
  useStoreNoticeState.setState({ notice: null, heard: false });
  vi.restoreAllMocks();
});

describe('ProviderPage', () => {
  it('an unknown provider lands on the overview', async () => {
    native(stored());
    renderAt('/provider/vim');
    expect((await screen.findByTestId('where')).textContent).toBe('/overview');
  });

  it('turning uploads on asks first; Cancel saves nothing, Enable saves the mode and starts the watcher', async () => {
    const n = native(stored());
    renderAt('/provider/claude-code');
    const metrics = await screen.findByLabelText('Metrics Only');
    await waitFor(() => expect((screen.getByLabelText('Nothing') as HTMLInputElement).checked).toBe(true));
    fireEvent.click(metrics);
    expect(await screen.findByText('Enable Privacy-Aware Sync?')).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    expect(screen.queryByText('Enable Privacy-Aware Sync?')).toBeNull();
    expect((screen.getByLabelText('Nothing') as HTMLInputElement).checked).toBe(true);
    expect(n.named('save_provider_config_command')).toHaveLength(0);

    fireEvent.click(screen.getByLabelText('Metrics Only'));
    fireEvent.click(await screen.findByText('Enable'));
    await waitFor(() => expect(n.named('save_provider_config_command')).toHaveLength(1));
    expect((n.named('save_provider_config_command')[0].args.config as ProviderConfig).syncMode).toBe('Metrics Only');
    await waitFor(() => expect(n.named('start_claude_watcher')).toHaveLength(1));
    expect(n.named('start_claude_watcher')[0].args.projects).toEqual(['alpha', 'beta']);
  });

  it('settings that cannot be read are shown with their file until a save replaces them', async () => {
    const why = 'Failed to read /home/u/.korvel/providers/claude-code.json: invalid type for `enabled`: string, expected a boolean';
    let saved: ProviderConfig | null = null;
    const n = fakeNative({
      load_config_command: SIGNED_IN,
      load_provider_config_command: () => {
        if (!saved) throw why;
        return saved;
      },
      save_provider_config_command: (a) => {
        saved = a.config as ProviderConfig;
        return null;
      },
      check_directory_exists: true,
      scan_projects_command: [{ name: 'alpha', path: '/p/alpha', lastModified: new Date().toISOString() }],
      load_setup_instructions_command: '# Setup',
      get_claude_watcher_status: { is_running: false, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 },
      start_claude_watcher: null,
      get_session_sync_progress: { is_scanning: false, total_sessions: 0 },
    });
    renderAt('/provider/claude-code');
    expect((await screen.findByTestId('provider-settings-error')).textContent).toContain(why);
    // The defaults are shown and may be saved.
    const toggle = screen.getByLabelText('Enabled') as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    fireEvent.click(toggle);
    await waitFor(() => expect(n.named('save_provider_config_command')).toHaveLength(1));
    expect((n.named('save_provider_config_command')[0].args.config as ProviderConfig).enabled).toBe(true);
    await waitFor(() => expect(screen.queryByTestId('provider-settings-error')).toBeNull());
  });

  it('the home directory saves after a pause, not on every keystroke', async () => {
    const n = native(stored(), { running: true });
    renderAt('/provider/claude-code');
    const field = (await screen.findByLabelText('Home directory')) as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe('~/.claude'));
    vi.useFakeTimers({ shouldAdvanceTime: true });
    for (const t of ['~/c', '~/cl', '~/cla']) fireEvent.change(field, { target: { value: t } });
    expect(field.value).toBe('~/cla');
    expect(n.named('save_provider_config_command')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(800);
    vi.useRealTimers();
    await waitFor(() => expect(n.named('save_provider_config_command')).toHaveLength(1));
    expect((n.named('save_provider_config_command')[0].args.config as ProviderConfig).homeDirectory).toBe('~/cla');
    // A running watcher keeps its projects.
    expect(n.named('start_claude_watcher')).toHaveLength(0);
  });

  it.each([
    ['a picked folder is saved', '/home/ada/.claude-work', '/home/ada/.claude-work'],
    ['a cancelled picker saves nothing', null, undefined],
    ['a failed picker saves nothing', new Error('no portal'), undefined],
  ])('Browse: %s', async (_, picked, saved) => {
    const n = native(stored({ homeDirectory: '' }), { running: true, picked });
    renderAt('/provider/claude-code');
    const browse = (await screen.findByText('Browse...')) as HTMLButtonElement;
    await waitFor(() => expect(browse.disabled).toBe(false));
    fireEvent.click(browse);
    await waitFor(() => expect(n.named('plugin:dialog|open')).toHaveLength(1));
    // An empty stored directory opens the picker at the provider's default.
    expect(n.named('plugin:dialog|open')[0].args).toEqual({ options: { directory: true, multiple: false, defaultPath: '~/.claude' } });
    if (saved) {
      await waitFor(() => expect(n.named('save_provider_config_command')).toHaveLength(1));
      expect((n.named('save_provider_config_command')[0].args.config as ProviderConfig).homeDirectory).toBe(saved);
      expect((screen.getByLabelText('Home directory') as HTMLInputElement).value).toBe(saved);
    } else {
      await waitFor(() => expect(console.error).toHaveBeenCalledTimes(picked ? 1 : 0));
      expect(n.named('save_provider_config_command')).toHaveLength(0);
    }
  });

  it('a selection without projects cannot start and says why', async () => {
    native(stored({ projectSelection: 'SELECTED' }));
    renderAt('/provider/claude-code');
    expect(await screen.findByText('Select at least one project to watch')).toBeTruthy();
    expect((screen.getByText('Resume Watching') as HTMLButtonElement).disabled).toBe(true);
    expect(await screen.findByText('alpha')).toBeTruthy();
    expect(screen.getByText('Unknown')).toBeTruthy();
  });

  it('an import that the native side does not offer yet says so', async () => {
    native(stored());
    renderAt('/provider/claude-code');
    const button = (await screen.findByText('Import Past Sessions')).closest('button')!;
    await waitFor(() => expect(button.disabled).toBe(false));
    fireEvent.click(button);
    expect((await screen.findByRole('alert')).textContent).toContain('is not available in this version yet');
  });

  it('a watcher waiting for its tool\'s folder says so, and offers no Resume that would change nothing', async () => {
    native(stored(), { waitingFor: '/home/ada/.claude/projects' });
    renderAt('/provider/claude-code');
    await waitFor(() =>
      expect(screen.getByTestId('watcher-state').textContent).toBe(
        'Waiting for ~/.claude/projects: recording starts when Claude Code creates it',
      ),
    );
    expect(screen.queryByText('Resume Watching')).toBeNull();
    expect(screen.queryByText('Not watching')).toBeNull();
  });

  // Every provider's page starts its watcher as start-up does: one left out
  // records nothing until the next start and shows no watching line.
  it.each([
    ['claude-code', 'claude', '/home/ada/.claude', 'Claude Code'],
    ['codex', 'codex', '/home/ada/.codex', 'OpenAI Codex'],
    ['github-copilot', 'copilot', '/home/ada/.copilot', 'GitHub Copilot'],
    ['gemini-code', 'gemini', '/home/ada/.gemini', 'Gemini Code'],
    ['opencode', 'opencode', '/home/ada/.local/share/opencode', 'OpenCode'],
  ])('%s switched on before its tool is installed: the watcher is started and waits; once the folder is there the note and the disabled import go', async (id, stem, home, name) => {
    // The native side as it is: no folder until the tool makes it, a started
    // watcher waiting for it meanwhile.
    const tool = { installed: false, started: false, scannedSince: 0 };
    let saved = stored({ enabled: false, homeDirectory: '' });
    const n = fakeNative({
      load_config_command: SIGNED_IN,
      load_provider_config_command: () => saved,
      save_provider_config_command: (a) => {
        saved = a.config as ProviderConfig;
        return null;
      },
      check_directory_exists: () => tool.installed,
      scan_projects_command: () => {
        if (!tool.installed) return [];
        tool.scannedSince++;
        return [{ name: 'alpha', path: '/p/alpha', lastModified: new Date().toISOString() }];
      },
      load_setup_instructions_command: `# ${name} Setup`,
      [`get_${stem}_watcher_status`]: () => ({
        is_running: tool.started && tool.installed,
        pending_uploads: 0,
        processing_uploads: 0,
        failed_uploads: 0,
        ...(tool.started && !tool.installed ? { waiting_for: home } : {}),
      }),
      [`start_${stem}_watcher`]: () => {
        tool.started = true;
        return null;
      },
      [`stop_${stem}_watcher`]: null,
      get_session_sync_progress: { is_scanning: false, total_sessions: 0 },
    });
    renderAt(`/provider/${id}`);
    expect(await screen.findByText('Provider Not Installed')).toBeTruthy();
    const toggle = screen.getByLabelText('Enabled') as HTMLInputElement;
    await waitFor(() => expect(toggle.disabled).toBe(false));
    fireEvent.click(toggle);
    await waitFor(() => expect(n.named(`start_${stem}_watcher`)).toHaveLength(1));
    expect(n.named(`start_${stem}_watcher`)[0].args.projects).toEqual([]);
    await waitFor(
      () =>
        expect(screen.getByTestId('watcher-state').textContent).toBe(
          `Waiting for ${home.replace('/home/ada', '~')}: recording starts when ${name} creates it`,
        ),
      { timeout: 5000 },
    );
    expect(screen.queryByText(/Cannot start watcher/)).toBeNull();
    const importButton = () => screen.getByText('Import Past Sessions').closest('button')!;
    expect(importButton().disabled).toBe(true);

    tool.installed = true;
    await waitFor(() => expect(screen.getByTestId('watcher-state').textContent).toBe('Watching files'), { timeout: 5000 });
    await waitFor(() => expect(screen.queryByText('Provider Not Installed')).toBeNull(), { timeout: 5000 });
    expect(importButton().disabled).toBe(false);
    // The projects the tool made are read again.
    await waitFor(() => expect(tool.scannedSince).toBeGreaterThan(0), { timeout: 5000 });
  });

  it('settings set aside at start are said on the page until the user saves settings', async () => {
    const note =
      'Failed to read /home/ada/.korvel/providers/claude-code.json: syntax error at line 1 column 1; kept as ' +
      '/home/ada/.korvel/providers/claude-code.json.damaged-2026-12-01T10-00-00Z; recording with the default settings until settings are saved';
    let aside = true;
    fakeNative({
      load_config_command: SIGNED_IN,
      load_provider_config_command: stored(),
      save_provider_config_command: () => {
        aside = false;
        return null;
      },
      check_directory_exists: true,
      scan_projects_command: [],
      load_setup_instructions_command: '# Claude Code Setup',
      get_claude_watcher_status: () => ({
        is_running: true,
        pending_uploads: 0,
        processing_uploads: 0,
        failed_uploads: 0,
        ...(aside ? { settings_set_aside: note } : {}),
      }),
      get_session_sync_progress: { is_scanning: false, total_sessions: 0 },
    });
    renderAt('/provider/claude-code');
    expect(await screen.findByText(note)).toBeTruthy();
    expect(screen.getByText('The saved settings could not be read and were set aside')).toBeTruthy();
    expect(screen.getByTestId('watcher-state').textContent).toBe('Watching files');
    fireEvent.click(screen.getByLabelText('Selected only'));
    await waitFor(() => expect(screen.queryByText(note)).toBeNull(), { timeout: 5000 });
  });

  it.each([
    ['newer', 'the session database was written by a newer version of Korvel Desktop'],
    ['unusable', 'the session database is damaged'],
    ['unavailable', 'the session database could not be opened'],
  ] as const)('with a %s store, a running watcher is "Not recording" and no import is offered', async (kind, why) => {
    const found = Array.from({ length: 19 }, (_, i) => ({ session_id: `s${i}` }));
    native(stored(), { running: true, scan: found });
    setStoreNotice({ kind, message: 'm', file: '/home/ada/.korvel/korvel.db', keptFile: null });
    renderAt('/provider/claude-code');
    await waitFor(() => expect(screen.getByTestId('watcher-state').textContent).toBe(`Not recording: ${why}`));
    expect(screen.queryByText('Watching files')).toBeNull();
    expect(screen.queryByText('Pause Watching')).toBeNull();
    expect(screen.queryByText('Import Past Sessions')).toBeNull();
    expect(screen.queryByTestId('history-import')).toBeNull();
    // The store opens: the import is offered again.
    act(() => setStoreNotice(null));
    const button = (await screen.findByText('Import Past Sessions')).closest('button')!;
    await waitFor(() => expect(button.disabled).toBe(false));
  });

  it('an import the native side rejects because the store is off says its words', async () => {
    const why = 'Nothing was imported: the session database was written by a newer version of Korvel Desktop';
    native(stored(), {
      scan: () => {
        throw why;
      },
    });
    renderAt('/provider/claude-code');
    const button = (await screen.findByText('Import Past Sessions')).closest('button')!;
    await waitFor(() => expect(button.disabled).toBe(false));
    fireEvent.click(button);
    expect((await screen.findByRole('alert')).textContent).toBe(why);
  });
});
