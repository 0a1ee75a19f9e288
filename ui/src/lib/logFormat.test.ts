import { describe, expect, it } from 'vitest';
import { LOG_SOURCES } from './logFormat';

describe('the log sources of the logs page', () => {
  it('are the system logs, then the log of every provider, in the sidebar\'s order', () => {
    expect(LOG_SOURCES.map((s) => `${s.group}/${s.label}/${s.name}`)).toEqual([
      'System Logs/Application/app',
      'System Logs/System/system',
      'System Logs/Database/database',
      'System Logs/Upload Queue/upload-queue',
      'System Logs/Auto-Update/updater',
      'Provider Logs/Claude Code/claude-code',
      'Provider Logs/GitHub Copilot/github-copilot',
      'Provider Logs/OpenCode/opencode',
      'Provider Logs/OpenAI Codex/codex',
      'Provider Logs/Gemini Code/gemini-code',
    ]);
  });
});
