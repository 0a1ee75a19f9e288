// The one list of providers: ids and the one name each is shown by, in
// every list, filter and log. Features keep their own Record<ProviderId, X> over these ids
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


/** What the pages do differently per provider. */
export interface ProviderTraits {
  /** The provider page starts and stops its watcher. */
  readonly watcherControls: boolean;
  /** Its projects are selected by the scan's `path` (Gemini Code's project hash) rather than by name. */
  readonly projectsByPath: boolean;
}

export const PROVIDER_TRAITS = {
  'claude-code': { watcherControls: true, projectsByPath: false },
  codex: { watcherControls: true, projectsByPath: false },
  'github-copilot': { watcherControls: true, projectsByPath: false },
  'gemini-code': { watcherControls: true, projectsByPath: true },
  opencode: { watcherControls: true, projectsByPath: false },
} as const satisfies Record<ProviderId, ProviderTraits>;

/** The providers whose watcher the page starts and stops. */
export type WatchedProviderId = {
  [K in ProviderId]: (typeof PROVIDER_TRAITS)[K]['watcherControls'] extends true ? K : never;
}[ProviderId];

/** The first id that `T` holds twice, or never. */
type Repeated<T extends readonly unknown[]> = T extends readonly [infer Head, ...infer Rest]
  ? Head extends Rest[number]
    ? Head
    : Repeated<Rest>
  : never;

/** Fails the type check unless `ids` names every provider exactly once. */
export function everyProviderOnce<const T extends readonly ProviderId[]>(
  ids: T &
    ([Exclude<ProviderId, T[number]>] extends [never] ? unknown : { missing: Exclude<ProviderId, T[number]> }) &
    ([Repeated<T>] extends [never] ? unknown : { repeated: Repeated<T> }),
): readonly ProviderId[] {
  return ids;
}

/** The order the pages list providers in. */
export const PROVIDER_ORDER = everyProviderOnce(['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code']);

/** Short names that stand for a provider id; only these, never a guess by containment. */
export const PROVIDER_ALIASES: Readonly<Record<string, ProviderId>> = {
  claude: 'claude-code',
  gemini: 'gemini-code',
  copilot: 'github-copilot',
};

export function isProviderId(id: unknown): id is ProviderId {
  return typeof id === 'string' && (PROVIDER_IDS as readonly string[]).includes(id);
}

/** The providers of the page order that have a trait. */
export const providersWith = (trait: keyof ProviderTraits): ProviderId[] => PROVIDER_ORDER.filter((id) => PROVIDER_TRAITS[id][trait]);

/** A provider as the user knows it; an id this version does not know is shown as it came. */
export function providerName(id: string): string {
  return (PROVIDER_NAMES as Record<string, string>)[id] ?? id;
}
