import type { AiErrorKind } from './types';

/** A failure of one AI request, classified by what the caller should do about it. */
export class AiApiError extends Error {
  readonly kind: AiErrorKind;
  readonly status?: number;
  readonly retryAfterMs?: number;

  constructor(message: string, kind: AiErrorKind, options: { status?: number; retryAfterMs?: number } = {}) {
    super(message);
    this.name = 'AiApiError';
    this.kind = kind;
    this.status = options.status;
    this.retryAfterMs = options.retryAfterMs;
  }
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message || 'Unknown error';
  if (typeof e === 'string' && e !== '') return e;
  return 'Unknown error';
}

export function errorKind(e: unknown): AiErrorKind {
  return e instanceof AiApiError ? e.kind : 'request';
}

/** Google answers a wrong key with 400 and the reason "API_KEY_INVALID". */
function namesInvalidKey(body: unknown): boolean {
  if (typeof body !== 'object' || body === null) return false;
  const details = (body as { error?: { details?: unknown } }).error?.details;
  return (
    Array.isArray(details) &&
    details.some((d) => typeof d === 'object' && d !== null && (d as { reason?: unknown }).reason === 'API_KEY_INVALID')
  );
}

/** By status: the key was refused, the service is busy or down, or this request was wrong. */
export function classifyStatus(status: number, parsedBody?: unknown): AiErrorKind {
  if (status === 401 || status === 403) return 'auth';
  if (status === 400 && namesInvalidKey(parsedBody)) return 'auth';
  if (status === 429 || (status >= 500 && status <= 599)) return 'transient';
  return 'request';
}

const MAX_RETRY_AFTER_MS = 30 * 60_000;

/** Retry-After in seconds (dates are not worth parsing here); capped. */
export function parseRetryAfter(value: string | null): number | undefined {
  if (!value || !/^\s*\d{1,6}\s*$/.test(value)) return undefined;
  return Math.min(Number(value) * 1000, MAX_RETRY_AFTER_MS);
}

/** The key must never reach an error text, even when a service echoes it. */
export function redact(text: string, secrets: readonly string[]): string {
  let out = text;
  for (const s of secrets) if (s.length >= 4) out = out.split(s).join('[redacted]');
  return out;
}

export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}...` : text;
}
