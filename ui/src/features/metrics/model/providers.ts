import {
  CodexTranscriptParser,
  CopilotTranscriptParser,
  GeminiTranscriptParser,
  OpenCodeTranscriptParser,
  runToEnd,
  type NormalizedSession,
  type TranscriptParser,
} from '../../../lib/transcript';
import type { ProviderId } from '../../../lib/providers';
import {
  BaseProviderProcessor,
  geminiContentChecks,
  validateClaudeCodeFormat,
  validateCodexFormat,
  validateCopilotFormat,
  validateFirstLines,
} from './base';
import { ContextProcessor } from './context';
import { CopilotEngagementProcessor, EngagementProcessor, GeminiEngagementProcessor } from './engagement';
import { CodexErrorProcessor, CopilotErrorProcessor, ErrorProcessor, GeminiErrorProcessor, OpenCodeErrorProcessor } from './errors';
import { GitDiffMetricProcessor } from './gitDiff';
import { ClaudeCodeMetricsParser } from './lightParse';
import { CopilotPerformanceProcessor, GeminiPerformanceProcessor, PerformanceProcessor } from './performance';
import { CodexQualityProcessor, CopilotQualityProcessor, GeminiQualityProcessor, OpenCodeQualityProcessor, QualityProcessor } from './quality';
import { CodexUsageProcessor, CopilotUsageProcessor, GeminiUsageProcessor, UsageProcessor } from './usage';
import type { MetricProcessor, MetricResult, Metrics, MetricsContext, MetricType, SessionMetricsOutcome } from './types';

/** What one provider's metrics run differs in: data only, the procedure is ProviderProcessor's. */
export interface ProviderRules {
  readonly description: string;
  readonly parser: () => TranscriptParser;
  readonly metricProcessors: () => MetricProcessor[];
  /** The input check, in pieces; only a check that reads every line yields. */
  readonly check: (text: string) => Generator<void, void>;
  /** Whether the git-diff step runs on the session's diff (MetricsContext.gitDiffData). */
  readonly usesGitDiff: boolean;
}

function* whole(check: (text: string) => void, text: string): Generator<void, void> {
  check(text);
}

// In the registry's order.
export const PROVIDER_RULES: Readonly<Record<ProviderId, ProviderRules>> = {
  'claude-code': {
    description: 'Processes Claude Code session logs with comprehensive metrics analysis',
    parser: () => new ClaudeCodeMetricsParser(),
    metricProcessors: () => [
      new PerformanceProcessor(),
      new EngagementProcessor(),
      new QualityProcessor(),
      new UsageProcessor(),
      new ErrorProcessor(),
      new ContextProcessor(),
    ],
    check: (text) => whole(validateClaudeCodeFormat, text),
    usesGitDiff: true,
  },
  'github-copilot': {
    description: 'Processes GitHub Copilot session logs with comprehensive metrics analysis',
    parser: () => new CopilotTranscriptParser(),
    metricProcessors: () => [
      new CopilotPerformanceProcessor(),
      new CopilotEngagementProcessor(),
      new CopilotQualityProcessor(),
      new CopilotUsageProcessor(),
      new CopilotErrorProcessor(),
    ],
    check: (text) => whole(validateCopilotFormat, text),
    usesGitDiff: false,
  },
  codex: {
    description: 'Processes Codex session logs with comprehensive metrics analysis',
    parser: () => new CodexTranscriptParser(),
    metricProcessors: () => [
      new PerformanceProcessor(),
      new EngagementProcessor(),
      new CodexQualityProcessor(),
      new CodexUsageProcessor(),
      new CodexErrorProcessor(),
    ],
    check: (text) => whole(validateCodexFormat, text),
    usesGitDiff: false,
  },
  opencode: {
    description: 'Processes OpenCode session logs with comprehensive metrics analysis',
    parser: () => new OpenCodeTranscriptParser(),
    metricProcessors: () => [
      new PerformanceProcessor(),
      new EngagementProcessor(),
      new OpenCodeQualityProcessor(),
      new UsageProcessor(),
      new OpenCodeErrorProcessor(),
    ],
    check: (text) => whole(validateFirstLines, text),
    usesGitDiff: false,
  },
  'gemini-code': {
    description: 'Processes Gemini Code session logs with thinking analysis and cache metrics',
    parser: () => new GeminiTranscriptParser(),
    metricProcessors: () => [
      new GeminiPerformanceProcessor(),
      new GeminiEngagementProcessor(),
      new GeminiQualityProcessor(),
      new GeminiUsageProcessor(),
      new GeminiErrorProcessor(),
    ],
    check: geminiContentChecks,
    usesGitDiff: false,
  },
};

