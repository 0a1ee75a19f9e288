// The one list of providers: ids, display names and the short names older
// records use. Features keep their own Record<ProviderId, X> over these ids
// so that adding a provider here fails the type check until each has its row.

export const PROVIDER_IDS = ['claude-code', 'codex', 'github-copilot', 'gemini-code', 'opencode'] as const;
export type ProviderId = (typeof PROVIDER_IDS)[number];

export const PROVIDER_NAMES: Readonly<Record<ProviderId, string>> = {
  'claude-code': 'Claude Code',
  codex: 'OpenAI Codex',
  'github-copilot': 'GitHub Copilot',
  'gemini-code': 'Gemini Code',
  opencode: 'OpenCode',
};

/** The short names of lists and filters. */
export const PROVIDER_SHORT_NAMES: Readonly<Record<ProviderId, string>> = {
  ...PROVIDER_NAMES,
  codex: 'Codex',
};

/** The order the pages list providers in. */
export const PROVIDER_ORDER: readonly ProviderId[] = ['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code'];

/** Short names that stand for a provider id; only these, never a guess by containment. */
export const PROVIDER_ALIASES: Readonly<Record<string, ProviderId>> = {
  claude: 'claude-code',
  gemini: 'gemini-code',
  copilot: 'github-copilot',
};

export function isProviderId(id: unknown): id is ProviderId {
  return typeof id === 'string' && (PROVIDER_IDS as readonly string[]).includes(id);
}
