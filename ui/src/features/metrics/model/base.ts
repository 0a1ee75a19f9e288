import {
  isObject,
  nonBlankLines,
  parseTimestampValue,
  runToEnd,
  type NormalizedMessage,
  type NormalizedSession,
  type TranscriptParser,
} from '../../../lib/transcript';
import { extractContent } from './helpers';
import type { MetricProcessor, MetricResult, Metrics, MetricsContext, MetricType, SessionMetricsOutcome } from './types';

export abstract class BaseMetricProcessor implements MetricProcessor {
  abstract readonly name: string;
  abstract readonly metricType: MetricType;
  abstract readonly description: string;

  canProcess(_session: NormalizedSession): boolean {
    return true;
  }

  validateSession(session: NormalizedSession): void {
    if (!session.sessionId) throw new Error('Session has no session id');
    if (session.messages.length === 0) throw new Error('Session has no messages');
  }

  processToResult(session: NormalizedSession): MetricResult {
    return this.createResult(session);
  }

  createResult(session: NormalizedSession): MetricResult {
    const start = performance.now();
    this.validateSession(session);
    const metrics = this.process(session);
    const processingTime = Math.round(performance.now() - start);
    return {
      metricType: this.metricType,
      metrics,
      processingTime,
      metadata: {
        processor: this.name,
        processingTime,
        messageCount: session.messages.length,
        sessionDuration: session.duration,
      },
    };
  }

  abstract process(session: NormalizedSession): Metrics;

  extractContent(message: NormalizedMessage): string {
    return extractContent(message);
  }
}

const NOT_BLANK = /\S/;
// A check that reads every line yields after this many lines or characters.
const CHECK_SLICE_LINES = 64;
const CHECK_SLICE_CHARS = 1 << 16;

function tryParse(line: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(line) };
  } catch {
    return { ok: false };
  }
}

const hasValidTimestamp = (v: Record<string, unknown>) => parseTimestampValue(v.timestamp) !== undefined;
const present = (v: unknown) => v !== undefined && v !== null;

/** The JSONL check of Claude Code, Codex and Copilot: one qualifying line is enough. */
export function validateJsonlLines(text: string, qualifies: (line: Record<string, unknown>) => boolean, formatError: string): void {
  if (!NOT_BLANK.test(text)) throw new Error('Content is empty');
  let anyLine = false;
  let anyJson = false;
  for (const line of nonBlankLines(text)) {
    anyLine = true;
    const r = tryParse(line);
    if (!r.ok) continue;
    anyJson = true;
    if (isObject(r.value) && qualifies(r.value)) return;
  }
  if (!anyLine) throw new Error('No valid lines found in content');
  if (!anyJson) throw new Error('No valid JSON lines found in content');
  throw new Error(formatError);
}

export function validateClaudeCodeFormat(text: string): void {
  validateJsonlLines(
    text,
    (l) =>
      l.type !== 'summary' &&
      present(l.uuid) &&
      present(l.message) &&
      (l.type === 'user' || l.type === 'assistant') &&
      hasValidTimestamp(l),
    'No valid Claude Code message lines found',
  );
}

export function validateCodexFormat(text: string): void {
  validateJsonlLines(text, (l) => present(l.type) && present(l.payload) && hasValidTimestamp(l), 'No valid Codex message lines found');
}

const COPILOT_LINE_TYPES = ['user', 'copilot', 'tool_call_requested', 'tool_call_completed', 'info'];
export function validateCopilotFormat(text: string): void {
  validateJsonlLines(
    text,
    (l) => typeof l.type === 'string' && COPILOT_LINE_TYPES.includes(l.type) && hasValidTimestamp(l),
    'No valid GitHub Copilot message lines found',
  );
}

// A line quoted in an error is cut: the message is shown and logged.
const QUOTE_LIMIT = 200;
const quote = (line: string) => (line.length > QUOTE_LIMIT ? line.slice(0, QUOTE_LIMIT) + '…' : line);

