import { invoke } from '../../../lib/bridge';
import type { AiKeys } from '../model/types';

function keyOrNull(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v.trim() : null;
}

/**
 * Reads the AI keys from the native key file, at the start of every run, so
 * a changed or removed key takes effect at once. The keys are held only for
 * the run: never logged, stored in the page, or put into an error text.
 */
export async function loadAiKeys(): Promise<AiKeys> {
  const v = await invoke<unknown>('load_ai_keys_command');
  const o = typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  return { claude: keyOrNull(o.claude), gemini: keyOrNull(o.gemini) };
}
