import { PROVIDER_NAMES, PROVIDER_ORDER, type ProviderId } from '../../../lib/providers';

export type { ProviderId };

export interface ProviderEntry {
  id: ProviderId;
  name: string;
  description: string;
  defaultHomeDirectory: string;
  /** Outline icon path on a 24-unit grid. */
  icon: string;
  setupInstructionsFile: string;
}

type Platform = 'win32' | 'darwin' | 'linux';

const HOME_DIRECTORIES: Record<ProviderId, Partial<Record<Platform, string>>> = {
  'claude-code': { win32: '~/.claude', darwin: '~/.claude', linux: '~/.claude' },
  'github-copilot': { win32: '~/.copilot', darwin: '~/.copilot', linux: '~/.copilot' },
  opencode: { win32: '%LOCALAPPDATA%/opencode', darwin: '~/.local/share/opencode', linux: '~/.local/share/opencode' },
  codex: { win32: '~/.codex', darwin: '~/.codex', linux: '~/.codex' },
  'gemini-code': { win32: '~/.gemini', darwin: '~/.gemini', linux: '~/.gemini' },
};

export function platformOf(reported: string): Platform {
  const p = reported.toLowerCase();
  if (p.includes('win')) return 'win32';
  if (p.includes('mac')) return 'darwin';
  return 'linux';
}

export function getDefaultHomeDirectory(id: string, reported = navigator.platform): string {
  const row = HOME_DIRECTORIES[id as ProviderId];
  if (!row) return '~';
  return row[platformOf(reported)] ?? row.linux ?? '~';
}

const ICONS: Record<ProviderId, string> = {
  'claude-code': 'M12 3l9 4.5-9 4.5-9-4.5L12 3zM3 12l9 4.5 9-4.5M3 16.5L12 21l9-4.5',
  'github-copilot':
    'M9 19c-4 1.5-4-2-6-2.5M15 22v-3.5a3 3 0 00-.9-2.4c3-.3 6-1.5 6-6.5a5 5 0 00-1.4-3.5 4.7 4.7 0 00-.1-3.5s-1.1-.3-3.6 1.4a12 12 0 00-6.4 0C6.1 1.3 5 1.6 5 1.6a4.7 4.7 0 00-.1 3.5A5 5 0 003.5 8.6c0 5 3 6.2 6 6.5a3 3 0 00-.9 2.4V22',
  opencode: 'M12 21a9 9 0 100-18 9 9 0 000 18zM16 12H8M11 9l-3 3 3 3',
  codex: 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3 6.4 20.2l1.1-6.2L3 9.6l6.2-.9L12 3z',
  'gemini-code': 'M12 2c.5 5 3.5 9 10 10-6.5 1-9.5 5-10 10-.5-5-3.5-9-10-10 6.5-1 9.5-5 10-10z',
};

function entry(id: ProviderId, description: string): ProviderEntry {
  return {
    id,
    name: PROVIDER_NAMES[id],
    description,
    defaultHomeDirectory: getDefaultHomeDirectory(id),
    icon: ICONS[id],
    setupInstructionsFile: `${id}.md`,
  };
}

const DESCRIPTIONS: Record<ProviderId, string> = {
  'claude-code': 'AI assistant for coding with Claude',
  'github-copilot': 'GitHub Copilot CLI assistant',
  opencode: 'Open source coding assistant',
  codex: 'OpenAI Codex integration',
  'gemini-code': 'Google Gemini AI coding assistant',
};

export const PROVIDER_CATALOGUE: readonly ProviderEntry[] = PROVIDER_ORDER.map((id) => entry(id, DESCRIPTIONS[id]));

export function catalogueEntry(id: string | undefined): ProviderEntry | undefined {
  return PROVIDER_CATALOGUE.find((p) => p.id === id);
}
