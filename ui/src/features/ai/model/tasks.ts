import { isObject, isStructuredContent, type MessageContent } from '../../../lib/transcript';
import { AiApiError } from './errors';
import { DEFAULT_PHASE_PATTERN, INTENT_PROMPT, PHASE_PROMPT, QUALITY_PROMPT, SUMMARY_PROMPT } from './prompts';
import type {
  AiMessage,
  BaseModelTask,
  IntentOutput,
  IntentTaskType,
  Phase,
  PhaseAnalysis,
  PromptValues,
  QualityOutput,
  TaskConfig,
  TaskContext,
} from './types';

// Size limits of what goes into a prompt: a transcript can hold pasted
// files of megabytes, and the request would fail or cost a fortune.
export const LIMITS = {
  /** One user or assistant text in the summary and intent prompts. */
  textChars: 2000,
  /** All user texts of the intent prompt together. */
  intentChars: 40_000,
  /** The phase task's transcript. */
  transcriptChars: 100_000,
  /** One message text in the phase transcript. */
  stepTextChars: 1000,
  /** Distinct tool names listed. */
  toolNames: 100,
};

function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}... [truncated]` : text;
}

/** The message text the tasks read: a text, a StructuredContent's text, else empty. */
export function messageText(content: MessageContent): string {
  if (typeof content === 'string') return content;
  if (isStructuredContent(content)) return typeof content.text === 'string' ? content.text : '';
  return '';
}

function toolNames(content: MessageContent): string[] {
  if (!isStructuredContent(content) || !Array.isArray(content.toolUses)) return [];
  const out: string[] = [];
  for (const u of content.toolUses) {
    if (isObject(u) && typeof u.name === 'string' && u.name !== '') out.push(u.name.slice(0, 200));
  }
  return out;
}

export function userDisplayName(context: TaskContext): string {
  const u = context.user;
  if (!u) return 'the user';
  const first = (u.name ?? '').trim().split(/\s+/)[0];
  if (first) return first;
  if (u.username) return `@${u.username}`;
  return 'the user';
}

function durationMs(context: TaskContext): number | undefined {
  const d = context.session?.duration;
  return typeof d === 'number' && Number.isFinite(d) && d !== 0 ? d : undefined;
}

function minutes(context: TaskContext): number | undefined {
  const d = durationMs(context);
  return d === undefined ? undefined : Math.round(d / 60000);
}

function iso(d: Date | undefined): string | undefined {
  return d instanceof Date && !Number.isNaN(d.getTime()) ? d.toISOString() : undefined;
}

function messages(context: TaskContext): AiMessage[] {
  return Array.isArray(context.session?.messages) ? context.session.messages : [];
}

function baseCanExecute(context: TaskContext): boolean {
  return Boolean(context.sessionId) && Boolean(context.tenantId) && Boolean(context.userId);
}

function stringList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

function fail(message: string): never {
  throw new AiApiError(message, 'request');
}

abstract class Task<Out> implements BaseModelTask<Out> {
  abstract readonly taskType: string;
  abstract readonly name: string;
  abstract readonly description: string;
  protected abstract readonly prompt: string;
  protected abstract readonly format: 'text' | 'json';

  getConfig(): TaskConfig {
    return { taskType: this.taskType, prompt: this.prompt, responseFormat: { type: this.format } };
  }

  /** How many messages the session needs for this task. */
  protected readonly minMessages: number = 1;

  canExecute(context: TaskContext): boolean {
    return baseCanExecute(context) && messages(context).length >= this.minMessages;
  }

  abstract prepareInput(context: TaskContext): PromptValues;
  abstract processOutput(output: unknown, context: TaskContext): Out;
}

export class SessionSummaryTask extends Task<string> {
  readonly taskType = 'session-summary';
  readonly name = 'Session Summary';
  readonly description = 'Generate a concise summary of the agent session';
  protected readonly prompt = SUMMARY_PROMPT;
  protected readonly format = 'text' as const;

  prepareInput(context: TaskContext): PromptValues {
    const all = messages(context);
    const userTexts: string[] = [];
    const assistantTexts: string[] = [];
    const assistantTools: string[] = [];
    const toolUseTools: string[] = [];
    for (const m of all) {
      if (m.type === 'user') {
        const t = messageText(m.content);
        if (t !== '') userTexts.push(clip(t, LIMITS.textChars));
      } else if (m.type === 'assistant') {
        if (typeof m.content === 'string') {
          if (m.content !== '') assistantTexts.push(clip(m.content, LIMITS.textChars));
        } else if (isStructuredContent(m.content)) {
          const t = messageText(m.content);
          if (t !== '') assistantTexts.push(clip(t, LIMITS.textChars));
          for (const s of Array.isArray(m.content.structured) ? m.content.structured : []) {
            if (isObject(s) && s.type === 'thinking' && typeof s.thinking === 'string' && s.thinking !== '')
              assistantTexts.push(`[Thinking: ${clip(s.thinking, LIMITS.textChars)}]`);
          }
          assistantTools.push(...toolNames(m.content));
        }
      } else if (m.type === 'tool_use') {
        toolUseTools.push(...toolNames(m.content));
      }
    }
    const tools = [...assistantTools, ...toolUseTools];
    const distinct = [...new Set(tools)].slice(0, LIMITS.toolNames);
    console.debug(
      `[SessionSummary] session ${context.sessionId}: ${all.length} messages, ${userTexts.length} user texts, ` +
        `${assistantTexts.length} assistant texts, ${tools.length} tool uses`,
    );
    return {
      userName: userDisplayName(context),
      provider: context.provider,
      durationMinutes: minutes(context) ?? 'Unknown',
      messageCount: all.length,
      toolsUsed: distinct.length ? distinct.join(', ') : 'None',
      userMessages: userTexts.length ? userTexts.slice(0, 10).join('\n- ') : 'No user messages found',
      assistantResponses: assistantTexts.length
        ? assistantTexts.slice(0, 10).join('\n- ')
        : 'No assistant responses found',
      assistantActions: tools.length ? tools.slice(0, 20).join(', ') : 'No tool uses found',
    };
  }

  processOutput(output: unknown): string {
    return typeof output === 'string' ? output.trim() : '';
  }
}

/** The quality answer checked and reduced to its four fields. */
export function normalizeQuality(output: unknown): QualityOutput {
  if (!isObject(output)) fail('Quality assessment output must be an object');
  const score = output.score;
  if (!isNumber(score) || score < 0 || score > 100) fail('Quality score must be a number between 0 and 100');
  return {
    score,
    reasoning: typeof output.reasoning === 'string' ? output.reasoning : '',
    strengths: stringList(output.strengths),
    improvements: stringList(output.improvements),
  };
}

function contentSearchText(content: MessageContent): string {
  if (typeof content === 'string') return content;
  if (isStructuredContent(content)) return messageText(content);
  try {
    return JSON.stringify(content) ?? '';
  } catch {
    return '';
  }
}

export class QualityAssessmentTask extends Task<QualityOutput> {
  readonly taskType = 'quality-assessment';
  readonly name = 'Quality Assessment';
  readonly description = 'Evaluate session quality and provide a score';
  protected readonly prompt = QUALITY_PROMPT;
  protected readonly format = 'json' as const;

  prepareInput(context: TaskContext): PromptValues {
    const all = messages(context);
    let interruptions = 0;
    const tools = new Set<string>();
    let errors = 0;
    all.forEach((m, i) => {
      if (m.type === 'user' && i > 0 && all[i - 1].type === 'user') interruptions++;
      if (m.type === 'assistant') for (const n of toolNames(m.content)) tools.add(n);
      if (/error|failed|exception/.test(contentSearchText(m.content).toLowerCase())) errors++;
    });
    return {
      userName: userDisplayName(context),
      provider: context.provider,
      durationMinutes: minutes(context) ?? 0,
      messageCount: all.length,
      interruptionCount: interruptions,
      toolCount: tools.size,
      errorCount: errors,
    };
  }

  processOutput(output: unknown): QualityOutput {
    return normalizeQuality(output);
  }
}

const INTENT_TYPES: readonly IntentTaskType[] = [
  'feature_development',
  'bug_fix',
  'refactoring',
  'learning',
  'debugging',
  'other',
];

export function normalizeIntent(output: unknown): IntentOutput {
  if (!isObject(output)) fail('Intent extraction output must be an object');
  if (typeof output.primaryGoal !== 'string' || output.primaryGoal === '')
    fail('Primary goal is required and must be a string');
  const t = output.taskType;
  return {
    primaryGoal: output.primaryGoal,
    secondaryGoals: stringList(output.secondaryGoals),
    technologies: stringList(output.technologies),
    challenges: stringList(output.challenges),
    taskType: INTENT_TYPES.includes(t as IntentTaskType) ? (t as IntentTaskType) : 'other',
  };
}

export class IntentExtractionTask extends Task<IntentOutput> {
  readonly taskType = 'intent-extraction';
  readonly name = 'Intent Extraction';
  readonly description = 'Extract user intents and goals from session messages';
  protected readonly prompt = INTENT_PROMPT;
  protected readonly format = 'json' as const;

  canExecute(context: TaskContext): boolean {
    return super.canExecute(context) && messages(context).some((m) => m.type === 'user');
  }

  prepareInput(context: TaskContext): PromptValues {
    const entries: string[] = [];
    let size = 0;
    let left = 0;
    messages(context)
      .filter((m) => m.type === 'user')
      .forEach((m, i) => {
        const t = messageText(m.content);
        if (t === '') return;
        const entry = `[${i + 1}] ${clip(t, LIMITS.textChars)}`;
        if (size + entry.length > LIMITS.intentChars) {
          left++;
          return;
        }
        size += entry.length + 2;
        entries.push(entry);
      });
    if (left) entries.push(`[${left} more messages left out]`);
    return {
      userName: userDisplayName(context),
      userMessages: entries.length ? entries.join('\n\n') : 'No user messages found',
    };
  }

  processOutput(output: unknown): IntentOutput {
    return normalizeIntent(output);
  }
}

function phaseStep(m: AiMessage, n: number, userName: string): string {
  const speaker = m.type === 'user' ? userName : 'Assistant';
  let step = `Step ${n} [${iso(m.timestamp) ?? 'unknown'}] - ${speaker}:\n  ${clip(messageText(m.content), LIMITS.stepTextChars)}`;
  if (m.type === 'assistant') {
    const names = toolNames(m.content).slice(0, LIMITS.toolNames);
    if (names.length) step += `\n  [Tools used: ${names.join(', ')}]`;
  }
  return step;
}

/**
 * One step per message, kept under the size limit: the start and the end
 * of a long session are kept (they carry the user's request and the
 * outcome), the middle is replaced by one line. Step numbers stay those of
 * the messages, so the phases' steps still point at the right messages.
 */
export function phaseTranscript(all: AiMessage[], userName: string, maxChars = LIMITS.transcriptChars): string {
  const steps = all.map((m, i) => phaseStep(m, i + 1, userName));
  const total = steps.reduce((s, t) => s + t.length + 2, 0);
  if (total <= maxChars) return steps.join('\n\n');
  const half = maxChars / 2;
  const head: string[] = [];
  let size = 0;
  for (const s of steps) {
    if (size + s.length + 2 > half) break;
    head.push(s);
    size += s.length + 2;
  }
  const tail: string[] = [];
  size = 0;
  for (let i = steps.length - 1; i >= head.length; i--) {
    if (size + steps[i].length + 2 > half) break;
    tail.unshift(steps[i]);
    size += steps[i].length + 2;
  }
  const omitted = steps.length - head.length - tail.length;
  return [...head, `[... steps ${head.length + 1} to ${head.length + omitted} left out for length ...]`, ...tail].join(
    '\n\n',
  );
}

export function normalizePhases(output: unknown, messageCount: number, sessionDuration: number | undefined): PhaseAnalysis {
  if (!isObject(output)) fail('Phase analysis output must be an object');
  if (!Array.isArray(output.phases)) fail('Phase analysis output must contain a phases array');
  const phases: Phase[] = output.phases.map((p: unknown) => {
    const ph = isObject(p) ? p : {};
    if (typeof ph.phaseType !== 'string' || ph.phaseType === '') fail('Each phase must have a phaseType string');
    if (!isNumber(ph.startStep) || !isNumber(ph.endStep)) fail('Each phase must have startStep and endStep numbers');
    if (ph.startStep > ph.endStep) fail('Phase startStep must be <= endStep');
    if (typeof ph.summary !== 'string') fail('Each phase must have a summary string');
    if (!isNumber(ph.durationMs)) fail('Each phase must have a durationMs number');
    const phase: Phase = {
      phaseType: ph.phaseType,
      startStep: ph.startStep,
      endStep: ph.endStep,
      stepCount: isNumber(ph.stepCount) && ph.stepCount !== 0 ? ph.stepCount : ph.endStep - ph.startStep + 1,
      summary: ph.summary,
      durationMs: ph.durationMs,
    };
    if (typeof ph.timestamp === 'string') phase.timestamp = ph.timestamp;
    return phase;
  });
  const nonZero = (v: unknown) => (isNumber(v) && v !== 0 ? v : undefined);
  return {
    phases,
    totalPhases: nonZero(output.totalPhases) ?? phases.length,
    totalSteps: nonZero(output.totalSteps) ?? (messageCount || 0),
    sessionDurationMs: nonZero(output.sessionDurationMs) ?? sessionDuration ?? 0,
    pattern: typeof output.pattern === 'string' && output.pattern !== '' ? output.pattern : 'unknown',
  };
}

export class SessionPhaseAnalysisTask extends Task<PhaseAnalysis> {
  readonly taskType = 'session-phase-analysis';
  readonly name = 'Session Phase Analysis';
  readonly description = 'Analyze chat transcript and identify meaningful phases in the session flow';
  readonly defaultPattern = DEFAULT_PHASE_PATTERN;
  protected readonly prompt = PHASE_PROMPT;
  protected readonly format = 'json' as const;

  protected readonly minMessages = 3;

  prepareInput(context: TaskContext): PromptValues {
    const all = messages(context);
    const userName = userDisplayName(context);
    return {
      userName,
      provider: context.provider,
      durationMinutes: minutes(context) ?? 'Unknown',
      messageCount: all.length,
      sessionStart: iso(context.session.startTime) ?? 'Unknown',
      sessionEnd: iso(context.session.endTime) ?? 'Unknown',
      sessionDurationMs: durationMs(context) ?? 0,
      phasePattern: this.defaultPattern,
      transcript: phaseTranscript(all, userName),
    };
  }

  processOutput(output: unknown, context: TaskContext): PhaseAnalysis {
    return normalizePhases(output, messages(context).length, durationMs(context));
  }
}