/** The generic check: the first three non-blank lines must be JSON. */
export function validateFirstLines(text: string): void {
  if (!NOT_BLANK.test(text)) throw new Error('Content is empty');
  let n = 0;
  for (const line of nonBlankLines(text)) {
    n++;
    if (!tryParse(line).ok) throw new Error(`Invalid JSON on line ${n}: ${quote(line)}`);
    if (n === 3) return;
  }
  if (n === 0) throw new Error('No valid lines found in content');
}

export function validateGeminiContent(text: string): void {
  runToEnd(geminiContentChecks(text));
}

/** validateGeminiContent in pieces: it parses every line, so it yields every few lines. */
export function* geminiContentChecks(text: string): Generator<void, void> {
  if (!NOT_BLANK.test(text)) throw new Error('Content is empty');
  let n = 0;
  let sessionId = false;
  let fields = false;
  let gemini = false;
  let chars = 0;
  for (const line of nonBlankLines(text)) {
    n++;
    chars += line.length;
    if (n % CHECK_SLICE_LINES === 0 || chars >= CHECK_SLICE_CHARS) {
      chars = 0;
      yield;
    }
    const r = tryParse(line);
    if (!r.ok) throw new Error(`Invalid JSON on line ${n}`);
    if (!isObject(r.value)) continue;
    const v = r.value;
    sessionId ||= present(v.sessionId);
    fields ||= present(v.uuid) && present(v.timestamp) && present(v.type);
    gemini ||= v.type === 'gemini' || present(v.gemini_thoughts) || present(v.gemini_tokens) || present(v.gemini_model);
  }
  if (n === 0) throw new Error('No valid JSONL lines found');
  if (!sessionId) throw new Error('No sessionId found in JSONL content');
  if (!fields) throw new Error('No valid messages found with required fields');
  if (!gemini) throw new Error('No Gemini-specific fields found in messages');
}

/**
 * A provider's parse and its metric processors. `steps` does the work in
 * pieces (parse, then one processor at a time) so a bulk pass can yield to
 * the page between them; `process` and `processMetrics` run it through.
 */
export abstract class BaseProviderProcessor {
  abstract readonly providerName: string;
  abstract readonly description: string;
  abstract readonly parser: TranscriptParser;
  abstract readonly metricProcessors: MetricProcessor[];
  /** Whether a processor reads the session's git diff (MetricsContext.gitDiffData). */
  readonly usesGitDiff: boolean = false;

  validateJsonlContent(text: string): void {
    validateFirstLines(text);
  }

  /** The input check in pieces; only a check that reads every line needs to yield. */
  *validateSteps(text: string): Generator<void, void> {
    this.validateJsonlContent(text);
  }

  parseSession(text: string, providerId?: string): NormalizedSession {
    return runToEnd(this.parseSteps(text, providerId));
  }

  /** parseSession in pieces, yielding between groups of lines. */
  *parseSteps(text: string, _providerId?: string): Generator<void, NormalizedSession> {
    yield* this.validateSteps(text);
    return yield* this.parser.parseSteps(text);
  }

  getMetricProcessors(): MetricProcessor[] {
    return this.metricProcessors;
  }

  *steps(text: string, context: MetricsContext): Generator<void, SessionMetricsOutcome> {
    const session = yield* this.parseSteps(text, context.provider);
    yield;
    const results = yield* this.runProcessors(session, context);
    return { session, results };
  }

  protected *runProcessors(session: NormalizedSession, context: MetricsContext): Generator<void, MetricResult[]> {
    const results: MetricResult[] = [];
    for (const p of this.getMetricProcessors()) {
      try {
        if (!p.canProcess(session)) continue;
        const r = p.processToResult(session);
        if (r && r.metrics) results.push(r);
      } catch {
        // One processor's fault costs only its own metric type.
      }
      yield;
    }
    if (results.length === 0) console.error(`⚠ WARNING: NO processors succeeded for session ${context.sessionId}!`);
    return results;
  }

  process(text: string, context: MetricsContext): SessionMetricsOutcome {
    return runToEnd(this.steps(text, context));
  }

  processMetrics(text: string, context: MetricsContext): MetricResult[] {
    return this.process(text, context).results;
  }
}

export { runToEnd };
