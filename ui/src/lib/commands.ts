// The native commands as types: every command the dispatcher serves, the
// keys and kinds of its arguments, and what it answers. Callers go through
// invokeCommand so a misspelt name or a wrong argument fails the type check
// instead of failing at run time with "Command ... not found".
//
// COMMAND_ARGS is also checked against the dispatcher's own table (see
// nativeCommandTable.test.ts), so the two sides cannot drift apart.

import { invoke } from './bridge';
import type {
  ActivityLogEntry,
  AiKeys,
  ActivityLogEntryInput,
  ContextFile,
  FileDiff,
  JsonValue,
  KorvelConfig,
  KorvelConfigInput,
  LogEntry,
  ProjectInfo,
  ProjectRecord,
  ProviderConfig,
  ProviderConfigInput,
  QueueItems,
  RecordingStatus,
  SessionContentPreview,
  SessionInfo,
  SessionSyncProgress,
  SqlRow,
  StoreNotice,
  UploadStatus,
  WatcherStatus,
} from './types';

/** The argument kinds of the native side, by the same names. */
export const ARG_KINDS = [
  'String',
  'Bool',
  'OptUnsigned',
  'OptInteger',
  'OptString',
  'StringList',
  'AnyList',
  'AnyOrNull',
  'KorvelConfigRecord',
  'ProviderConfigRecord',
  'ActivityLogEntryRecord',
] as const;
export type ArgKind = (typeof ARG_KINDS)[number];

/** What a value of each kind may be on the page's side. */
export interface ArgKindTypes {
  String: string;
  Bool: boolean;
  OptUnsigned: number | null;
  OptInteger: number | null;
  OptString: string | null;
  StringList: readonly string[];
  AnyList: readonly JsonValue[];
  AnyOrNull: JsonValue;
  KorvelConfigRecord: KorvelConfigInput;
  ProviderConfigRecord: ProviderConfigInput;
  ActivityLogEntryRecord: ActivityLogEntryInput;
}

/** Kinds whose key may be left out of the arguments. */
export type OptionalArgKind = 'OptUnsigned' | 'OptInteger' | 'OptString' | 'AnyOrNull';

/** What each command answers. */
export interface CommandResults {
  load_config_command: KorvelConfig;
  save_config_command: null;
  clear_config_command: null;
  login_command: null;
  cancel_login_command: null;
  logout_command: null;
  load_provider_config_command: ProviderConfig;
  save_provider_config_command: null;
  delete_provider_config_command: null;
  load_setup_instructions_command: string;
  scan_projects_command: ProjectInfo[];
  check_directory_exists: boolean;
  load_ai_keys_command: AiKeys;
  save_ai_keys_command: null;
  add_activity_log_command: null;
  get_activity_logs_command: ActivityLogEntry[];
  start_claude_watcher: null;
  start_codex_watcher: null;
  start_copilot_watcher: null;
  start_opencode_watcher: null;
  start_gemini_watcher: null;
  stop_claude_watcher: null;
  stop_codex_watcher: null;
  stop_copilot_watcher: null;
  stop_opencode_watcher: null;
  stop_gemini_watcher: null;
  get_claude_watcher_status: WatcherStatus;
  get_codex_watcher_status: WatcherStatus;
  get_copilot_watcher_status: WatcherStatus;
  get_opencode_watcher_status: WatcherStatus;
  get_gemini_watcher_status: WatcherStatus;
  get_upload_queue_status: UploadStatus;
  retry_failed_uploads: null;
  clear_failed_uploads: null;
  get_upload_queue_items: QueueItems;
  retry_single_upload: null;
  remove_queue_item: null;
  get_provider_logs: LogEntry[];
  scan_historical_sessions: SessionInfo[];
  sync_historical_sessions: null;
  get_session_sync_progress: SessionSyncProgress;
  reset_session_sync_progress: null;
  execute_sql: SqlRow[];
  get_store_notice: StoreNotice | null;
  clear_all_sessions: string;
  get_session_content: string;
  get_session_content_preview: SessionContentPreview;
  get_all_projects: ProjectRecord[];
  get_project_by_id: ProjectRecord | null;
  open_folder_in_os: null;
  quick_rate_session: null;
  get_session_rating: string | null;
  get_session_git_diff: FileDiff[];
  scan_context_files: ContextFile[];
  log_updater_event_command: null;
  log_ai_failure_command: null;
  get_recording_status: RecordingStatus;
}

export type CommandName = keyof CommandResults;

type ArgSpecs = { readonly [key: string]: ArgKind };

/**
 * Each command's argument keys with their kinds, in the order the native
 * side reads them (the first bad one is the one it reports).
 */
