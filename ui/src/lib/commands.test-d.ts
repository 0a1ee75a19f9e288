// Type-level checks of the command layer: tsc (part of the interface's build)
// fails when one of the marked calls stops being an error or a result type
// stops matching.
import { describe, expectTypeOf, test } from 'vitest';
import { invokeCommand, invokeService, type CommandArgs } from './commands';
import type { KorvelConfig, ProjectRecord, ProviderConfig, WatcherStatus } from './types';

declare const config: ProviderConfig;

describe('invokeCommand', () => {
  test('answers the result type of the command', () => {
    expectTypeOf(invokeCommand('load_config_command')).resolves.toEqualTypeOf<KorvelConfig>();
    expectTypeOf(invokeCommand('get_codex_watcher_status')).resolves.toEqualTypeOf<WatcherStatus>();
    expectTypeOf(invokeCommand('get_project_by_id', { projectId: 'p' })).resolves.toEqualTypeOf<ProjectRecord | null>();
    expectTypeOf(invokeCommand('save_provider_config_command', { providerId: 'codex', config })).resolves.toBeNull();
  });

  test('optional kinds may be left out, the others may not', () => {
    expectTypeOf<CommandArgs<'get_provider_logs'>>().toEqualTypeOf<{ provider: string; maxLines?: number | null }>();
    invokeCommand('get_activity_logs_command');
    invokeCommand('get_activity_logs_command', { limit: null });
    invokeCommand('log_updater_event_command', { level: 'INFO', message: 'm' });
    invokeCommand('save_config_command', { config: {} });
    // A stored provider config may leave out what the reader defaults.
    invokeCommand('save_provider_config_command', {
      providerId: 'codex',
      config: { enabled: true, homeDirectory: '~/.codex', projectSelection: 'ALL', selectedProjects: [] },
    });
  });

  test('wrong names and arguments do not type-check', () => {
    // @ts-expect-error unknown command
    invokeCommand('load_config');
    // @ts-expect-error required argument missing
    invokeCommand('load_provider_config_command');
    // @ts-expect-error argument key misspelt
    invokeCommand('load_provider_config_command', { provider_id: 'codex' });
    // @ts-expect-error extra key
    invokeCommand('check_directory_exists', { path: '/', recursive: true });
    // @ts-expect-error a command without arguments takes no keys
    invokeCommand('stop_codex_watcher', { projects: [] });
    // @ts-expect-error wrong kind: a list of strings
    invokeCommand('start_codex_watcher', { projects: 'a' });
    // @ts-expect-error wrong kind: a boolean
    invokeCommand('get_session_git_diff', { cwd: '/', firstCommitHash: 'a', latestCommitHash: 'b', isActive: 'yes' });
    // @ts-expect-error a required text may not be null
    invokeCommand('scan_projects_command', { providerId: 'codex', directory: null });
    // @ts-expect-error a provider config record lacks required keys
    invokeCommand('save_provider_config_command', { providerId: 'codex', config: { enabled: true } });
  });
});

describe('invokeService', () => {
  test('types the shell services apart from the commands', () => {
    expectTypeOf(invokeService('plugin:sql|load', { db: 'sqlite:korvel.db' })).resolves.toBeString();
    // @ts-expect-error a service is not a dispatcher command
    invokeCommand('plugin:sql|load', { db: 'sqlite:korvel.db' });
    // @ts-expect-error service argument misspelt
    invokeService('plugin:shell|open', { url: 'https://example.com' });
  });
});
