// Where an AI service may be reached: a key goes only over https, or over
// plain http to this machine (a local service or the test one).
export const LOOPBACK_HOSTS: ReadonlySet<string> = new Set(['127.0.0.1', 'localhost', '[::1]']);

export type AddressProblem = 'invalid' | 'insecure' | 'credentials';

/** What is wrong with a service address, or null when a key may go there. */
export function serviceAddressProblem(url: string): AddressProblem | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return 'invalid';
  }
  if (u.username || u.password) return 'credentials';
  if (u.protocol === 'https:' || (u.protocol === 'http:' && LOOPBACK_HOSTS.has(u.hostname))) return null;
  return 'insecure';
}

/** Each service's own origin: a key goes to its service, never to the other's. */
export const OFFICIAL_ORIGINS = { claude: 'https://api.anthropic.com', gemini: 'https://generativelanguage.googleapis.com' } as const;
export type AiServiceName = keyof typeof OFFICIAL_ORIGINS;

declare global {
  interface Window {
    /** Set by the window: the origins its page policy lets the page connect to besides its own. */
    __korvelConnectOrigins?: readonly string[];
  }
}

/**
 * The origins the window lets the page reach; without a window (tests, a
 * plain browser) the official ones.
 */
export function connectOrigins(): readonly string[] {
  const given = typeof window !== 'undefined' ? window.__korvelConnectOrigins : undefined;
  return Array.isArray(given) ? given.filter((o): o is string => typeof o === 'string') : Object.values(OFFICIAL_ORIGINS);
}

/** Where one service's requests may go: what the window reaches, less the other services' own origins. */
export function reachableOrigins(service: AiServiceName, origins: readonly string[] = connectOrigins()): string[] {
  const others = Object.entries(OFFICIAL_ORIGINS).filter(([n]) => n !== service).map(([, o]) => o as string);
  return origins.filter((o) => !others.includes(o));
}

const originOf = (url: string): string | null => {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
};

/**
 * The text under the address field; null when the address (or an empty
 * field: the default) is fine. One rule, said in one sentence: the address is
 * on an origin the window connects to for this service, and carries no user
 * name or password (the window would send them to the service beside the key).
 */
export function addressFieldError(text: string, service: AiServiceName, origins?: readonly string[]): string | null {
  const t = text.trim();
  if (!t) return null;
  const reachable = reachableOrigins(service, origins);
  let u: URL | null = null;
  try {
    u = new URL(t);
  } catch {
    u = null;
  }
  if (u && !u.username && !u.password && reachable.includes(u.origin)) return null;
  return `Korvel connects only to ${reachable.join(' or ')} for this service, with no user name or password: enter an address there, such as ${OFFICIAL_ORIGINS[service]}${service === 'claude' ? '/v1' : '/v1beta'}.`;
}

/** Why a request to `url` cannot leave the window, or null when it can. */
export function unreachableReason(url: string, serviceName: string): string | null {
  const given = typeof window !== 'undefined' ? window.__korvelConnectOrigins : undefined;
  if (!Array.isArray(given)) return null;
  const origin = originOf(url);
  if (origin && given.includes(origin)) return null;
  return `Korvel does not connect to ${origin ?? url}: change the ${serviceName} address under Settings, AI Processing, to ${given.join(' or ')}.`;
}

/** The text under the model field; null when the name (or an empty field: the default) is fine. */
export function modelFieldError(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  if (/\s/.test(t)) return 'A model name has no spaces, such as claude-sonnet-4-5-20250929.';
  if (t.length > 200) return 'A model name is at most 200 characters.';
  return null;
}