function gitDiffResult(metrics: Metrics, session: NormalizedSession): MetricResult {
  return {
    metricType: 'git-diff',
    metrics,
    processingTime: 0,
    metadata: { processor: 'git-diff', processingTime: 0, messageCount: session.messages.length, sessionDuration: session.duration },
  };
}

/** One provider's metrics run by its rules. */
export class ProviderProcessor extends BaseProviderProcessor {
  readonly description: string;
  readonly parser: TranscriptParser;
  readonly metricProcessors: MetricProcessor[];
  readonly usesGitDiff: boolean;
  readonly #rules: ProviderRules;
  readonly #gitDiffProcessor = new GitDiffMetricProcessor();

  constructor(
    readonly providerName: ProviderId,
    rules: ProviderRules = PROVIDER_RULES[providerName],
  ) {
    super();
    this.#rules = rules;
    this.description = rules.description;
    this.parser = rules.parser();
    this.metricProcessors = rules.metricProcessors();
    this.usesGitDiff = rules.usesGitDiff;
  }

  *validateSteps(text: string): Generator<void, void> {
    yield* this.#rules.check(text);
  }

  validateJsonlContent(text: string): void {
    runToEnd(this.#rules.check(text));
  }

  // One parse serves the list and the diff step.
  *steps(text: string, context: MetricsContext): Generator<void, SessionMetricsOutcome> {
    if (!this.usesGitDiff) return yield* super.steps(text, context);
    const parsed = yield* this.parseSteps(text, context.provider);
    const session: NormalizedSession = context.gitDiffData
      ? { ...parsed, metadata: { ...parsed.metadata, gitDiff: context.gitDiffData } }
      : parsed;
    yield;
    const results = yield* this.runProcessors(session, context);
    const byType: Partial<Record<MetricType, Metrics>> = {};
    for (const t of ['performance', 'usage', 'error', 'engagement', 'quality'] as const) {
      const r = results.find((x) => x.metricType === t);
      if (r) byType[t] = r.metrics;
    }
    try {
      const metrics = this.#gitDiffProcessor.processWithExistingMetrics(session, byType);
      if (typeof metrics.git_total_files_changed === 'number' && metrics.git_total_files_changed > 0)
        results.push(gitDiffResult(metrics, session));
    } catch (e) {
      console.warn('Git diff processor failed (expected for server sessions):', e);
    }
    return { session, results };
  }
}

export class ProcessorRegistry {
  readonly processors = new Map<string, BaseProviderProcessor>();

  constructor() {
    for (const id of Object.keys(PROVIDER_RULES) as ProviderId[]) this.register(new ProviderProcessor(id));
  }

  register(processor: BaseProviderProcessor): void {
    if (!processor.providerName) throw new Error('Processor must have a providerName');
    if (this.processors.has(processor.providerName))
      console.warn(`Processor for provider '${processor.providerName}' is already registered. Overwriting.`);
    this.processors.set(processor.providerName, processor);
  }

  /** Exact provider ids only. */
  getProcessor(providerId: string): BaseProviderProcessor | undefined {
    return this.processors.get(providerId);
  }

  private static instance = new ProcessorRegistry();
  static getInstance(): ProcessorRegistry {
    return ProcessorRegistry.instance;
  }
}
