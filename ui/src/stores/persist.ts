// Browser-local records of the form {"state": {...}, "version": 0}. Storage
// that cannot be used, text that is not JSON or another version all read as
// nothing stored: the stores then keep their initial values.

export function readRecord(key: string): Record<string, unknown> | null {
  let text: string | null;
  try {
    text = localStorage.getItem(key);
  } catch {
    return null;
  }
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
  try {
    localStorage.setItem(key, JSON.stringify({ state, version: 0 }));
  } catch {
    // In memory only.
  }
}
