import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../lib/bridge';
import { CONFIG_STORAGE_KEY, resetConfigStore, storedSystemConfig, useConfigStore } from './configStore';

type Keys = { claude: string | null; gemini: string | null };

// A native side holding one key file; `failSaves` makes every write fail.
function keyFile(initial: Keys, opts: { failSaves?: boolean } = {}) {
  const file = { keys: initial, writes: 0 };
  setTransport(async (raw) => {
    const m = JSON.parse(raw);
    if (m.cmd === 'load_ai_keys_command') return JSON.stringify({ ok: true, value: file.keys });
    if (m.cmd === 'save_ai_keys_command') {
      if (opts.failSaves) return JSON.stringify({ ok: false, error: 'Permission denied (os error 13)' });
      file.writes++;
      file.keys = m.args.keys;
      return JSON.stringify({ ok: true, value: null });
    }
    return JSON.stringify({ ok: false, error: `unexpected ${m.cmd}` });
  });
  return file;
}

const stored = () => JSON.parse(localStorage.getItem(CONFIG_STORAGE_KEY) ?? 'null');

beforeEach(() => {
  localStorage.clear();
  resetConfigStore();
});
afterEach(() => setTransport(null));

describe('systemConfig', () => {
  it.each([
    ['nothing stored', null, { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10, aiServices: {} }],
    [
      'one field stored',
      '{"state":{"systemConfig":{"coreMetricsDebounceSeconds":25}},"version":0}',
      { coreMetricsDebounceSeconds: 25, aiProcessingDelayMinutes: 10, aiServices: {} },
    ],
    [
      'a field of the wrong kind',
      '{"state":{"systemConfig":{"coreMetricsDebounceSeconds":"x","aiProcessingDelayMinutes":3}},"version":0}',
      { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 3, aiServices: {} },
    ],
    [
      'AI service choices, the unusable ones dropped',
      '{"state":{"systemConfig":{"aiServices":{"claude":{"baseUrl":" http://127.0.0.1:9/v1 ","model":7},' +
        '"gemini":{"model":""},"other":{"model":"m"}}}},"version":0}',
      { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10, aiServices: { claude: { baseUrl: 'http://127.0.0.1:9/v1' } } },
    ],
    ['another version', '{"state":{"systemConfig":{"coreMetricsDebounceSeconds":25}},"version":1}', undefined],
    ['not JSON', '{"state":', undefined],
  ])('%s', (_label, text, expected) => {
    if (text !== null) localStorage.setItem(CONFIG_STORAGE_KEY, text);
    expect(storedSystemConfig()).toEqual(expected ?? { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 10, aiServices: {} });
  });

  it('moving one setting stores both, the other unchanged, and no keys', async () => {
    keyFile({ claude: null, gemini: null });
    await useConfigStore.getState().setAiApiKey('claude', 'sk-ant-1');
    useConfigStore.getState().updateSystemConfig({ aiProcessingDelayMinutes: 42 });
    expect(stored()).toEqual({
      state: { systemConfig: { coreMetricsDebounceSeconds: 10, aiProcessingDelayMinutes: 42, aiServices: {} } },
      version: 0,
    });
  });
});

describe('AI keys', () => {
  it('are trimmed, written to the key file and read back at start', async () => {
    const file = keyFile({ claude: null, gemini: 'AIza-g' });
    await useConfigStore.getState().loadAiKeys();
    expect(useConfigStore.getState().getAiApiKey('gemini')).toBe('AIza-g');
    expect(await useConfigStore.getState().setAiApiKey('claude', '  sk-ant-1 \n')).toBe(true);
    expect(file.keys).toEqual({ claude: 'sk-ant-1', gemini: 'AIza-g' });
    expect(useConfigStore.getState().savedAiApiKeys).toEqual({ claude: 'sk-ant-1', gemini: 'AIza-g' });
    await useConfigStore.getState().deleteAiApiKey('gemini');
    expect(file.keys).toEqual({ claude: 'sk-ant-1', gemini: null });
    expect(localStorage.getItem(CONFIG_STORAGE_KEY) ?? '').not.toContain('sk-ant');
  });

  it('a failed save reports an error and never counts as configured', async () => {
    keyFile({ claude: null, gemini: null }, { failSaves: true });
    expect(await useConfigStore.getState().setAiApiKey('claude', 'sk-ant-1')).toBe(false);
    const s = useConfigStore.getState();
    expect(s.getAiApiKey('claude')).toBe('sk-ant-1');
    expect(s.savedAiApiKeys.claude).toBeUndefined();
    expect(s.aiKeyError).toBe('The API keys could not be saved: Permission denied (os error 13)');
    expect(s.aiKeyError).not.toContain('sk-ant');
  });

  const legacy = JSON.stringify({
    state: { systemConfig: { coreMetricsDebounceSeconds: 15 }, aiApiKeys: { claude: 'sk-old', gemini: '' } },
    version: 0,
  });

  it('legacy keys move into the key file, then leave browser storage', async () => {
    localStorage.setItem(CONFIG_STORAGE_KEY, legacy);
    resetConfigStore();
    const file = keyFile({ claude: null, gemini: null });
    await useConfigStore.getState().loadAiKeys();
    expect(file.keys).toEqual({ claude: 'sk-old', gemini: null });
    expect(stored()).toEqual({
      state: { systemConfig: { coreMetricsDebounceSeconds: 15, aiProcessingDelayMinutes: 10, aiServices: {} } },
      version: 0,
    });
  });

  it('legacy keys stay in browser storage while the key file cannot be written', async () => {
    localStorage.setItem(CONFIG_STORAGE_KEY, legacy);
    resetConfigStore();
    keyFile({ claude: null, gemini: null }, { failSaves: true });
    await useConfigStore.getState().loadAiKeys();
    useConfigStore.getState().updateSystemConfig({ coreMetricsDebounceSeconds: 20 });
    expect(stored().state.aiApiKeys.claude).toBe('sk-old');
    expect(useConfigStore.getState().getAiApiKey('claude')).toBe('sk-old');
    expect(useConfigStore.getState().aiKeyError).not.toBeNull();
  });

  it('a key already in the file wins over a legacy one and nothing is rewritten', async () => {
    localStorage.setItem(CONFIG_STORAGE_KEY, legacy);
    resetConfigStore();
    const file = keyFile({ claude: 'sk-new', gemini: null });
    await useConfigStore.getState().loadAiKeys();
    expect(file.writes).toBe(0);
    expect(useConfigStore.getState().getAiApiKey('claude')).toBe('sk-new');
    expect(stored().state.aiApiKeys).toBeUndefined();
  });
});

describe('an unreadable key file', () => {
  it('leaves the keys empty', async () => {
    setTransport(async () => JSON.stringify({ ok: false, error: 'expected value at line 1 column 1' }));
    const warn = vi.spyOn(console, 'error').mockImplementation(() => {});
    await useConfigStore.getState().loadAiKeys();
    expect(useConfigStore.getState().aiApiKeys).toEqual({});
    warn.mockRestore();
  });
});
