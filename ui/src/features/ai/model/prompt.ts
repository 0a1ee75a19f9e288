import { AiApiError, cut } from './errors';
import type { PromptValues } from './types';

export const JSON_SYSTEM_PROMPT = 'Respond with valid JSON only. Do not include markdown code blocks or any other text.';

/**
 * Fills the placeholders key by key; text inserted for an earlier key is
 * searched for later keys too. split/join keeps "$" in values literal.
 */
export function formatPrompt(template: string, values: PromptValues): string {
  let text = template;
  for (const [key, value] of Object.entries(values)) {
    text = text.split(`{{${key}}}`).join(value === undefined ? '' : String(value));
  }
  return text;
}

/** Strips one surrounding code fence (with or without "json"). */
export function stripJsonFence(answer: string): string {
  const t = answer.trim();
  if (t.startsWith('```json')) return t.replace(/^```json\s*/, '').replace(/\s*```$/, '');
  if (t.startsWith('```')) return t.replace(/^```\s*/, '').replace(/\s*```$/, '');
  return t;
}

// The quoted answer in the error text is cut: it goes to the console.
const QUOTED_ANSWER_MAX = 500;

export function parseJsonAnswer(answer: string): unknown {
  const cleaned = stripJsonFence(answer);
  try {
    return JSON.parse(cleaned);
  } catch (e) {
    const cause = e instanceof Error ? e.message : String(e);
    throw new AiApiError(`Failed to parse JSON response: ${cause}\nResponse: ${cut(cleaned, QUOTED_ANSWER_MAX)}`, 'request');
  }
}

export interface Usage {
  input_tokens?: number;
  output_tokens?: number;
}

function obj(v: unknown): Record<string, unknown> | undefined {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : undefined;
}

function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}

/** The Messages API answer: every "text" item, one per line. */
export function claudeAnswer(answer: unknown): { text: string; usage: Usage } {
  const a = obj(answer);
  const content = Array.isArray(a?.content) ? a.content : [];
  const text = content
    .map(obj)
    .filter((c) => c?.type === 'text' && typeof c.text === 'string')
    .map((c) => c!.text as string)
    .join('\n');
  const u = obj(a?.usage);
  return { text, usage: { input_tokens: num(u?.input_tokens), output_tokens: num(u?.output_tokens) } };
}

/** The generateContent answer: the parts of the first candidate, one per line. */
export function geminiAnswer(answer: unknown): { text: string; usage: Usage } {
  const a = obj(answer);
  const first = Array.isArray(a?.candidates) ? obj(a.candidates[0]) : undefined;
  const parts = Array.isArray(obj(first?.content)?.parts) ? (obj(first?.content)!.parts as unknown[]) : [];
  const text = parts
    .map((p) => {
      const t = obj(p)?.text;
      return typeof t === 'string' ? t : '';
    })
    .join('\n');
  const u = obj(a?.usageMetadata);
  return { text, usage: { input_tokens: num(u?.promptTokenCount), output_tokens: num(u?.candidatesTokenCount) } };
}
