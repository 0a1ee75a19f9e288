import { AiApiError, classifyStatus, cut, parseRetryAfter, redact } from '../model/errors';
import { claudeAnswer, geminiAnswer, JSON_SYSTEM_PROMPT, parseJsonAnswer, type Usage } from '../model/prompt';
import type { ClaudeSettings, GeminiSettings } from '../model/settings';
import { postJson, type HttpAnswer } from './http';

// Error bodies reach the console; a hostile service could send megabytes.
const ERROR_BODY_MAX = 2000;

export interface CallOptions {
  model?: string;
  maxTokens?: number;
  temperature?: number;
  system?: string;
}

function tryParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function parseSuccess(answer: HttpAnswer): unknown {
  try {
    return JSON.parse(answer.text);
  } catch (e) {
    throw new AiApiError(`Invalid JSON from the AI service: ${e instanceof Error ? e.message : String(e)}`, 'request');
  }
}

interface ClientSettings {
  baseUrl: string;
  model: string;
  temperature: number;
  timeout: number;
}

/** What both services share: the key (held here only), the address, and the JSON mode. */
abstract class ApiClient {
  readonly defaultModel: string;
  readonly defaultTemperature: number;
  readonly timeout: number;
  readonly #apiKey: string;
  readonly #baseUrl: string;

  constructor(apiKey: string, settings: ClientSettings) {
    this.#apiKey = apiKey;
    this.#baseUrl = settings.baseUrl.replace(/\/+$/, '');
    this.defaultModel = settings.model;
    this.defaultTemperature = settings.temperature;
    this.timeout = settings.timeout;
  }

  /** POSTs to the base address plus `path`; a failure status becomes `{service} API error ({status}): {detail}`. */
  protected async post(
    path: string,
    headers: (key: string) => Record<string, string>,
    body: unknown,
    service: string,
    detailOf: (text: string) => { detail: string; parsed: unknown },
  ): Promise<unknown> {
    const key = this.#apiKey;
    const answer = await postJson(`${this.#baseUrl}${path}`, headers(key), body, this.timeout, [key], { name: service, address: this.#baseUrl });
    if (answer.ok) return parseSuccess(answer);
    const { detail, parsed } = detailOf(answer.text);
    throw new AiApiError(`${service} API error (${answer.status}): ${redact(detail, [key])}`, classifyStatus(answer.status, parsed), {
      status: answer.status,
      retryAfterMs: parseRetryAfter(answer.headers.get('retry-after')),
    });
  }

  abstract prompt(text: string, options?: CallOptions): Promise<{ text: string; usage: Usage }>;

  async promptJSON(text: string, options: CallOptions = {}): Promise<{ data: unknown; usage: Usage }> {
    const r = await this.prompt(text, { ...options, system: JSON_SYSTEM_PROMPT });
    return { data: parseJsonAnswer(r.text), usage: r.usage };
  }
}

export class ClaudeApiClient extends ApiClient {
  readonly defaultMaxTokens: number;

  constructor(apiKey: string, settings: ClaudeSettings) {
    super(apiKey, settings);
    this.defaultMaxTokens = settings.maxTokens;
  }

  sendMessage(messages: { role: string; content: string }[], options: CallOptions = {}): Promise<unknown> {
    const body: Record<string, unknown> = {
      model: options.model || this.defaultModel,
      max_tokens: options.maxTokens || this.defaultMaxTokens,
      messages,
      temperature: options.temperature ?? this.defaultTemperature,
    };
    if (options.system) body.system = options.system;
    return this.post(
      '/messages',
      (key) => ({
        'Content-Type': 'application/json',
        'x-api-key': key,
        'anthropic-version': '2023-06-01',
        // The call comes from a page; the service wants this said outright.
        'anthropic-dangerous-direct-browser-access': 'true',
      }),
      body,
      'Claude',
      (text) => ({ detail: cut(text, ERROR_BODY_MAX), parsed: tryParse(text) }),
    );
  }

  async prompt(text: string, options: CallOptions = {}): Promise<{ text: string; usage: Usage }> {
    return claudeAnswer(await this.sendMessage([{ role: 'user', content: text }], options));
  }
}

/** Google's error detail: its message, else its status, else the body (cut when it is not JSON). */
export function geminiErrorDetail(body: string): { detail: string; parsed: unknown } {
  const parsed = tryParse(body);
  if (parsed === undefined) return { detail: body.length > 200 ? `${body.slice(0, 200)}...` : body, parsed };
  const error = typeof parsed === 'object' && parsed !== null ? (parsed as { error?: unknown }).error : undefined;
  const e = typeof error === 'object' && error !== null ? (error as { message?: unknown; status?: unknown }) : {};
  if (typeof e.message === 'string' && e.message) return { detail: cut(e.message, ERROR_BODY_MAX), parsed };
  if (typeof e.status === 'string' && e.status) return { detail: cut(e.status, ERROR_BODY_MAX), parsed };
  return { detail: cut(body, ERROR_BODY_MAX), parsed };
}

export class GeminiApiClient extends ApiClient {
  readonly defaultMaxOutputTokens: number;

  constructor(apiKey: string, settings: GeminiSettings) {
    super(apiKey, settings);
    this.defaultMaxOutputTokens = settings.maxOutputTokens;
  }

  /** `system` is sent as the systemInstruction. */
  generateContent(contents: unknown[], options: CallOptions = {}): Promise<unknown> {
    const model = options.model || this.defaultModel;
    const body: Record<string, unknown> = {
      contents,
      generationConfig: {
        temperature: options.temperature ?? this.defaultTemperature,
        maxOutputTokens: options.maxTokens || this.defaultMaxOutputTokens,
      },
    };
    if (options.system) body.systemInstruction = { parts: [{ text: options.system }] };
    // The key goes in a header: a query string ends up in logs and histories.
    return this.post(
      `/models/${encodeURIComponent(model)}:generateContent`,
      (key) => ({ 'Content-Type': 'application/json', 'x-goog-api-key': key }),
      body,
      'Gemini',
      geminiErrorDetail,
    );
  }

  async prompt(text: string, options: CallOptions = {}): Promise<{ text: string; usage: Usage }> {
    return geminiAnswer(await this.generateContent([{ role: 'user', parts: [{ text }] }], options));
  }
}
