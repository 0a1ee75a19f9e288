import { describe, expect, it } from 'vitest';
import { LOG_SOURCES } from './logFormat';

describe('the log sources of the logs page', () => {
  it('are the system logs, then three provider logs; Copilot and Gemini Code are read on their own pages', () => {
    expect(LOG_SOURCES.map((s) => `${s.group}/${s.label}/${s.name}`)).toEqual([
      'System Logs/Application/app',
      'System Logs/System/system',
      'System Logs/Database/database',
      'System Logs/Upload Queue/upload-queue',
      'System Logs/Auto-Update/updater',
      'Provider Logs/Claude Code/claude-code',
      'Provider Logs/OpenCode/opencode',
      'Provider Logs/Codex/codex',
    ]);
  });
});
