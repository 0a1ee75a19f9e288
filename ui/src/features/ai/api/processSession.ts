import type { NormalizedSession } from '../../../lib/transcript';
import { buildTaskContext } from '../model/context';
import { AiApiError, errorMessage } from '../model/errors';
import { resolveAiSettings, type AiSettingsInput } from '../model/settings';
import { isStorable } from '../model/storage';
import { IntentExtractionTask, QualityAssessmentTask, SessionPhaseAnalysisTask, SessionSummaryTask } from '../model/tasks';
import type { AiKeys, AiProcessingResult, AiUser, ProcessingProgress, TaskResult } from '../model/types';
import { ClaudeAdapter, GeminiAdapter, type BaseModelAdapter } from './adapters';
import { logAiFailure } from './failureLog';
import { loadAiKeys } from './keys';
import { storeAiResults } from './storage';

export interface ProcessOptions {
  settings?: AiSettingsInput;
  user?: AiUser | null;
  onProgress?: (p: ProcessingProgress) => void;
}

export const PROGRESS: Record<'summary' | 'intent' | 'quality' | 'phases' | 'done', ProcessingProgress> = {
  summary: { name: 'Generating Summary', description: 'Creating AI-powered session summary', percentage: 20 },
  intent: { name: 'Extracting Intent', description: 'Identifying goals and technologies', percentage: 40 },
  quality: { name: 'Assessing Quality', description: 'Evaluating session quality and effectiveness', percentage: 60 },
  phases: { name: 'Analyzing Phases', description: 'Breaking down session into distinct phases', percentage: 80 },
  done: { name: 'Complete', description: 'Processing finished successfully', percentage: 100 },
};

const summaryTask = new SessionSummaryTask();
const intentTask = new IntentExtractionTask();
const qualityTask = new QualityAssessmentTask();
const phaseTask = new SessionPhaseAnalysisTask();

/**
 * A refused key (401/403) or a busy or failing service (429, 5xx, no
 * connection) ends the whole run: the other requests would fail the same
 * way, and storing a part would mark the session completed without the rest.
 */
function stopper<T>(sessionId: string, r: TaskResult<T>, failedText: string): AiApiError | null {
  if (r.success) return null;
  const m = r.metadata;
  if (m.errorKind === 'auth' || m.errorKind === 'transient')
    return new AiApiError(m.error, m.errorKind, { status: m.status, retryAfterMs: m.retryAfterMs });
  console.warn(failedText, m.error);
  logAiFailure(sessionId, `${failedText} ${m.error}`);
  return null;
}

/**
 * Runs the four analysis tasks on one session and stores what succeeded.
 * Answers null without a key, or when storing failed; throws an AiApiError
 * of kind 'auth' or 'transient' when the run had to stop.
 */
export async function processSessionWithAi(
  sessionId: string,
  session: NormalizedSession,
  options: ProcessOptions = {},
): Promise<AiProcessingResult | null> {
  const report = options.onProgress ?? (() => {});
  let keys: AiKeys;
  try {
    keys = await loadAiKeys();
  } catch (e) {
    console.error('Failed to read the AI keys:', errorMessage(e));
    logAiFailure(sessionId, `Failed to read the AI keys: ${errorMessage(e)}`);
    return null;
  }
  if (!keys.claude && !keys.gemini) return null;

  const settings = resolveAiSettings(options.settings);
  // No fallback from one service to the other: with both keys, Anthropic.
  const adapter: BaseModelAdapter = keys.claude ? new ClaudeAdapter(keys.claude, settings) : new GeminiAdapter(keys.gemini!, settings);
  const context = buildTaskContext(sessionId, session, options.user);
  const result: AiProcessingResult = { metadata: {} };

  try {
    report(PROGRESS.summary);
    const summary = await adapter.executeTask(summaryTask, context);
    let stop = stopper(sessionId, summary, 'Summary task failed:');
    if (stop) throw stop;
    if (summary.success && summary.output) result.summary = summary.output;

    report(PROGRESS.intent);
    const intent = await adapter.executeTask(intentTask, context);
    if ((stop = stopper(sessionId, intent, 'Intent extraction failed:'))) throw stop;
    if (intent.success) result.metadata['intent-extraction'] = intent.output;

    report(PROGRESS.quality);
    const quality = await adapter.executeTask(qualityTask, context);
    if ((stop = stopper(sessionId, quality, 'Quality assessment failed:'))) throw stop;
    if (quality.success) {
      result.qualityScore = quality.output.score;
      result.metadata['quality-assessment'] = quality.output;
    }

    report(PROGRESS.phases);
    const phases = await adapter.executeTask(phaseTask, context);
    if ((stop = stopper(sessionId, phases, 'Phase analysis failed:'))) throw stop;
    if (phases.success) result.phaseAnalysis = phases.output;

    if (isStorable(result)) await storeAiResults(sessionId, result);
  } catch (e) {
    console.error('AI Processing failed:', errorMessage(e));
    logAiFailure(sessionId, `AI Processing failed: ${errorMessage(e)}`);
    if (e instanceof AiApiError && (e.kind === 'auth' || e.kind === 'transient')) throw e;
    return null;
  }
  report(PROGRESS.done);
  return result;
}
