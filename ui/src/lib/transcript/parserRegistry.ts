import { PROVIDER_ALIASES, type ProviderId } from '../providers';
import type { TranscriptParser } from './types';
import { ClaudeCodeTranscriptParser } from './parsers/claudeCode';
import { CodexTranscriptParser } from './parsers/codex';
import { CopilotTranscriptParser } from './parsers/copilot';
import { GeminiTranscriptParser } from './parsers/gemini';
import { OpenCodeTranscriptParser } from './parsers/openCode';

const PARSERS: Record<ProviderId, () => TranscriptParser> = {
  'claude-code': () => new ClaudeCodeTranscriptParser(),
  'gemini-code': () => new GeminiTranscriptParser(),
  'github-copilot': () => new CopilotTranscriptParser(),
  codex: () => new CodexTranscriptParser(),
  opencode: () => new OpenCodeTranscriptParser(),
};

// Only exact ids and the aliases: a guess by containment would hand a
// session of one provider to another provider's parser ("code").
export class ParserRegistry {
  readonly parsers = new Map<string, TranscriptParser>();

  constructor() {
    for (const make of Object.values(PARSERS)) this.register(make());
    for (const [alias, target] of Object.entries(PROVIDER_ALIASES)) {
      const p = this.parsers.get(target);
      if (p) this.parsers.set(alias, p);
    }
  }

  register(parser: TranscriptParser): void {
    this.parsers.set(parser.name, parser);
    if (parser.providerName !== parser.name) this.parsers.set(parser.providerName, parser);
  }

  getParser(name: string): TranscriptParser | undefined {
    const key = name.trim().toLowerCase();
    return key === '' ? undefined : this.parsers.get(key);
  }
}

export const parserRegistry = new ParserRegistry();
