import type { ContentBlock, NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import { collectToolResults, collectToolUses, getPrimaryText, resultText, toolName, toolNamesById, uniqueToolUses } from './helpers';
import { ERROR_KEYWORDS, FATAL_KEYWORDS, resultKeywordSet, WARNING_KEYWORDS } from './resultKeywords';
import type { Metrics } from './types';

type Severity = 'fatal' | 'error' | 'warning';
interface ErrorRecord {
  message: string;
  tool: string;
  severity: Severity;
}

const FATAL = FATAL_KEYWORDS;
const ERROR = ERROR_KEYWORDS;
const WARNING = WARNING_KEYWORDS;
const ANY_SEVERITY = resultKeywordSet([...FATAL, ...ERROR, ...WARNING]);
const FATAL_BY_MESSAGE = [
  'permission denied', 'access denied', 'authentication failed', 'authorization failed', 'quota exceeded',
  'out of memory', 'disk full',
];

/**
 * The line of the result's text that holds the keyword, from a window of 50
 * characters before it to 200 after; quoted as written, not lower-cased.
 */
export function excerpt(text: string, lower: string, keyword: string): string {
  const at = lower.indexOf(keyword);
  // Lower-casing can change the length of some characters; then only the
  // lower-cased text lines up with the position found.
  const source = lower.length === text.length ? text : lower;
  const window = source.slice(Math.max(0, at - 50), at + 200).trim();
  const windowLower = window.toLowerCase();
  let start = 0;
  for (const line of window.split('\n')) {
    const lineLower = windowLower.slice(start, start + line.length);
    start += line.length + 1;
    if (lineLower.includes(keyword)) return line.trim();
  }
  return window;
}

type ToolRule = (m: string, t: string) => string | undefined;

const claudeToolRule: ToolRule = (m, t) => {
  if (t === 'Bash' && m.includes('command')) return 'command_error';
  if (t === 'Grep' || t === 'Glob') return 'search_error';
  if (t === 'Read' || t === 'Write' || t === 'Edit') return 'file_operation_error';
  return undefined;
};
const codexToolRule: ToolRule = (m, t) => {
  if (t === 'shell' && m.includes('command')) return 'command_error';
  if (t === 'search_files' || t === 'list_directory') return 'search_error';
  if (t === 'read_file' || t === 'create_file' || t === 'edit_file') return 'file_operation_error';
  return undefined;
};
const copilotToolRule: ToolRule = (m, t) => {
  if (t === 'bash' && m.includes('command')) return 'command_error';
  if (t === 'str_replace_editor') return m.includes('str_replace') ? 'edit_operation_error' : 'file_operation_error';
  return undefined;
};

export function categorize(message: string, tool: string, rule: ToolRule): string {
  const m = message.toLowerCase();
  if (m.includes('not found') || m.includes('does not exist')) return 'file_not_found';
  if (m.includes('permission denied') || m.includes('access denied')) return 'permission_error';
  if (m.includes('file') && (m.includes('error') || m.includes('failed'))) return 'file_operation_error';
  if (m.includes('syntax error') || m.includes('parse error')) return 'syntax_error';
  if (m.includes('type error') || m.includes('undefined')) return 'type_error';
  if (m.includes('timeout') || m.includes('timed out')) return 'timeout_error';
  if (m.includes('connection') && m.includes('failed')) return 'connection_error';
  return rule(m, tool) ?? 'unknown_error';
}

export class ErrorProcessor extends BaseMetricProcessor {
  readonly name = 'error';
  readonly metricType = 'error' as const;
  readonly description = 'Tracks errors, failures, and recovery patterns during session';
  protected toolRule: ToolRule = claudeToolRule;

  protected toolUses(session: NormalizedSession): ContentBlock[] {
    return collectToolUses(session);
  }

  /** Severity and message of one result, or none when it reports no error. */
  protected decide(r: ContentBlock): { severity: Severity; message: string } | undefined {
    const t = resultText(r);
    if (r.is_error === true) return { severity: 'error', message: t.text };
    // Most results hold none of the keywords: one pass tells.
    if (!t.holds(ANY_SEVERITY)) return undefined;
    for (const [severity, list] of [['fatal', FATAL], ['error', ERROR], ['warning', WARNING]] as const) {
      const k = list.find((w) => t.lower.includes(w));
      if (k !== undefined) return { severity, message: excerpt(t.text, t.lower, k) };
    }
    return undefined;
  }

  process(session: NormalizedSession): Metrics {
    const results = collectToolResults(session);
    const uses = this.toolUses(session);
    if (results.length === 0) return { error_count: 0, error_types: [], recovery_attempts: 0, fatal_errors: 0 };
    const names = toolNamesById(uses);
    const records: ErrorRecord[] = [];
    for (const r of results) {
      const d = this.decide(r);
      if (!d) continue;
      const tool = (typeof r.tool_use_id === 'string' ? names.get(r.tool_use_id) : undefined) ?? 'unknown';
      records.push({ severity: d.severity, message: d.message || 'Unknown error', tool });
    }
    const types: string[] = [];
    for (const rec of records) {
      const c = categorize(rec.message, rec.tool, this.toolRule);
      if (!types.includes(c)) types.push(c);
    }
    const failedTools = new Set(records.map((r) => r.tool));
    let recovery = 0;
    for (let i = 0; i + 1 < uses.length; i++) {
      const n = toolName(uses[i]);
      if (n === toolName(uses[i + 1]) && failedTools.has(n)) recovery++;
    }
    let fatal = 0;
    for (const rec of records) {
      if (rec.severity === 'fatal') fatal++;
      else if (FATAL_BY_MESSAGE.some((k) => rec.message.toLowerCase().includes(k))) fatal++;
    }
    const out: Metrics = {
      error_count: records.length,
      error_types: types,
      recovery_attempts: recovery,
      fatal_errors: fatal,
    };
    if (records.length > 0) out.last_error_message = records[records.length - 1].message;
    return out;
  }
}

export class CodexErrorProcessor extends ErrorProcessor {
  protected toolRule = codexToolRule;
}

export class OpenCodeErrorProcessor extends ErrorProcessor {
  protected decide(r: ContentBlock) {
    if (r.is_error !== undefined) return r.is_error === true ? { severity: 'error' as const, message: resultText(r).text } : undefined;
    return super.decide(r);
  }
}

export class CopilotErrorProcessor extends ErrorProcessor {
  protected toolRule = copilotToolRule;
  protected toolUses(session: NormalizedSession): ContentBlock[] {
    return uniqueToolUses(collectToolUses(session));
  }
}

const CONTENT_ERROR = [/error:/i, /failed to/i, /exception/i, /stack trace/i, /\berror\b.*\boccurred\b/i];
const API_ERROR = [/api error/i, /rate limit/i, /quota exceeded/i, /authentication failed/i, /request failed/i, /status code:\s*[45]\d\d(?!\d)/i];

export class GeminiErrorProcessor extends BaseMetricProcessor {
  readonly name = 'gemini-error';
  readonly metricType = 'error' as const;
  readonly description = 'Detects and analyzes errors and issues in Gemini sessions';

  process(session: NormalizedSession): Metrics {
    const errors: { kind: string; description: string }[] = [];
    let warnings = 0;
    for (const m of session.messages) {
      const text = getPrimaryText(m);
      if (CONTENT_ERROR.some((re) => re.test(text)))
        errors.push({ kind: 'content_error', description: 'Error pattern detected in message content' });
      if (API_ERROR.some((re) => re.test(text))) errors.push({ kind: 'api_error', description: 'API error or failure detected' });
      if (m.type !== 'assistant_response') continue;
      if (text.length < 10 || (text.length > 50 && (text.endsWith('...') || !/[.!?]$/.test(text)))) warnings++;
      if (m.metadata.tokens === undefined) warnings++;
      if (m.metadata.thoughts === undefined) warnings++;
    }
    const n = session.messages.length;
    const health = Math.max(0, 100 - (((errors.length / n) * 100) * 10 + ((warnings / n) * 100) * 2));
    const kinds: string[] = [];
    for (const e of errors) if (!kinds.includes(e.kind)) kinds.push(e.kind);
    let recovery = 0;
    for (let i = 0; i + 1 < errors.length; i++) if (errors[i].kind === errors[i + 1].kind) recovery++;
    const tips: string[] = [];
    if (errors.length === 0 && warnings === 0) tips.push('Perfect session with no errors or warnings');
    else {
      if (errors.length > 0) tips.push(`Found ${errors.length} error(s) - review error messages for details`);
      if (warnings > 5) tips.push('Many warnings detected - check for missing data or incomplete responses');
      if (health < 50) tips.push('Low health score - session had significant issues that need attention');
      else if (health > 80) tips.push('Good health score - minor issues only');
    }
    const out: Metrics = {
      error_count: errors.length,
      error_types: kinds,
      recovery_attempts: recovery,
      fatal_errors: errors.filter((e) => e.kind === 'api_error').length,
      metadata: { improvement_tips: tips },
    };
    if (errors.length > 0) out.last_error_message = errors[errors.length - 1].description;
    return out;
  }
}
