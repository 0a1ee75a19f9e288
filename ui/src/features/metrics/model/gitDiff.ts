import { isObject, type NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import { above, below, ratio, round2 } from './helpers';
import type { GitDiffData, Metrics, MetricType } from './types';

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const r2 = (v: number | null) => (v === null ? null : round2(v));

export class GitDiffMetricProcessor extends BaseMetricProcessor {
  readonly name = 'git-diff';
  readonly metricType = 'git-diff' as const;
  readonly description = 'Universal git diff analysis with navigation efficiency (all providers)';

  process(session: NormalizedSession): Metrics {
    return this.processWithExistingMetrics(session, {});
  }

  processWithExistingMetrics(session: NormalizedSession, existing: Partial<Record<MetricType, Metrics>>): Metrics {
    const diff = session.metadata.gitDiff as GitDiffData | undefined;
    if (!isObject(diff) || !Array.isArray(diff.files))
      return {
        git_total_files_changed: 0,
        git_lines_added: 0,
        git_lines_removed: 0,
        git_lines_modified: 0,
        git_net_lines_changed: 0,
        metadata: { calculation_type: 'unstaged', improvement_tips: [] },
      };
    const files = diff.files.length;
    let added = 0;
    let removed = 0;
    for (const f of diff.files) {
      const stats = isObject(f) && isObject(f.stats) ? f.stats : {};
      added += count(stats.additions);
      removed += count(stats.deletions);
    }
    const modified = added + removed;
    const usage = existing.usage?.metadata;
    const linesRead = count(usage?.total_lines_read);
    const readOps = count(usage?.read_operations);
    let tools = 0;
    for (const m of session.messages) {
      const tc = count(m.metadata.toolCount);
      if (m.metadata.hasToolUses === true || tc > 0) tools += tc;
    }
    const readPerChanged = r2(ratio(linesRead, modified));
    const readsPerFile = r2(ratio(readOps, files));
    const perMinute = r2(ratio(modified, session.duration / 60000));
    const perTool = r2(ratio(modified, tools));
    const tips: string[] = [];
    if (above(readPerChanged, 10))
      tips.push('High read-to-change ratio - AI read lots of code for few changes. Be more specific about file locations.');
    else if (above(readPerChanged, 0) && below(readPerChanged, 5))
      tips.push('Excellent navigation efficiency! AI found and modified code quickly.');
    if (above(readsPerFile, 3))
      tips.push('Multiple reads per file - AI struggled to find right code. Include function/class names.');
    if (above(perTool, 0) && below(perTool, 1))
      tips.push('Low lines per tool - many tools for small changes. Consider consolidating requests.');
    else if (above(perTool, 5)) tips.push('Great tool efficiency - significant changes with minimal tool use.');
    return {
      git_total_files_changed: files,
      git_lines_added: added,
      git_lines_removed: removed,
      git_lines_modified: modified,
      git_net_lines_changed: added - removed,
      git_lines_read_per_line_changed: above(readPerChanged, 0) ? readPerChanged : null,
      git_reads_per_file_changed: above(readsPerFile, 0) ? readsPerFile : null,
      git_lines_changed_per_minute: perMinute,
      git_lines_changed_per_tool_use: perTool,
      total_lines_read: linesRead > 0 ? linesRead : null,
      metadata: { calculation_type: diff.isUnstaged === true ? 'unstaged' : 'committed', improvement_tips: tips },
    };
  }
}
