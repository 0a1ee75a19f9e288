// Browser-local records of the form {"state": {...}, "version": 0}. Storage
// that cannot be used, text that is not JSON or another version all read as
// nothing stored: the stores then keep their initial values.
import { readLocal, writeLocal } from '../lib/localStore';

export function readRecord(key: string): Record<string, unknown> | null {
  const text = readLocal(key);
  if (text === null) return null;
  try {
    const rec = JSON.parse(text) as { state?: unknown; version?: unknown } | null;
    if (!rec || typeof rec !== 'object' || rec.version !== 0) return null;
    if (!rec.state || typeof rec.state !== 'object' || Array.isArray(rec.state)) return null;
    return rec.state as Record<string, unknown>;
  } catch {
    return null;
  }
}

export function writeRecord(key: string, state: Record<string, unknown>): void {
  writeLocal(key, JSON.stringify({ state, version: 0 }));
}
