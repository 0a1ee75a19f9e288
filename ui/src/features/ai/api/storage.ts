import { executeSql } from '../../../lib/commands';
import { errorMessage } from '../model/errors';
import { needsStoredMetadata, readStoredMetadata, storeResultsParams } from '../model/storage';
import type { AiMetadata, AiProcessingResult } from '../model/types';

// A task that failed this run leaves its column as it was (COALESCE), so a
// second run never wipes a value the first one stored.
const STORE_RESULTS_SQL =
  'UPDATE agent_sessions SET ai_model_summary = COALESCE(?, ai_model_summary), ' +
  'ai_model_quality_score = COALESCE(?, ai_model_quality_score), ' +
  'ai_model_metadata = COALESCE(?, ai_model_metadata), ' +
  'ai_model_phase_analysis = COALESCE(?, ai_model_phase_analysis), ' +
  "processing_status = 'completed', processed_at = ?, synced_to_server = CASE synced_to_server WHEN 2 THEN 2 ELSE 0 END WHERE session_id = ?";

const STORED_METADATA_SQL = 'SELECT ai_model_metadata FROM agent_sessions WHERE session_id = ?';

const MARK_FAILED_SQL = "UPDATE agent_sessions SET processing_status = 'failed' WHERE session_id = ?";

async function storedMetadata(sessionId: string): Promise<AiMetadata> {
  const rows = await executeSql<{ ai_model_metadata?: unknown }>(STORED_METADATA_SQL, [sessionId]);
  return readStoredMetadata(rows[0]?.ai_model_metadata);
}

/** Writes one run's results into the session's row; a value this run lacks keeps the stored one. */
export async function storeAiResults(sessionId: string, result: AiProcessingResult, now = Date.now()): Promise<void> {
  try {
    const stored = needsStoredMetadata(result) ? await storedMetadata(sessionId) : {};
    await executeSql(STORE_RESULTS_SQL, storeResultsParams(sessionId, result, now, stored));
  } catch (e) {
    console.error('Failed to store AI results:', errorMessage(e));
    throw e;
  }
}

export async function markAiFailed(sessionId: string): Promise<void> {
  await executeSql(MARK_FAILED_SQL, [sessionId]);
}
