import {
  CodexTranscriptParser,
  CopilotTranscriptParser,
  GeminiTranscriptParser,
  OpenCodeTranscriptParser,
  type NormalizedSession,
} from '../../../lib/transcript';
import {
  BaseProviderProcessor,
  geminiContentChecks,
  validateClaudeCodeFormat,
  validateCodexFormat,
  validateCopilotFormat,
  validateGeminiContent,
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

export class ClaudeCodeProcessor extends BaseProviderProcessor {
  readonly providerName = 'claude-code';
  readonly description = 'Processes Claude Code session logs with comprehensive metrics analysis';
  readonly parser = new ClaudeCodeMetricsParser();
  readonly metricProcessors: MetricProcessor[] = [
    new PerformanceProcessor(),
    new EngagementProcessor(),
    new QualityProcessor(),
    new UsageProcessor(),
    new ErrorProcessor(),
    new ContextProcessor(),
  ];
  readonly gitDiffProcessor = new GitDiffMetricProcessor();
  readonly usesGitDiff = true;

  validateJsonlContent(text: string): void {
    validateClaudeCodeFormat(text);
  }

  // One parse serves the list and the diff step.
  *steps(text: string, context: MetricsContext): Generator<void, SessionMetricsOutcome> {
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
      const metrics = this.gitDiffProcessor.processWithExistingMetrics(session, byType);
      if (typeof metrics.git_total_files_changed === 'number' && metrics.git_total_files_changed > 0)
        results.push(gitDiffResult(metrics, session));
    } catch (e) {
      console.warn('Git diff processor failed (expected for server sessions):', e);
    }
    return { session, results };
  }
}

function gitDiffResult(metrics: Metrics, session: NormalizedSession): MetricResult {
  return {
    metricType: 'git-diff',
    metrics,
    processingTime: 0,
    metadata: { processor: 'git-diff', processingTime: 0, messageCount: session.messages.length, sessionDuration: session.duration },
  };
}

export class CodexProcessor extends BaseProviderProcessor {
  readonly providerName = 'codex';
  readonly description = 'Processes Codex session logs with comprehensive metrics analysis';
  readonly parser = new CodexTranscriptParser();
  readonly metricProcessors: MetricProcessor[] = [
    new PerformanceProcessor(),
    new EngagementProcessor(),
    new CodexQualityProcessor(),
    new CodexUsageProcessor(),
    new CodexErrorProcessor(),
  ];
  validateJsonlContent(text: string): void {
    validateCodexFormat(text);
  }
}

export class CopilotProcessor extends BaseProviderProcessor {
  readonly providerName = 'github-copilot';
  readonly description = 'Processes GitHub Copilot session logs with comprehensive metrics analysis';
  readonly parser = new CopilotTranscriptParser();
  readonly metricProcessors: MetricProcessor[] = [
    new CopilotPerformanceProcessor(),
    new CopilotEngagementProcessor(),
    new CopilotQualityProcessor(),
    new CopilotUsageProcessor(),
    new CopilotErrorProcessor(),
  ];
  validateJsonlContent(text: string): void {
    validateCopilotFormat(text);
  }
}

export class OpenCodeProcessor extends BaseProviderProcessor {
  readonly providerName = 'opencode';
  readonly description = 'Processes OpenCode session logs with comprehensive metrics analysis';
  readonly parser = new OpenCodeTranscriptParser();
  readonly metricProcessors: MetricProcessor[] = [
    new PerformanceProcessor(),
    new EngagementProcessor(),
    new OpenCodeQualityProcessor(),
    new UsageProcessor(),
    new OpenCodeErrorProcessor(),
  ];
}

export class GeminiCodeProcessor extends BaseProviderProcessor {
  readonly providerName = 'gemini-code';
  readonly description = 'Processes Gemini Code session logs with thinking analysis and cache metrics';
  readonly parser = new GeminiTranscriptParser();
  readonly metricProcessors: MetricProcessor[] = [
    new GeminiPerformanceProcessor(),
    new GeminiEngagementProcessor(),
    new GeminiQualityProcessor(),
    new GeminiUsageProcessor(),
    new GeminiErrorProcessor(),
  ];
  validateJsonlContent(text: string): void {
    validateGeminiContent(text);
  }
  *validateSteps(text: string): Generator<void, void> {
    yield* geminiContentChecks(text);
  }
}

export class ProcessorRegistry {
  readonly processors = new Map<string, BaseProviderProcessor>();

  constructor() {
    for (const p of [
      new ClaudeCodeProcessor(),
      new CopilotProcessor(),
      new CodexProcessor(),
      new OpenCodeProcessor(),
      new GeminiCodeProcessor(),
    ])
      this.register(p);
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
