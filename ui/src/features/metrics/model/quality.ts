import { isObject, type ContentBlock, type NormalizedMessage, type NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import { countCancellations } from './engagement';
import {
  above,
  below,
  collectToolResults,
  collectToolUses,
  containsAny,
  extractContent,
  getMessageText,
  getPrimaryText,
  hasErrorIndicators,
  mean,
  resultText,
  round,
  toolName,
  uniqueToolUses,
} from './helpers';
import { inputCommand } from './usage';
import { KeywordSet } from './keywords';
import { OPENCODE_FAILURE_WORDS, resultKeywordSet } from './resultKeywords';
import type { Metrics } from './types';

export const CORRECTION_PHRASES = [
  'actually,', 'instead,', 'wait,', 'no,', 'correction:', 'change that', 'modify that', 'update that', 'fix that',
  'make it', "let's change", 'can you change', 'different approach', 'try a different', "let's try", "that's not",
  "that won't work", "that's wrong", 'rather than', 'instead of', 'better to', '[request interrupted by user]',
];
const CORRECTIONS = new KeywordSet(CORRECTION_PHRASES);
const GEMINI_CORRECTIONS = new KeywordSet(
  CORRECTION_PHRASES.filter((p) => !['make it', "let's change", 'can you change', '[request interrupted by user]'].includes(p)),
);

const AFFIRMATION_PATTERNS = [
  "\\byou'?re\\s+right\\b", "\\byou'?re\\s+absolutely\\s+right\\b", "\\byou'?re\\s+completely\\s+right\\b",
  "\\byou'?re\\s+totally\\s+right\\b", "\\byou'?re\\s+100%\\s+right\\b", "\\byou'?re\\s+spot\\s+on\\b",
  "\\byou'?re\\s+exactly\\s+right\\b", '\\bexactly!?\\s*$', '\\babsolutely!?\\s*$', '\\bperfect!?\\s*$',
  '\\bbrilliant!?\\s*$', '\\bexcellent!?\\s*$', "\\bthat'?s\\s+absolutely\\s+right\\b",
  "\\bthat'?s\\s+completely\\s+correct\\b", "\\bthat'?s\\s+exactly\\s+right\\b", "\\bthat'?s\\s+spot\\s+on\\b",
  "\\bthat'?s\\s+perfect\\b", '\\byes!+\\s*$', '\\bawesome!+\\s*$', '\\bfantastic!+\\s*$', '\\bwonderful!+\\s*$',
];
export const AFFIRMATIONS = AFFIRMATION_PATTERNS.map((p) => new RegExp(p, 'i'));
// Any of them at all, in one pass: most texts hold none. The same patterns
// with their shared heads taken out: one alternative per head word scans
// several times faster than 21 alternatives that each start with \b.
export const ANY_AFFIRMATION =
  /\b(?:you'?re\s+(?:right\b|absolutely\s+right\b|completely\s+right\b|totally\s+right\b|100%\s+right\b|spot\s+on\b|exactly\s+right\b)|that'?s\s+(?:absolutely\s+right\b|completely\s+correct\b|exactly\s+right\b|spot\s+on\b|perfect\b)|(?:exactly|absolutely|perfect|brilliant|excellent)!?\s*$|(?:yes|awesome|fantastic|wonderful)!+\s*$)/i;

/** User messages right after an assistant text that change course. */
export function countIterations(messages: NormalizedMessage[], phrases: KeywordSet = CORRECTIONS): number {
  let n = 0;
  for (let i = 1; i < messages.length; i++) {
    if (messages[i].type !== 'user_input' || messages[i - 1].type !== 'assistant_response') continue;
    if (phrases.test(getMessageText(messages[i]))) n++;
  }
  return n;
}

export function findAffirmations(messages: NormalizedMessage[], read: (m: NormalizedMessage) => string): { count: number; phrases: string[] } {
  let count = 0;
  const phrases: string[] = [];
  for (const m of messages) {
    if (m.type !== 'assistant_response') continue;
    const text = read(m).toLowerCase();
    if (!ANY_AFFIRMATION.test(text)) continue;
    for (const re of AFFIRMATIONS) {
      const hit = re.exec(text);
      if (!hit) continue;
      count++;
      if (!phrases.includes(hit[0])) phrases.push(hit[0]);
    }
  }
  return { count, phrases };
}

const clamp = (x: number) => Math.max(0, Math.min(100, x));
const countNamed = (uses: ContentBlock[], names: readonly string[]) => uses.filter((u) => names.includes(toolName(u))).length;

interface Success {
  rate: number | null;
  successful: number;
  total: number;
}

interface ToolNames {
  plan: string;
  todo?: string;
  reads: readonly string[];
  writes: readonly string[];
  shell: readonly string[];
}

const CLAUDE_TOOLS: ToolNames = {
  plan: 'ExitPlanMode',
  todo: 'TodoWrite',
  reads: ['Read', 'Grep', 'Glob'],
  writes: ['Write', 'Edit'],
  shell: ['Bash', 'BashOutput'],
};

const LOW_SUCCESS = 'Low success rate - ensure comprehensive upfront context (file paths, specs, code examples)';
const DOCS = 'Consider improving documentation to reduce AI exploration';
const MANY_ITERATIONS = 'Many iterations - consider whether initial prompt provided enough technical detail and context';
const EXCELLENT = 'Excellent! Effective context and steering led to efficient execution';

export class QualityProcessor extends BaseMetricProcessor {
  readonly name = 'quality';
  readonly metricType = 'quality' as const;
  readonly description = 'Measures task success rate, iteration count, and process quality';
  protected tools: ToolNames = CLAUDE_TOOLS;
  protected docsTip = 'Consider improving documentation (CLAUDE.md) to reduce AI exploration';

  protected isFailure(r: ContentBlock): boolean {
    return hasErrorIndicators(r);
  }

  protected affirmationText(m: NormalizedMessage): string {
    return extractContent(m);
  }

  protected success(session: NormalizedSession): Success {
    const results = collectToolResults(session);
    const successful = results.filter((r) => !this.isFailure(r)).length;
    const rate = results.length === 0 ? null : round((successful / results.length) * 100);
    return { rate, successful, total: results.length };
  }

  process(session: NormalizedSession): Metrics {
    const uses = collectToolUses(session);
    const s = this.success(session);
    const iterations = countIterations(session.messages);
    const planCount = countNamed(uses, [this.tools.plan]);
    const todoCount = this.tools.todo ? countNamed(uses, [this.tools.todo]) : 0;
    const aff = findAffirmations(session.messages, (m) => this.affirmationText(m));
    const reads = countNamed(uses, this.tools.reads);
    const writes = countNamed(uses, this.tools.writes);
    let q = 0;
    if (planCount > 0) q += 30;
    if (todoCount > 0) q += 20;
    if (reads > 0 && writes > 0) q += 25;
    if (writes > 0 && uses.some((u) => this.tools.shell.includes(toolName(u)))) q += 15;
    if (writes >= 2 && writes <= 5) q += 10;
    if (reads / Math.max(writes, 1) > 2) q -= 10;
    q = clamp(q);
    return {
      task_success_rate: s.rate,
      iteration_count: iterations,
      process_quality_score: q,
      used_plan_mode: planCount > 0,
      used_todo_tracking: todoCount > 0,
      over_top_affirmations: aff.count,
      metadata: {
        successful_operations: s.successful,
        total_operations: s.total,
        exit_plan_mode_count: planCount,
        todo_write_count: todoCount,
        over_top_affirmations_phrases: aff.phrases,
        improvement_tips: this.tips(s.rate, iterations, q, planCount > 0, todoCount > 0),
      },
    };
  }

  protected tips(n: number | null, r: number, q: number, p: boolean, t: boolean): string[] {
    const tips: string[] = [];
    if (below(n, 70) || r > 10 || q < 60) {
      if (!p && !t)
        tips.push(
          '🎯 For complex tasks, use plan mode to organize your approach upfront',
          '📋 Consider using TodoWrite to track progress on multi-step tasks',
        );
      else if (p && !t) tips.push('📋 Consider using TodoWrite to track progress and ensure all steps are completed');
      else if (t && !p) tips.push('🎯 Try using plan mode to outline your approach before starting complex tasks');
    }
    if (below(n, 70)) tips.push(LOW_SUCCESS, this.docsTip);
    if (r > 10) tips.push(MANY_ITERATIONS);
    if (p && t && above(n, 80) && r <= 5 && q > 80)
      tips.push('🌟 Outstanding! Excellent process discipline with plan mode, todo tracking, and clear context');
    else if ((p || t) && above(n, 75) && q > 70)
      tips.push('✨ Great collaboration! Your use of planning tools shows excellent AI process discipline');
    else if (above(n, 80) && r <= 5 && q > 70) tips.push(EXCELLENT);
    return tips;
  }
}

const OPENCODE_FAILURES = resultKeywordSet(OPENCODE_FAILURE_WORDS);

export class OpenCodeQualityProcessor extends QualityProcessor {
  protected docsTip = DOCS;
  protected isFailure(r: ContentBlock): boolean {
    if (r.is_error !== undefined) return r.is_error === true;
    return resultText(r).holds(OPENCODE_FAILURES);
  }
  protected affirmationText(m: NormalizedMessage): string {
    return getMessageText(m);
  }
}

export class CodexQualityProcessor extends QualityProcessor {
  protected tools: ToolNames = {
    plan: 'update_plan',
    reads: ['read_file', 'view_file', 'search_files'],
    writes: ['edit_file', 'create_file', 'str_replace_editor'],
    shell: ['shell', 'bash'],
  };
  protected affirmationText(m: NormalizedMessage): string {
    return getMessageText(m);
  }
  protected tips(n: number | null, r: number, q: number, p: boolean): string[] {
    const tips: string[] = [];
    if ((below(n, 70) || r > 10 || q < 60) && !p)
      tips.push('🎯 For complex tasks, consider using plan mode to organize your approach upfront');
    if (below(n, 70)) tips.push(LOW_SUCCESS, DOCS);
    if (r > 10) tips.push(MANY_ITERATIONS);
    if (p && above(n, 80) && r <= 5 && q > 80)
      tips.push('🌟 Outstanding! Excellent process discipline with plan mode and clear context');
    else if (p && above(n, 75) && q > 70)
      tips.push('✨ Great collaboration! Your use of planning shows excellent AI process discipline');
    else if (above(n, 80) && r <= 5 && q > 70) tips.push(EXCELLENT);
    return tips;
  }
}

export class CopilotQualityProcessor extends QualityProcessor {
  process(session: NormalizedSession): Metrics {
    const uses = uniqueToolUses(collectToolUses(session));
    const s = this.success(session);
    const r = countIterations(session.messages);
    const aff = findAffirmations(session.messages, getMessageText);
    const c = countCancellations(session.messages);
    const editor = (cmds: string[]) =>
      uses.filter((u) => toolName(u) === 'str_replace_editor' && cmds.includes(inputCommand(u))).length;
    const views = editor(['view']);
    const edits = editor(['str_replace', 'create', 'insert']);
    let q = 50;
    if (views > 0 && edits > 0) q += 20;
    if (edits > 0 && uses.some((u) => toolName(u) === 'bash')) q += 15;
    if (edits >= 2 && edits <= 5) q += 10;
    q -= 5 * c;
    const perEdit = views / Math.max(edits, 1);
    if (perEdit <= 3) q += 5;
    else if (perEdit > 10) q -= 15;
    if (new Set(uses.map(toolName)).size > 2) q += 10;
    q = clamp(q);
    const n = s.rate;
    const tips: string[] = [];
    if (below(n, 70)) tips.push(LOW_SUCCESS, DOCS);
    if (r > 10) tips.push(MANY_ITERATIONS, 'Provide examples or templates upfront to reduce back-and-forth');
    if (q < 50)
      tips.push(
        'Improve process by providing file paths and context upfront to reduce searching',
        'Let AI view files before making changes for better context',
      );
    if (c > 3)
      tips.push(
        'High cancellation rate - consider whether initial specs and context were clear',
        'Note: Some cancellations are effective steering when AI goes off track',
      );
    if (above(n, 80) && r <= 5 && q > 75 && c <= 1)
      tips.push('🌟 Outstanding! Efficient execution with clear context and effective steering');
    else if (above(n, 75) && q > 70 && c <= 2) tips.push('✨ Great collaboration! Effective context and process discipline');
    else if (above(n, 80) && r <= 5) tips.push('Excellent! High success rate with minimal iteration shows clear direction');
    return {
      task_success_rate: n,
      iteration_count: r,
      process_quality_score: q,
      used_plan_mode: false,
      used_todo_tracking: false,
      over_top_affirmations: aff.count,
      metadata: {
        successful_operations: s.successful,
        total_operations: s.total,
        over_top_affirmations_phrases: aff.phrases,
        improvement_tips: tips,
      },
    };
  }
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export class GeminiQualityProcessor extends BaseMetricProcessor {
  readonly name = 'gemini-quality';
  readonly metricType = 'quality' as const;
  readonly description = 'Assesses session quality including thinking depth analysis';

  process(session: NormalizedSession): Metrics {
    const msgs = session.messages;
    const users = msgs.filter((m) => m.type === 'user_input');
    const assistants = msgs.filter((m) => m.type === 'assistant_response');
    const thinking = assistants.filter((m) => Array.isArray(m.metadata.thoughts) && m.metadata.thoughts.length > 0).length;
    let thoughts = 0;
    let input = 0;
    let cached = 0;
    for (const m of msgs) {
      if (Array.isArray(m.metadata.thoughts)) thoughts += m.metadata.thoughts.length;
      const t = m.metadata.tokens;
      if (isObject(t)) {
        input += num(t.input);
        cached += num(t.cached);
      }
    }
    const avgThoughts = thinking === 0 ? null : thoughts / thinking;
    const cacheHitRate = input + cached === 0 ? null : cached / (input + cached);
    const depth = Math.min(100, (avgThoughts ?? 0) * 10);
    const detail = Math.min(100, ((mean(assistants.map((m) => getPrimaryText(m).length)) ?? 0) / 1000) * 100);
    const completeness = Math.min(100, (Math.min(users.length, assistants.length) / 5) * 100);
    const q = round(depth * 0.5 + detail * 0.3 + completeness * 0.2);
    const iterations = countIterations(msgs, GEMINI_CORRECTIONS);
    let success = users.length >= 3 && assistants.length >= 3 ? 75 : 60;
    if (users.length > 0) {
      const last = extractContent(users[users.length - 1]).toLowerCase();
      if (containsAny(last, ['thank', 'perfect', 'great', 'done'])) success = 100;
      else if (containsAny(last, ['error', 'not working', 'failed'])) success = 50;
    }
    const tips: string[] = [];
    if (success < 70) tips.push('Session may have ended with unresolved issues - ensure clear completion signals');
    if (iterations > 10) tips.push('Many refinements detected - consider providing more detailed initial context');
    if (below(avgThoughts, 2)) tips.push('Low thinking depth - model may benefit from more complex prompts');
    if (above(cacheHitRate, 0.5)) tips.push('Excellent cache usage - context is being reused efficiently');
    if (q > 75) tips.push('High quality session with good thinking depth and detail');
    return {
      task_success_rate: success,
      iteration_count: iterations,
      process_quality_score: q,
      used_plan_mode: false,
      used_todo_tracking: false,
      over_top_affirmations: 0,
      metadata: { successful_operations: assistants.length, total_operations: assistants.length, improvement_tips: tips },
    };
  }
}
