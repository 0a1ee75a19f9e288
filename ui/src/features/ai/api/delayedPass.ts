import { executeSql, invokeCommand } from '../../../lib/commands';
import { parserRegistry } from '../../../lib/transcript';
import { hasApiKey } from '../model/context';
import { backoffMs, BACKOFF_MAX_MS, PASS_INTERVAL_MS, PASS_LIMIT, pendingWindowParams, readPendingRows, type PendingRow } from '../model/delayedPass';
import { AiApiError, errorMessage } from '../model/errors';
import type { AiSettingsInput } from '../model/settings';
import type { AiUser } from '../model/types';
import { loadAiKeys } from './keys';
import { processSessionWithAi } from './processSession';
import { markAiFailed } from './storage';

const SELECT_PENDING_SQL =
  'SELECT session_id, provider, file_path, session_end_time FROM agent_sessions ' +
  "WHERE core_metrics_status = 'completed' AND processing_status = 'pending' " +
  'AND session_end_time IS NOT NULL AND (? - session_end_time) > ? AND session_end_time > ? ' +
  `LIMIT ${PASS_LIMIT}`;

/** The select of the sessions due for their delayed AI pass. */
export const pendingSessionsQuery = (now: number, delayMinutesSetting: number | null | undefined) => ({
  sql: SELECT_PENDING_SQL,
  params: pendingWindowParams(now, delayMinutesSetting),
});

export interface PassOptions {
  settings?: AiSettingsInput;
  user?: AiUser | null;
  /** Called after each session the pass worked on, so the views reload it. */
  onSessionDone?: (sessionId: string) => void;
  now?: () => number;
}

export interface ArmOptions {
  /** The ConfigStore's hasApiKey(); when not given, the key file is read once at arming. */
  hasApiKey?: boolean;
}

/**
 * The pass that picks up recently ended sessions every minute. One object
 * lives as long as the root view: its in-flight set is shared by
 * overlapping passes and kept across arming.
 */
export class DelayedAiPass {
  readonly inFlight = new Set<string>();
  #failures = 0;
  #notBefore = 0;

  /** When the next pass may send anything (0: now); a busy service or a refused key pushes it out. */
  get notBefore(): number {
    return this.#notBefore;
  }

  async runPass(options: PassOptions = {}): Promise<void> {
    const now = options.now ?? Date.now;
    if (now() < this.#notBefore) return;
    let rows: PendingRow[];
    try {
      const q = pendingSessionsQuery(now(), options.settings?.aiProcessingDelayMinutes);
      rows = readPendingRows(await executeSql(q.sql, q.params));
    } catch (e) {
      console.error('Error in delayed AI processing:', errorMessage(e));
      return;
    }
    for (const row of rows) {
      // An overlapping pass may have hit a busy service meanwhile.
      if (now() < this.#notBefore) break;
      if (this.inFlight.has(row.sessionId)) continue;
      this.inFlight.add(row.sessionId);
      try {
        if (!(await this.#runOne(row, options, now))) break;
      } finally {
        this.inFlight.delete(row.sessionId);
      }
    }
  }

  /** False when the rest of the pass should wait. */
  async #runOne(row: PendingRow, options: PassOptions, now: () => number): Promise<boolean> {
    const parser = parserRegistry.getParser(row.provider);
    if (!parser) {
      console.warn(`No processor found for provider: ${row.provider}`);
      return true;
    }
    try {
      const text = await invokeCommand('get_session_content', {
        provider: row.provider,
        filePath: row.filePath,
        sessionId: row.sessionId,
      });
      const session = parser.parseSession(text);
      const result = await processSessionWithAi(row.sessionId, session, { settings: options.settings, user: options.user });
      if (result) this.#failures = 0;
      options.onSessionDone?.(row.sessionId);
      return true;
    } catch (e) {
      console.error(`Failed to process AI for session ${row.sessionId}:`, errorMessage(e));
      if (!(e instanceof AiApiError)) return true;
      if (e.kind === 'auth') {
        // The key was refused: this session waits for its file to change,
        // the others for a new key (arming again lifts the wait).
        try {
          await markAiFailed(row.sessionId);
        } catch (m) {
          console.error('Failed to mark AI processing failed:', errorMessage(m));
        }
        this.#notBefore = now() + BACKOFF_MAX_MS;
        options.onSessionDone?.(row.sessionId);
        return false;
      }
      if (e.kind === 'transient') {
        this.#failures++;
        this.#notBefore = now() + backoffMs(this.#failures, e.retryAfterMs);
        return false;
      }
      return true;
    }
  }

  /**
   * Starts the passes: one at once, then one a minute, overlapping or not.
   * `getOptions` is read at every pass, so changed settings apply without
   * arming again. Answers the function that stops the timer.
   */
  arm(getOptions: () => PassOptions, arm: ArmOptions = {}): () => void {
    this.#failures = 0;
    this.#notBefore = 0;
    let stopped = false;
    let timer: ReturnType<typeof setInterval> | undefined;
    const start = () => {
      if (stopped) return;
      const tick = () => void this.runPass(getOptions());
      tick();
      timer = setInterval(tick, PASS_INTERVAL_MS);
    };
    if (arm.hasApiKey === true) start();
    else if (arm.hasApiKey === undefined)
      loadAiKeys().then(
        (keys) => hasApiKey(keys) && start(),
        (e) => console.error('Failed to read the AI keys:', errorMessage(e)),
      );
    return () => {
      stopped = true;
      if (timer !== undefined) clearInterval(timer);
    };
  }
}
