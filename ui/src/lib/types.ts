export interface KorvelConfig {
  apiKey: string | null;
  serverUrl: string | null;
  username: string | null;
  name: string | null;
  avatarUrl: string | null;
  tenantId: string | null;
  tenantName: string | null;
}

export type SyncMode = 'Nothing' | 'Metrics Only' | 'Transcript and Metrics';

export interface ProviderConfig {
  enabled: boolean;
  homeDirectory: string;
  projectSelection: string;
  selectedProjects: string[];
  lastScanned: string | null;
  syncMode: SyncMode;
}

export interface ProjectInfo {
  name: string;
  path: string;
  lastModified: string;
}

/** Any value the native side reads or writes as JSON. */
export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };

// What the native side reads from a record argument: KorvelConfig keys may
// be left out; a provider config may leave out lastScanned and syncMode.
export type KorvelConfigInput = Partial<KorvelConfig>;

export interface ProviderConfigInput {
  enabled: boolean;
  homeDirectory: string;
  projectSelection: string;
  selectedProjects: readonly string[];
  lastScanned?: string | null;
  syncMode?: SyncMode;
}

export interface ActivityLogEntryInput {
  timestamp: string;
  type: string;
  provider: string;
  message: string;
  details?: JsonValue;
}

export interface ActivityLogEntry {
  timestamp: string;
  type: string;
  provider: string;
  message: string;
  details: JsonValue;
}

export interface LogEntry {
  timestamp: string;
  level: string;
  provider: string;
  message: string;
  details: JsonValue;
}

/** What the native side tells about the session database at start ("store-notice", get_store_notice). */
export interface StoreNotice {
  kind: 'damaged' | 'newer' | 'unusable' | 'unavailable' | 'set-aside' | 'replaced';
  message: string;
  /** The database file. */
  file: string;
  /** Where a damaged file (or a set-aside companion) was kept; null otherwise. */
  keptFile: string | null;
  /** Why an unavailable store did not open, where the user can act on it. */
  cause?: StoreCause | null;
}

export type StoreCause = 'held' | 'read-only-file' | 'read-only-folder' | 'disk-full';

/** Whether recording is paused because writes of the store or cache fail. */
export interface RecordingStatus {
  paused: boolean;
  message: string | null;
  /** Why writes fail, where the native side knows; older hosts send only the message. */
  reason?: 'disk-full' | 'database-busy' | 'write-error' | null;
  /** The folder that is full or cannot be written. */
  folder?: string | null;
}

export interface WatcherStatus {
  is_running: boolean;
  pending_uploads: number;
  processing_uploads: number;
  failed_uploads: number;
  /** Only while a watcher waits for a folder (its tool has not made it yet); running meanwhile when it records another. */
  waiting_for?: string;
  /** Only while the settings file found unreadable at start is kept aside and the defaults record: what was found and where it was kept. */
  settings_set_aside?: string;
}

export interface UploadItem {
  id: string;
  provider: string;
  project_name: string;
  file_path: string;
  file_name: string;
  queued_at: string;
  /** The attempts made. */
  retry_count: number;
  /** The attempts its last failure's kind allows (0 or absent: not tried). */
  max_attempts?: number;
  next_retry_at: string | null;
  last_error: string | null;
  file_hash: string | null;
  file_size: number;
  session_id: string | null;
  content: string | null;
  cwd: string | null;
  /** When the session started (UTC, ending in "Z"), so a row can name it. */
  session_start_time?: string | null;
}

export interface UploadStatus {
  pending: number;
  processing: number;
  failed: number;
  recent_uploads: UploadItem[];
  /** Sessions waiting for a retry, failed ones that go again included. */
  retrying?: number;
  /** How the server answered the latest attempt. */
  server?: 'unknown' | 'ok' | 'errors' | 'unreachable' | 'refused';
  last_error?: string | null;
  /** The soonest next try of a waiting session. */
  next_retry_at?: string | null;
}

/** A page of each list; the totals say how many there are in all. */
export interface QueueItems {
  pending: UploadItem[];
  failed: UploadItem[];
  pending_total?: number;
  failed_total?: number;
}

/** One past session found by a provider's history scan. */
export interface SessionInfo {
  provider: string;
  project_name: string;
  session_id: string;
  file_path: string;
  file_name: string;
  session_start_time: string | null;
  session_end_time: string | null;
  duration_ms: number | null;
  file_size: number;
  content: string | null;
  cwd: string | null;
  project_hash: string | null;
}

/** Whole lines from both ends of a transcript; `head` is all of it when `complete`. */
export interface SessionContentPreview {
  head: string;
  tail: string;
  size: number;
  complete: boolean;
}

export interface SessionSyncProgress {
  is_scanning: boolean;
  is_syncing: boolean;
  total_sessions: number;
  synced_sessions: number;
  current_provider: string;
  current_project: string;
  sessions_found: SessionInfo[];
  errors: string[];
  is_complete: boolean;
  initial_queue_size: number | null;
  is_uploading: boolean;
}

/** A stored project with the number of its sessions (times in epoch milliseconds). */
export interface ProjectRecord {
  createdAt: number;
  cwd: string;
  githubRepo: string | null;
  id: string;
  name: string;
  sessionCount: number;
  type: string;
  updatedAt: number;
}

/** One result row of execute_sql, keyed by column name. */
export type SqlRow = Record<string, JsonValue>;

export type ChangeType = 'added' | 'deleted' | 'modified' | 'renamed';

export interface FileDiff {
  old_path: string;
  new_path: string;
  change_type: ChangeType;
  language: string | null;
  hunks: string[];
  stats: { additions: number; deletions: number };
  is_binary: boolean;
  old_content: string | null;
  new_content: string | null;
}

export interface ContextFile {
  file_name: string;
  file_path: string;
  relative_path: string;
  content: string;
  size: number;
}

/** The AI key file's content: the user's own keys for the AI analysis. */
export interface AiKeys {
  claude: string | null;
  gemini: string | null;
}
