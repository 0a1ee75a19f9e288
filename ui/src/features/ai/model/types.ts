import type { JsonObject, MessageContent } from '../../../lib/transcript';

/** The transcript's message types as the tasks see them: the two chat types renamed. */
export type AiMessageType =
  | 'user'
  | 'assistant'
  | 'tool_use'
  | 'tool_result'
  | 'interruption'
  | 'command'
  | 'compact'
  | 'meta';

export interface AiMessage {
  id: string;
  timestamp: Date;
  type: AiMessageType;
  content: MessageContent;
  metadata: JsonObject;
}

export interface AiSession {
  sessionId: string;
  provider: string;
  messages: AiMessage[];
  startTime?: Date;
  endTime?: Date;
  duration?: number;
}

/** The signed-in user as far as the analysis needs it (useAuth's user fits). */
export interface AiUser {
  username: string;
  name?: string | null;
  tenantId?: string | null;
}

export interface TaskContext {
  sessionId: string;
  tenantId: string;
  userId: string;
  provider: string;
  session: AiSession;
  user?: { name: string; username: string };
}

export type PromptValues = Record<string, string | number | undefined>;

export interface TaskConfig {
  taskType: string;
  prompt: string;
  responseFormat: { type: 'text' | 'json' };
}

export interface BaseModelTask<Out = unknown> {
  readonly taskType: string;
  readonly name: string;
  readonly description: string;
  getConfig(): TaskConfig;
  canExecute(context: TaskContext): boolean;
  prepareInput(context: TaskContext): PromptValues;
  processOutput(output: unknown, context: TaskContext): Out;
}

/** Why a request failed: the key (stop, mark failed), the service (stop, retry later), or this one request. */
export type AiErrorKind = 'auth' | 'transient' | 'request';

export interface TaskFailure {
  error: string;
  errorKind: AiErrorKind;
  status?: number;
  retryAfterMs?: number;
}

export type TaskResult<Out = unknown> =
  | { taskType: string; success: true; output: Out }
  | { taskType: string; success: false; output: null; metadata: TaskFailure };

export type IntentTaskType = 'feature_development' | 'bug_fix' | 'refactoring' | 'learning' | 'debugging' | 'other';

export interface QualityOutput {
  score: number;
  reasoning: string;
  strengths: string[];
  improvements: string[];
}

export interface IntentOutput {
  primaryGoal: string;
  secondaryGoals: string[];
  technologies: string[];
  challenges: string[];
  taskType: IntentTaskType;
}

export interface Phase {
  phaseType: string;
  startStep: number;
  endStep: number;
  stepCount: number;
  summary: string;
  durationMs: number;
  timestamp?: string;
}

export interface PhaseAnalysis {
  phases: Phase[];
  totalPhases: number;
  totalSteps: number;
  sessionDurationMs: number;
  pattern: string;
}

export interface AiMetadata {
  'intent-extraction'?: IntentOutput;
  'quality-assessment'?: QualityOutput;
}

export interface AiProcessingResult {
  summary?: string;
  qualityScore?: number;
  metadata: AiMetadata;
  phaseAnalysis?: PhaseAnalysis;
}

export interface ProcessingProgress {
  name: string;
  description: string;
  percentage: number;
}

/** What the key file holds; null for a provider without a key. */
export interface AiKeys {
  claude: string | null;
  gemini: string | null;
}
