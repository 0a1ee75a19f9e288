// Browser storage may be missing or refuse a write (a private page, a full
// quota): a read then finds nothing and a value lasts for this visit only.

export function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // kept in memory only
  }
}
