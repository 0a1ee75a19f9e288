// The page's half of the native bridge: the untyped transport for commands
// (program commands and the shell's "plugin:" services) and events. Callers
// use the typed wrappers of commands.ts.

export interface KorvelEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: KorvelEvent<T>) => void;
export type UnlistenFn = () => void;

type Reply = { ok: true; value: unknown } | { ok: false; error: string };
type Transport = (message: string) => Promise<unknown>;

interface MessageHandlers {
  korvel?: { postMessage(message: string): Promise<unknown> };
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: MessageHandlers };
    __korvelDeliver?: (event: string, payload: unknown) => void;
  }
}

let transportOverride: Transport | null = null;

// Tests and non-shell hosts replace the transport.
export function setTransport(t: Transport | null): void {
  transportOverride = t;
}

function transport(): Transport {
  if (transportOverride) return transportOverride;
  const handler = window.webkit?.messageHandlers?.korvel;
  if (!handler) {
    return () => Promise.reject('The native bridge is not available');
  }
  return (m) => handler.postMessage(m);
}

function decodeReply(raw: unknown): Reply {
  if (typeof raw !== 'string') return { ok: false, error: 'Invalid reply from the native side' };
  try {
    const r = JSON.parse(raw) as Reply;
    if (r && typeof r === 'object' && typeof r.ok === 'boolean') return r;
  } catch {
    // fall through
  }
  return { ok: false, error: 'Invalid reply from the native side' };
}

/** Invokes a command; rejects with the command's one line of error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const raw = await transport()(JSON.stringify({ cmd, args }));
  const reply = decodeReply(raw);
  if (!reply.ok) throw reply.error;
  return reply.value as T;
}

// Event listeners, by registration id. The native side delivers by name.
const listeners = new Map<number, { event: string; cb: EventCallback<unknown> }>();
let nextListenerId = 1;

function deliver(event: string, payload: unknown): void {
  for (const [id, l] of [...listeners]) {
    if (l.event !== event) continue;
    try {
      l.cb({ event, id, payload });
    } catch (e) {
      console.error(`Event handler for ${event} failed:`, e);
    }
  }
}

function installDelivery(): void {
  if (typeof window !== 'undefined') window.__korvelDeliver = deliver;
}
installDelivery();

/** Listens for a native event; resolves to the function that ends it. */
export async function listen<T>(event: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  installDelivery();
  const id = nextListenerId++;
  listeners.set(id, { event, cb: cb as EventCallback<unknown> });
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (e) {
    listeners.delete(id);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    listeners.delete(id);
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}
