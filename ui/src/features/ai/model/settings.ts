// Settings of the AI analysis. The lead connects these to the ConfigStore;
// tests point the base addresses at a local fake service.

export interface ClaudeSettings {
  /** Address up to and including "/v1"; requests go to `${baseUrl}/messages`. */
  baseUrl: string;
  model: string;
  maxTokens: number;
  temperature: number;
  /** Milliseconds for one request, answer body included. */
  timeout: number;
}

export interface GeminiSettings {
  /** Address up to and including "/v1beta". */
  baseUrl: string;
  model: string;
  maxOutputTokens: number;
  temperature: number;
  timeout: number;
}

export interface AiSettings {
  claude: ClaudeSettings;
  gemini: GeminiSettings;
  /** Wait after a session's end before the delayed pass takes it. */
  aiProcessingDelayMinutes: number;
}

export interface AiSettingsInput {
  claude?: Partial<ClaudeSettings>;
  gemini?: Partial<GeminiSettings>;
  aiProcessingDelayMinutes?: number | null;
}

export const DEFAULT_AI_SETTINGS: AiSettings = {
  claude: {
    baseUrl: 'https://api.anthropic.com/v1',
    model: 'claude-sonnet-4-5-20250929',
    maxTokens: 4096,
    temperature: 1,
    timeout: 60_000,
  },
  gemini: {
    baseUrl: 'https://generativelanguage.googleapis.com/v1beta',
    model: 'gemini-2.5-flash',
    maxOutputTokens: 8192,
    temperature: 1,
    timeout: 60_000,
  },
  aiProcessingDelayMinutes: 10,
};

// Absent, empty or zero takes the default; a temperature only when absent
// (0 is a real temperature).
function orDefault<T extends string | number>(v: T | null | undefined, d: T): T {
  return v === undefined || v === null || v === '' || v === 0 || (typeof v === 'number' && !Number.isFinite(v)) ? d : v;
}

function temperatureOr(v: number | null | undefined, d: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : d;
}

function positive(v: number | null | undefined, d: number): number {
  const n = orDefault(v, d);
  return n > 0 ? n : d;
}

/** The delay in minutes the pass uses: 10 when absent or zero, else 1 to 60. */
export function delayMinutes(v: number | null | undefined): number {
  const n = orDefault(v ?? undefined, DEFAULT_AI_SETTINGS.aiProcessingDelayMinutes);
  return Math.min(60, Math.max(1, Math.round(n)));
}

export function resolveAiSettings(input: AiSettingsInput = {}): AiSettings {
  const c = input.claude ?? {};
  const g = input.gemini ?? {};
  const dc = DEFAULT_AI_SETTINGS.claude;
  const dg = DEFAULT_AI_SETTINGS.gemini;
  return {
    claude: {
      baseUrl: orDefault(c.baseUrl, dc.baseUrl),
      model: orDefault(c.model, dc.model),
      maxTokens: positive(c.maxTokens, dc.maxTokens),
      temperature: temperatureOr(c.temperature, dc.temperature),
      timeout: positive(c.timeout, dc.timeout),
    },
    gemini: {
      baseUrl: orDefault(g.baseUrl, dg.baseUrl),
      model: orDefault(g.model, dg.model),
      maxOutputTokens: positive(g.maxOutputTokens, dg.maxOutputTokens),
      temperature: temperatureOr(g.temperature, dg.temperature),
      timeout: positive(g.timeout, dg.timeout),
    },
    aiProcessingDelayMinutes: delayMinutes(input.aiProcessingDelayMinutes),
  };
}
