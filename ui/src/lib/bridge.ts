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
    __korvelChannel?: (channel: number, message: unknown) => void;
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
  // A text answer comes as {ok: true, value: the text}, not as JSON to parse.
  if (raw !== null && typeof raw === 'object') {
    const r = raw as { ok?: unknown; value?: unknown };
    if (r.ok === true && typeof r.value === 'string') return { ok: true, value: r.value };
    return { ok: false, error: 'Invalid reply from the native side' };
  }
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

// Channels: one native operation's stream of messages (download progress),
// delivered by channel id while the operation runs.
const channels = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

function deliverToChannel(channel: number, message: unknown): void {
  const cb = channels.get(channel);
  if (!cb) return;
  try {
    cb(message);
  } catch (e) {
    console.error(`Channel ${channel} handler failed:`, e);
  }
}

export interface Channel {
  /** The id the native side is given, as the operation's `onEvent`. */
  id: number;
  close(): void;
}

/** Opens a channel whose messages go to `onMessage` until it is closed. */
export function createChannel<T>(onMessage: (message: T) => void): Channel {
  installDelivery();
  const id = nextChannelId++;
  channels.set(id, onMessage as (message: unknown) => void);
  return { id, close: () => void channels.delete(id) };
}

/** For tests and hosts without the window: delivers one channel message. */
export function sendToChannel(channel: number, message: unknown): void {
  deliverToChannel(channel, message);
}

function installDelivery(): void {
  if (typeof window !== 'undefined') {
    window.__korvelDeliver = deliver;
    window.__korvelChannel = deliverToChannel;
  }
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
