import { invokeCommand } from '../../../lib/commands';

/**
 * Writes an AI run's failure to the application log, where it outlasts the
 * toast; the native side takes the stored keys out of the text.
 */
export function logAiFailure(sessionId: string, text: string): void {
  invokeCommand('log_ai_failure_command', { message: text, sessionId }).catch((e) =>
    console.error('Failed to write the AI failure to the log:', e),
  );
}
