// A scripted native side for component tests: answers by command name and
// records every call.
import { setTransport } from '../lib/bridge';
import type { ProviderConfig } from '../lib/types';

export type Handler = (args: Record<string, unknown>) => unknown;

export function fakeNative(handlers: Record<string, Handler | unknown>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw) as { cmd: string; args: Record<string, unknown> };
    calls.push(m);
    if (m.cmd === 'plugin:event|listen') return JSON.stringify({ ok: true, value: m.args.handler });
    if (!(m.cmd in handlers)) return JSON.stringify({ ok: false, error: `Command ${m.cmd} is not available yet` });
    const h = handlers[m.cmd];
    try {
      const value = typeof h === 'function' ? await (h as Handler)(m.args) : h;
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  });
  return { calls, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

export const SIGNED_OUT = {
  apiKey: null,
  serverUrl: null,
  username: null,
  name: null,
  avatarUrl: null,
  tenantId: null,
  tenantName: null,
};

export const SIGNED_IN = {
  apiKey: 'k',
  serverUrl: 'https://s.example',
  username: 'ada',
  name: 'Ada',
  avatarUrl: null,
  tenantId: null,
  tenantName: null,
};

/** An enabled Claude Code configuration with all projects, uploading nothing. */
export const providerConfig = (over: Partial<ProviderConfig> = {}): ProviderConfig => ({
  enabled: true,
  homeDirectory: '~/.claude',
  projectSelection: 'ALL',
  selectedProjects: [],
  lastScanned: null,
  syncMode: 'Nothing',
  ...over,
});
