// What the user is shown of a failure: one line of text, never an exception.

// The native store's text for an operation while it has no connection (the
// store's notice says why), in the user's words.
const NO_CONNECTION = 'Database not initialized';
const STORE_NOT_OPEN = 'the session database is not open';

function readable(text: string): string {
  if (text === NO_CONNECTION) return `The session database is not open`;
  if (text.endsWith(`: ${NO_CONNECTION}`)) return `${text.slice(0, -NO_CONNECTION.length)}${STORE_NOT_OPEN}`;
  return text;
}

/** The failure's message: the native side rejects with text, the page with Error objects. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return readable(e);
  if (e instanceof Error) return readable(e.message);
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string')
    return readable((e as { message: string }).message);
  return 'Unexpected error';
}

// The dispatcher answers a command whose body is not built yet with
// "Command <name> is not available yet".
export function isNotAvailable(e: unknown): boolean {
  return / is not available yet$/.test(errorText(e));
}

/** A clear line for a feature whose native side is missing, else the failure's own text. */
export function describeFailure(e: unknown, feature: string): string {
  return isNotAvailable(e) ? `${feature} is not available in this version yet.` : errorText(e);
}

/** A failure's text: an error's message, or the bare text a command rejected with. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return readable(e.message);
  return readable(typeof e === 'string' ? e : String(e));
}

// "<step> failed with status <code> <reason>: <body>" from the upload queue.
const UPLOAD_STATUS = /^(.*?) failed(?: \(metrics-only mode\))? with status (\d{3})(?: ([^:]*))?(?::\s?([\s\S]*))?$/;
// "Failed to parse <step> response: <the parser's words>" from the upload queue.
const UNREAD_ANSWER = /^Failed to parse ([a-z0-9 ]+?) response:/i;
const STEPS: Record<string, string> = {
  'Hash check': 'checking whether the session was already uploaded',
  'Upload v2': 'uploading the session',
  'Session metrics upload': 'uploading the session metrics',
  'Session metadata upload': 'uploading the session details',
};

/**
 * An upload failure in a person's words: what the server answered and its
 * own message, not a status line with a raw JSON body. Other texts pass as they are.
 */
export function uploadFailureText(raw: string): string {
  // An answer the program could not read: the parser's words are for the log (where they are), not the user.
  const unread = UNREAD_ANSWER.exec(raw.trim());
  if (unread) {
    const doing = STEPS[unread[1].charAt(0).toUpperCase() + unread[1].slice(1)] ?? `the ${unread[1]}`;
    return `The server's answer while ${doing} could not be read. The details are in the upload queue's log.`;
  }
  const m = UPLOAD_STATUS.exec(raw.trim());
  if (!m) return raw;
  const [, step, code, reason, body] = m;
  let detail = '';
  try {
    const j = JSON.parse(body ?? '');
    const said = j && typeof j === 'object' ? [j.message, j.detail, j.error].find((v) => typeof v === 'string' && v.trim()) : null;
    if (said) detail = ` It said: "${String(said).trim().slice(0, 200)}".`;
  } catch {
    if (body && body.trim() && !body.trim().startsWith('<')) detail = ` It said: "${body.trim().slice(0, 200)}".`;
  }
  const doing = STEPS[step] ?? step.toLowerCase();
  const kind = Number(code) >= 500 ? 'The server had an error' : 'The server refused the request';
  return `${kind} while ${doing} (${code}${reason ? ` ${reason}` : ''}).${detail}`;
}
