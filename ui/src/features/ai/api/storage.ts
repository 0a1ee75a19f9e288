import { executeSql } from '../../../lib/commands';
import { errorMessage } from '../model/errors';
import {
  MARK_FAILED_SQL,
  needsStoredMetadata,
  readStoredMetadata,
  STORED_METADATA_SQL,
  storeResultsStatement,
} from '../model/storage';
import type { AiMetadata, AiProcessingResult } from '../model/types';

async function storedMetadata(sessionId: string): Promise<AiMetadata> {
  const rows = await executeSql<{ ai_model_metadata?: unknown }>(STORED_METADATA_SQL, [sessionId]);
  return readStoredMetadata(rows[0]?.ai_model_metadata);
}

/** Writes one run's results into the session's row; a value this run lacks keeps the stored one. */
export async function storeAiResults(sessionId: string, result: AiProcessingResult, now = Date.now()): Promise<void> {
  try {
    const stored = needsStoredMetadata(result) ? await storedMetadata(sessionId) : {};
    const { sql, params } = storeResultsStatement(sessionId, result, now, stored);
    await executeSql(sql, params);
  } catch (e) {
    console.error('Failed to store AI results:', errorMessage(e));
    throw e;
  }
}

export async function markAiFailed(sessionId: string): Promise<void> {
  await executeSql(MARK_FAILED_SQL, [sessionId]);
}
