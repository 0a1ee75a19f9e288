// Where an AI service may be reached: a key goes only over https, or over
// plain http to this machine (a local service or the test one).
export const LOOPBACK_HOSTS: ReadonlySet<string> = new Set(['127.0.0.1', 'localhost', '[::1]']);

export type AddressProblem = 'invalid' | 'insecure';

/** What is wrong with a service address, or null when a key may go there. */
export function serviceAddressProblem(url: string): AddressProblem | null {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return 'invalid';
  }
  if (u.protocol === 'https:' || (u.protocol === 'http:' && LOOPBACK_HOSTS.has(u.hostname))) return null;
  return 'insecure';
}

/** The text under the address field; null when the address (or an empty field: the default) is fine. */
export function addressFieldError(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  switch (serviceAddressProblem(t)) {
    case 'invalid':
      return 'Enter a full address starting with https://, such as https://api.example.com/v1.';
    case 'insecure':
      return 'Use https: plain http is allowed only to this computer (localhost, 127.0.0.1 or [::1]).';
    default:
      return null;
  }
}

/** The text under the model field; null when the name (or an empty field: the default) is fine. */
export function modelFieldError(text: string): string | null {
  const t = text.trim();
  if (!t) return null;
  if (/\s/.test(t)) return 'A model name has no spaces, such as claude-sonnet-4-5-20250929.';
  if (t.length > 200) return 'A model name is at most 200 characters.';
  return null;
}
