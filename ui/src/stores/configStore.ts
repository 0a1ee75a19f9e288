import { create } from 'zustand';
import { loadAiKeyFile, saveAiKeyFile } from '../lib/aiKeyFile';
import { errorText } from '../lib/errors';
import type { AiKeys } from '../lib/types';
import { readRecord, writeRecord } from './persist';

export const CONFIG_STORAGE_KEY = 'korvel-config-storage';

export type AiProviderName = 'claude' | 'gemini';
export const AI_PROVIDER_NAMES: readonly AiProviderName[] = ['claude', 'gemini'];

/** Where the AI analysis sends its requests and with which model; absent fields take the defaults. */
export interface AiServiceChoice {
  baseUrl?: string;
  model?: string;
}
export type AiServiceOverrides = Partial<Record<AiProviderName, AiServiceChoice>>;

export interface SystemConfig {
  coreMetricsDebounceSeconds: number;
  aiProcessingDelayMinutes: number;
  aiServices: AiServiceOverrides;
}

export const DEFAULT_SYSTEM_CONFIG: SystemConfig = {
  coreMetricsDebounceSeconds: 10,
  aiProcessingDelayMinutes: 10,
  aiServices: {},
};

const NUMBER_FIELDS = ['coreMetricsDebounceSeconds', 'aiProcessingDelayMinutes'] as const;

function storedAiServices(v: unknown): AiServiceOverrides {
  const out: AiServiceOverrides = {};
  if (!v || typeof v !== 'object') return out;
  for (const name of AI_PROVIDER_NAMES) {
    const entry = (v as Record<string, unknown>)[name];
    if (!entry || typeof entry !== 'object') continue;
    const choice: AiServiceChoice = {};
    for (const k of ['baseUrl', 'model'] as const) {
      const text = (entry as Record<string, unknown>)[k];
      if (typeof text === 'string' && text.trim() && text.length <= 2048) choice[k] = text.trim();
    }
    if (choice.baseUrl || choice.model) out[name] = choice;
  }
  return out;
}

type KeyMap = Partial<Record<AiProviderName, string>>;

interface ConfigState {
  aiApiKeys: KeyMap;
  /** What the key file is known to hold; "configured" is shown only for these. */
  savedAiApiKeys: KeyMap;
  aiKeyError: string | null;
  systemConfig: SystemConfig;
  setAiApiKey: (name: AiProviderName, key: string) => Promise<boolean>;
  deleteAiApiKey: (name: AiProviderName) => Promise<boolean>;
  getAiApiKey: (name: AiProviderName) => string | undefined;
  updateSystemConfig: (partial: Partial<SystemConfig>) => void;
  loadAiKeys: () => Promise<void>;
}

/** The stored record over the defaults, field by field; fields of the wrong kind are ignored. */
export function storedSystemConfig(): SystemConfig {
  const stored = readRecord(CONFIG_STORAGE_KEY)?.systemConfig;
  const out = { ...DEFAULT_SYSTEM_CONFIG };
  if (stored && typeof stored === 'object') {
    for (const k of NUMBER_FIELDS) {
      const v = (stored as Record<string, unknown>)[k];
      if (typeof v === 'number' && Number.isFinite(v)) out[k] = v;
    }
    out.aiServices = storedAiServices((stored as Record<string, unknown>).aiServices);
  }
  return out;
}

/** Keys an earlier version kept inside the browser-local record. */
function legacyKeys(): KeyMap {
  const old = readRecord(CONFIG_STORAGE_KEY)?.aiApiKeys;
  const out: KeyMap = {};
  if (old && typeof old === 'object')
    for (const name of AI_PROVIDER_NAMES) {
      const v = (old as Record<string, unknown>)[name];
      if (typeof v === 'string' && v.trim()) out[name] = v.trim();
    }
  return out;
}

// Set while legacy keys wait for a successful write of the key file; until
// then the record keeps them.
let legacyPending = false;

function writeConfigRecord(systemConfig: SystemConfig): void {
  const state: Record<string, unknown> = { systemConfig };
  if (legacyPending) {
    const old = readRecord(CONFIG_STORAGE_KEY)?.aiApiKeys;
    if (old !== undefined) state.aiApiKeys = old;
  }
  writeRecord(CONFIG_STORAGE_KEY, state);
}

function toFile(keys: KeyMap): AiKeys {
  return { claude: keys.claude ?? null, gemini: keys.gemini ?? null };
}

// Saves run one after another, each writing the keys as they are then.
let saving: Promise<unknown> = Promise.resolve();

export const useConfigStore = create<ConfigState>()((set, get) => {
  const save = (): Promise<boolean> => {
    const run = saving.then(async () => {
      const keys = { ...get().aiApiKeys };
      try {
        await saveAiKeyFile(toFile(keys));
        set({ savedAiApiKeys: keys, aiKeyError: null });
        return true;
      } catch (e) {
        // The keys stay in memory; the page shows the failure, never "configured".
        set({ aiKeyError: `The API keys could not be saved: ${errorText(e)}` });
        return false;
      }
    });
    saving = run;
    return run;
  };
  return {
    aiApiKeys: {},
    savedAiApiKeys: {},
    aiKeyError: null,
    systemConfig: storedSystemConfig(),
    setAiApiKey: (name, key) => {
      const trimmed = key.trim();
      if (!trimmed) return get().deleteAiApiKey(name);
      set({ aiApiKeys: { ...get().aiApiKeys, [name]: trimmed } });
      return save();
    },
    deleteAiApiKey: (name) => {
      const next = { ...get().aiApiKeys };
      delete next[name];
      set({ aiApiKeys: next });
      return save();
    },
    getAiApiKey: (name) => get().aiApiKeys[name],
    updateSystemConfig: (partial) => {
      const systemConfig = { ...get().systemConfig, ...partial };
      set({ systemConfig });
      writeConfigRecord(systemConfig);
    },
    loadAiKeys: async () => {
      let fromFile: KeyMap = {};
      try {
        const f = await loadAiKeyFile();
        for (const name of AI_PROVIDER_NAMES) if (f[name]) fromFile[name] = f[name]!;
      } catch {
        // Unreadable: the AI analysis stays off. The error names no key.
        fromFile = {};
      }
      const legacy = legacyKeys();
      const moved = AI_PROVIDER_NAMES.filter((n) => legacy[n] && !fromFile[n]);
      const hadLegacy = Object.keys(legacy).length > 0;
      // Keys typed since start win over what was read.
      set({
        aiApiKeys: { ...fromFile, ...Object.fromEntries(moved.map((n) => [n, legacy[n]])), ...get().aiApiKeys },
        savedAiApiKeys: fromFile,
      });
      if (!hadLegacy) return;
      legacyPending = true;
      const ok = moved.length === 0 || (await save());
      if (ok) {
        legacyPending = false;
        writeConfigRecord(get().systemConfig);
      }
    },
  };
});

// Tests start from a fresh page.
export function resetConfigStore(): void {
  legacyPending = false;
  saving = Promise.resolve();
  useConfigStore.setState({ aiApiKeys: {}, savedAiApiKeys: {}, aiKeyError: null, systemConfig: storedSystemConfig() });
}
