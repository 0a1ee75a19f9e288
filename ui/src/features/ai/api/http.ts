import { AiApiError, redact } from '../model/errors';
import { serviceAddressProblem, unreachableReason } from '../model/serviceAddress';

export const MAX_ANSWER_BYTES = 4 << 20;

export interface HttpAnswer {
  status: number;
  ok: boolean;
  headers: Headers;
  text: string;
}

/** A key goes only over https (plain http only to this machine, for the test service). */
export function checkServiceUrl(url: string): void {
  const problem = serviceAddressProblem(url);
  if (problem === 'invalid') throw new AiApiError('The AI service address is not valid', 'request');
  if (problem === 'insecure') throw new AiApiError('The AI service address must use https', 'request');
  if (problem === 'credentials') throw new AiApiError('The AI service address must not carry a user name or password', 'request');
}

async function readCapped(response: Response, signal: AbortSignal): Promise<string> {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks: Uint8Array[] = [];
  let size = 0;
  for (;;) {
    if (signal.aborted) throw signal.reason;
    const { done, value } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > MAX_ANSWER_BYTES) {
      reader.cancel().catch(() => {});
      throw new AiApiError('The AI service answer is too large', 'request');
    }
    chunks.push(value);
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.byteLength;
  }
  return new TextDecoder().decode(all);
}

/**
 * One POST of a JSON body. The timer covers the answer's body as well: a
 * service that sends its status and then trickles would otherwise hold the
 * pass for ever. `secrets` are cut out of every error text.
 */
export async function postJson(
  url: string,
  headers: Record<string, string>,
  body: unknown,
  timeout: number,
  secrets: readonly string[],
  service?: { name: string; address: string },
): Promise<HttpAnswer> {
  checkServiceUrl(url);
  // The window's policy would refuse it unseen, and the failure would read as the network's.
  const unreachable = service ? unreachableReason(url, service.name) : null;
  if (unreachable) throw new AiApiError(unreachable, 'request');
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort(new AiApiError(`Request timeout after ${timeout}ms`, 'request'));
  }, timeout);
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers,
      body: JSON.stringify(body),
      signal: controller.signal,
      // Nothing of the page (cookies, referrer) goes with a key.
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
      cache: 'no-store',
    });
    const text = await readCapped(response, controller.signal);
    return { status: response.status, ok: response.ok, headers: response.headers, text };
  } catch (e) {
    if (timedOut) throw new AiApiError(`Request timeout after ${timeout}ms`, 'request');
    if (e instanceof AiApiError) throw e;
    // Network failures: the service could not be reached; worth a later try.
    const message = redact((e instanceof Error ? e.message : String(e)) || 'Network error', secrets);
    // The browser's own text ("Load failed") names neither the service nor the address.
    const text = service
      ? `Could not reach the ${service.name} service at ${redact(service.address, secrets)} (${message}). Check the address under Settings, AI Processing, and the network connection.`
      : message;
    throw new AiApiError(text, 'transient');
  } finally {
    clearTimeout(timer);
  }
}