export const COMMAND_ARGS = {
  load_config_command: {},
  save_config_command: { config: 'KorvelConfigRecord' },
  clear_config_command: {},
  login_command: { serverUrl: 'String' },
  cancel_login_command: {},
  logout_command: {},
  load_provider_config_command: { providerId: 'String' },
  save_provider_config_command: { providerId: 'String', config: 'ProviderConfigRecord' },
  delete_provider_config_command: { providerId: 'String' },
  load_setup_instructions_command: { fileName: 'String' },
  scan_projects_command: { providerId: 'String', directory: 'String' },
  check_directory_exists: { path: 'String' },
  load_ai_keys_command: {},
  save_ai_keys_command: { keys: 'AnyOrNull' },
  add_activity_log_command: { entry: 'ActivityLogEntryRecord' },
  get_activity_logs_command: { limit: 'OptUnsigned' },
  start_claude_watcher: { projects: 'StringList' },
  start_codex_watcher: { projects: 'StringList' },
  start_copilot_watcher: { projects: 'StringList' },
  start_opencode_watcher: { projects: 'StringList' },
  start_gemini_watcher: { projects: 'StringList' },
  stop_claude_watcher: {},
  stop_codex_watcher: {},
  stop_copilot_watcher: {},
  stop_opencode_watcher: {},
  stop_gemini_watcher: {},
  get_claude_watcher_status: {},
  get_codex_watcher_status: {},
  get_copilot_watcher_status: {},
  get_opencode_watcher_status: {},
  get_gemini_watcher_status: {},
  get_upload_queue_status: {},
  retry_failed_uploads: {},
  clear_failed_uploads: {},
  get_upload_queue_items: { pendingOffset: 'OptUnsigned', failedOffset: 'OptUnsigned' },
  retry_single_upload: { itemId: 'String' },
  remove_queue_item: { itemId: 'String' },
  get_provider_logs: { provider: 'String', maxLines: 'OptUnsigned' },
  scan_historical_sessions: { providerId: 'String' },
  sync_historical_sessions: { providerId: 'String' },
  get_session_sync_progress: { providerId: 'String' },
  reset_session_sync_progress: { providerId: 'String' },
  execute_sql: { sql: 'String', params: 'AnyList' },
  get_store_notice: {},
  clear_all_sessions: {},
  get_session_content: { provider: 'String', filePath: 'String', sessionId: 'String', encoding: 'OptString' },
  get_session_content_preview: { provider: 'String', filePath: 'String', sessionId: 'String' },
  get_all_projects: {},
  get_project_by_id: { projectId: 'String' },
  open_folder_in_os: { path: 'String' },
  quick_rate_session: { sessionId: 'String', rating: 'String' },
  get_session_rating: { sessionId: 'String' },
  get_session_git_diff: {
    cwd: 'String',
    firstCommitHash: 'String',
    latestCommitHash: 'String',
    isActive: 'Bool',
    sessionStartTime: 'OptInteger',
    sessionEndTime: 'OptInteger',
    sessionId: 'OptString',
  },
  scan_context_files: { cwd: 'String' },
  log_updater_event_command: { level: 'String', message: 'String', details: 'AnyOrNull' },
  log_ai_failure_command: { message: 'String', sessionId: 'OptString' },
  get_recording_status: {},
} as const satisfies { readonly [K in CommandName]: ArgSpecs };

type Simplify<T> = { [P in keyof T]: T[P] } & {};

type ArgsFromSpecs<S extends ArgSpecs> = Simplify<
  { -readonly [P in keyof S as S[P] extends OptionalArgKind ? never : P]: ArgKindTypes[S[P]] } & {
    -readonly [P in keyof S as S[P] extends OptionalArgKind ? P : never]?: ArgKindTypes[S[P]];
  }
>;

/** The arguments object of a command. */
export type CommandArgs<K extends CommandName> = ArgsFromSpecs<(typeof COMMAND_ARGS)[K]>;
export type CommandResult<K extends CommandName> = CommandResults[K];

// A command without arguments takes no keys at all; one whose keys may all
// be left out may be called without an object.
type NoArgs = Record<string, never>;
type ArgsParam<A> = [keyof A] extends [never] ? [args?: NoArgs] : {} extends A ? [args?: A] : [args: A];

/** Invokes a native command; rejects with the command's one line of error text. */
export function invokeCommand<K extends CommandName>(
  name: K,
  ...args: ArgsParam<CommandArgs<K>>
): Promise<CommandResult<K>> {
  return invoke<CommandResult<K>>(name, args[0] ?? {});
}

/** Runs one SQL statement on the native connection; answers the rows. */
export function executeSql<Row = SqlRow>(sql: string, params: readonly JsonValue[] = []): Promise<Row[]> {
  return invoke<Row[]>('execute_sql', { sql, params } satisfies CommandArgs<'execute_sql'>);
}

// The shell's built-in services ("plugin:<group>|<command>"), served by the
// window itself rather than the dispatcher. Typed here, not checked against
// a native table.
export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
}

// A newer release found by the updater; `rid` is its handle for the download.
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
  rawJson: Record<string, JsonValue>;
}

// The download's progress, as the updater sends it on the channel.
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface ShellServices {
  'plugin:event|listen': { args: { event: string; handler: number }; result: number };
  'plugin:event|unlisten': { args: { event: string; eventId: number }; result: null };
  'plugin:sql|load': { args: { db: string }; result: string };
  'plugin:shell|open': { args: { path: string; with?: null }; result: null };
  'plugin:dialog|open': { args: { options?: DialogOptions }; result: string | string[] | null };
  'plugin:app|version': { args: NoArgs; result: string };
  'plugin:app|name': { args: NoArgs; result: string };
  'plugin:app|identifier': { args: NoArgs; result: string };
  // null when the feed offers nothing newer.
  'plugin:updater|check': { args: NoArgs; result: UpdateMetadata | null };
  // Progress goes to the channel `onEvent`; answers once installed.
  'plugin:updater|download_and_install': { args: { rid: number; onEvent: number }; result: null };
  // Answers only when the restart failed, with its error.
  'plugin:process|restart': { args: NoArgs; result: never };
}

export type ServiceName = keyof ShellServices;

/** Invokes one of the shell's services; rejects with its one line of error text. */
export function invokeService<K extends ServiceName>(
  name: K,
  ...args: ArgsParam<ShellServices[K]['args']>
): Promise<ShellServices[K]['result']> {
  return invoke<ShellServices[K]['result']>(name, args[0] ?? {});
}
