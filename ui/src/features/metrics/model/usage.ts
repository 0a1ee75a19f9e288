import { isObject, type ContentBlock, type NormalizedMessage, type NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import {
  above,
  atMost,
  below,
  collectToolResults,
  collectToolUses,
  countLines,
  countNonBlankLines,
  getMessageText,
  resultText,
  round,
  round2,
  toolName,
  uniqueToolUses,
} from './helpers';
import { KeywordSet } from './keywords';
import type { Metrics } from './types';

export const TECHNICAL_TERMS = [
  'function', 'variable', 'class', 'method', 'api', 'database', 'query', 'component', 'interface', 'type',
  'import', 'export', 'async', 'await', 'typescript', 'javascript', 'react', 'node', 'npm', 'pnpm', 'package',
  'schema', 'table', 'column', 'index', 'migration', 'build', 'test', 'lint', 'format', 'deploy', 'server',
  'client', 'frontend', 'backend',
] as const;
const CLAUDE_TERM_SET = new KeywordSet(TECHNICAL_TERMS);
const GEMINI_TERM_SET = new KeywordSet(TECHNICAL_TERMS.slice(0, 21));

const FENCED = /```[\s\S]*?```/g;
const INLINE = /`[^`\n]+`/g;
const FILE_EXT = /\.\w{1,4}(\s|$|[^\w])/g;
const PATH = /[/\\][\w\-./\\]+/g;
const WORD = /\S+/g;

/** The words of a text: its non-empty pieces between runs of white space. */
export function countWords(text: string): number {
  WORD.lastIndex = 0;
  let n = 0;
  while (WORD.test(text)) n++;
  return n;
}

function matches(re: RegExp, text: string): number {
  re.lastIndex = 0;
  let n = 0;
  while (re.exec(text) !== null) n++;
  return n;
}

/** Technical terms, code and file references per word of the users' messages, 0 to 100; null without words. */
export function clarityScore(users: NormalizedMessage[], terms: KeywordSet = CLAUDE_TERM_SET): number | null {
  let words = 0;
  let points = 0;
  for (const m of users) {
    const text = getMessageText(m);
    words += countWords(text);
    points += terms.countIn(text.toLowerCase());
    points += 2 * (matches(FENCED, text) + matches(INLINE, text));
    points += matches(FILE_EXT, text) + matches(PATH, text);
  }
  if (words === 0) return null;
  return Math.min(100, round((points / words) * 100));
}

const hasContent = (r: ContentBlock | undefined): r is ContentBlock =>
  r !== undefined && r.content !== undefined && r.content !== null && r.content !== 0 && r.content !== '';

function resultsById(results: ContentBlock[]): Map<unknown, ContentBlock> {
  const m = new Map<unknown, ContentBlock>();
  for (const r of results) m.set(r.tool_use_id, r);
  return m;
}

interface Classified {
  reads: number;
  writes: number;
  linesRead: number;
  uses: ContentBlock[];
}

export abstract class UsageProcessorBase extends BaseMetricProcessor {
  readonly metricType = 'usage' as const;
  protected readonly terms: KeywordSet = CLAUDE_TERM_SET;

  protected abstract isRead: (use: ContentBlock) => boolean;
  protected abstract isWrite: (use: ContentBlock) => boolean;
  /** Lines read through one tool use with a result that has content. */
  protected abstract linesOf(use: ContentBlock, result: ContentBlock): number;

  protected toolUses(session: NormalizedSession): ContentBlock[] {
    return collectToolUses(session);
  }

  protected linesRead(session: NormalizedSession, uses: ContentBlock[]): number {
    const byId = resultsById(collectToolResults(session));
    let n = 0;
    for (const u of uses) {
      const r = byId.get(u.id);
      if (hasContent(r)) n += this.linesOf(u, r);
    }
    return n;
  }

  protected classify(session: NormalizedSession): Classified {
    const uses = this.toolUses(session);
    let reads = 0;
    let writes = 0;
    for (const u of uses) {
      if (this.isRead(u)) reads++;
      if (this.isWrite(u)) writes++;
    }
    return { reads, writes, linesRead: this.linesRead(session, uses), uses };
  }

  process(session: NormalizedSession): Metrics {
    const users = session.messages.filter((m) => m.type === 'user_input');
    const c = this.classify(session);
    const ratio = c.writes > 0 ? round2(c.reads / c.writes) : null;
    const clarity = users.length === 0 ? null : clarityScore(users, this.terms);
    return {
      read_write_ratio: ratio,
      input_clarity_score: clarity,
      metadata: {
        read_operations: c.reads,
        write_operations: c.writes,
        total_user_messages: users.length,
        total_lines_read: c.linesRead,
        improvement_tips: this.tips(ratio, clarity, c),
      },
    };
  }

  protected tips(ratio: number | null, clarity: number | null, _c: Classified): string[] {
    const tips: string[] = [];
    if (above(ratio, 5))
      tips.push(
        "High Read/Write ratio suggests AI is 'lost' - provide specific file paths upfront",
        'Include relevant code context in your requests to reduce searching',
      );
    if (atMost(ratio, 2)) tips.push('Excellent efficiency! AI found and modified files quickly');
    if (below(clarity, 20))
      tips.push(
        'Low input clarity - try including more technical details and code examples',
        'Specify exact file paths and function names for better results',
      );
    if (above(clarity, 50)) tips.push('Great technical communication! Clear, specific inputs lead to better results');
    return tips;
  }
}

const named = (names: readonly string[]) => (u: ContentBlock) => names.includes(toolName(u));

export class UsageProcessor extends UsageProcessorBase {
  readonly name = 'usage';
  readonly description = 'Measures Read/Write ratio and input clarity for AI usage efficiency';
  protected isRead = named(['Read', 'Grep', 'Glob', 'BashOutput']);
  protected isWrite = named(['Write', 'Edit']);
  protected linesOf(use: ContentBlock, result: ContentBlock): number {
    const name = toolName(use);
    if (name === 'Read') return countLines(resultText(result).text);
    if (name === 'Grep' || name === 'Glob') return countNonBlankLines(resultText(result).text);
    return 0;
  }
}

export class CodexUsageProcessor extends UsageProcessor {
  protected isRead = named(['read_file', 'view_file', 'search_files', 'list_directory']);
  protected isWrite = named(['edit_file', 'create_file', 'str_replace_editor']);
  protected linesOf(use: ContentBlock, result: ContentBlock): number {
    return this.isRead(use) ? countNonBlankLines(resultText(result).text) : 0;
  }
}

const COPILOT_READ_PREFIXES = ['cat', 'grep', 'find', 'ls', 'head', 'tail', 'less', 'more', 'git diff', 'git log', 'git status'];
const COPILOT_WRITE_PREFIXES = ['echo', 'sed', 'awk', 'tee', 'git add', 'git commit', 'git push', 'npm install', 'pnpm install', 'yarn add'];
const COPILOT_EDIT_COMMANDS = ['str_replace', 'create', 'insert', 'write'];

export function inputCommand(use: ContentBlock): string {
  const c = isObject(use.input) ? use.input.command : undefined;
  return typeof c === 'string' ? c : '';
}

export class CopilotUsageProcessor extends UsageProcessor {
  protected toolUses(session: NormalizedSession): ContentBlock[] {
    return uniqueToolUses(collectToolUses(session));
  }
  protected isRead = (u: ContentBlock) => {
    const name = toolName(u);
    if (name === 'str_replace_editor') return inputCommand(u) === 'view';
    if (name !== 'bash') return false;
    const cmd = inputCommand(u).trim();
    return COPILOT_READ_PREFIXES.some((p) => cmd.startsWith(p));
  };
  protected isWrite = (u: ContentBlock) => {
    const name = toolName(u);
    if (name === 'str_replace_editor') return COPILOT_EDIT_COMMANDS.includes(inputCommand(u));
    if (name !== 'bash') return false;
    const cmd = inputCommand(u).trim();
    return COPILOT_WRITE_PREFIXES.some((p) => cmd.startsWith(p)) || cmd.includes('>');
  };
  protected linesOf(use: ContentBlock, result: ContentBlock): number {
    const name = toolName(use);
    if (name === 'str_replace_editor' && inputCommand(use) === 'view') return countLines(resultText(result).text);
    if (name === 'bash') return countNonBlankLines(resultText(result).text);
    return 0;
  }
  protected tips(ratio: number | null, clarity: number | null, c: Classified): string[] {
    const tips = super.tips(ratio, clarity, c);
    const distinct = new Set(c.uses.map(toolName)).size;
    if (distinct > 5) tips.push('High tool diversity shows AI is exploring multiple approaches');
    else if (distinct === 1) tips.push('Low tool diversity - task may have been very straightforward or too narrow');
    return tips;
  }
}

const lowerName = (u: ContentBlock) => (typeof u.name === 'string' ? u.name : 'unknown').toLowerCase();

export class GeminiUsageProcessor extends UsageProcessorBase {
  readonly name = 'gemini-usage';
  readonly description = 'Analyzes token usage patterns including cache efficiency and thinking overhead';
  protected readonly terms = GEMINI_TERM_SET;
  protected isRead = (u: ContentBlock) => ['read', 'search', 'list'].some((w) => lowerName(u).includes(w));
  protected isWrite = (u: ContentBlock) => ['write', 'edit', 'create', 'update', 'delete'].some((w) => lowerName(u).includes(w));
  protected linesOf(): number {
    return 0;
  }
  protected linesRead(session: NormalizedSession): number {
    let n = 0;
    for (const r of collectToolResults(session)) if (typeof r.content === 'string') n += countNonBlankLines(r.content);
    return n;
  }
  protected tips(ratio: number | null, clarity: number | null): string[] {
    const tips: string[] = [];
    if (above(ratio, 5)) tips.push('High Read/Write ratio - consider providing specific file paths upfront');
    if (atMost(ratio, 2)) tips.push('Excellent efficiency! Model found and modified files quickly');
    if (below(clarity, 20)) tips.push('Low input clarity - try including more technical details and code examples');
    if (above(clarity, 50)) tips.push('Great technical communication! Clear inputs lead to better results');
    return tips;
  }
}
