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

function httpError(service: string, answer: HttpAnswer, detail: string, parsed: unknown, key: string): AiApiError {
  return new AiApiError(`${service} API error (${answer.status}): ${redact(detail, [key])}`, classifyStatus(answer.status, parsed), {
    status: answer.status,
    retryAfterMs: parseRetryAfter(answer.headers.get('retry-after')),
  });
}

export class ClaudeApiClient {
  readonly defaultModel: string;
  readonly defaultMaxTokens: number;
  readonly defaultTemperature: number;
  readonly timeout: number;
  readonly #apiKey: string;
  readonly #baseUrl: string;

  constructor(apiKey: string, settings: ClaudeSettings) {
    this.#apiKey = apiKey;
    this.#baseUrl = settings.baseUrl.replace(/\/+$/, '');
    this.defaultModel = settings.model;
    this.defaultMaxTokens = settings.maxTokens;
    this.defaultTemperature = settings.temperature;
    this.timeout = settings.timeout;
  }

  async sendMessage(messages: { role: string; content: string }[], options: CallOptions = {}): Promise<unknown> {
    const body: Record<string, unknown> = {
      model: options.model || this.defaultModel,
      max_tokens: options.maxTokens || this.defaultMaxTokens,
      messages,
      temperature: options.temperature ?? this.defaultTemperature,
    };
    if (options.system) body.system = options.system;
    const answer = await postJson(
      `${this.#baseUrl}/messages`,
      {
        'Content-Type': 'application/json',
        'x-api-key': this.#apiKey,
        'anthropic-version': '2023-06-01',
        // The call comes from a page; the service wants this said outright.
        'anthropic-dangerous-direct-browser-access': 'true',
      },
      body,
      this.timeout,
      [this.#apiKey],
    );
    if (!answer.ok) throw httpError('Claude', answer, cut(answer.text, ERROR_BODY_MAX), tryParse(answer.text), this.#apiKey);
    return parseSuccess(answer);
  }

  async prompt(text: string, options: CallOptions = {}): Promise<{ text: string; usage: Usage }> {
    return claudeAnswer(await this.sendMessage([{ role: 'user', content: text }], options));
  }

  async promptJSON(text: string, options: CallOptions = {}): Promise<{ data: unknown; usage: Usage }> {
    const r = await this.prompt(text, { ...options, system: JSON_SYSTEM_PROMPT });
    return { data: parseJsonAnswer(r.text), usage: r.usage };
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

export class GeminiApiClient {
  readonly defaultModel: string;
  readonly defaultMaxOutputTokens: number;
  readonly defaultTemperature: number;
  readonly timeout: number;
  readonly #apiKey: string;
  readonly #baseUrl: string;

  constructor(apiKey: string, settings: GeminiSettings) {
    this.#apiKey = apiKey;
    this.#baseUrl = settings.baseUrl.replace(/\/+$/, '');
    this.defaultModel = settings.model;
    this.defaultMaxOutputTokens = settings.maxOutputTokens;
    this.defaultTemperature = settings.temperature;
    this.timeout = settings.timeout;
  }

  async generateContent(contents: unknown[], options: CallOptions & { systemInstruction?: string } = {}): Promise<unknown> {
    const model = options.model || this.defaultModel;
    const body: Record<string, unknown> = {
      contents,
      generationConfig: {
        temperature: options.temperature ?? this.defaultTemperature,
        maxOutputTokens: options.maxTokens || this.defaultMaxOutputTokens,
      },
    };
    if (options.systemInstruction) body.systemInstruction = { parts: [{ text: options.systemInstruction }] };
    // The key goes in a header: a query string ends up in logs and histories.
    const answer = await postJson(
      `${this.#baseUrl}/models/${encodeURIComponent(model)}:generateContent`,
      { 'Content-Type': 'application/json', 'x-goog-api-key': this.#apiKey },
      body,
      this.timeout,
      [this.#apiKey],
    );
    if (!answer.ok) {
      const { detail, parsed } = geminiErrorDetail(answer.text);
      throw httpError('Gemini', answer, detail, parsed, this.#apiKey);
    }
    return parseSuccess(answer);
  }

  async prompt(text: string, options: CallOptions & { systemInstruction?: string } = {}): Promise<{ text: string; usage: Usage }> {
    return geminiAnswer(await this.generateContent([{ role: 'user', parts: [{ text }] }], options));
  }

  async promptJSON(text: string, options: CallOptions = {}): Promise<{ data: unknown; usage: Usage }> {
    const r = await this.prompt(text, { ...options, systemInstruction: JSON_SYSTEM_PROMPT });
    return { data: parseJsonAnswer(r.text), usage: r.usage };
  }
}
