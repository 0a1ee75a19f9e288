import { afterEach, describe, expect, it, vi } from 'vitest';
import { readLocal, writeLocal } from './localStore';
import { DEFAULT_THEME, storedTheme } from './theme';
import { readRecord, writeRecord } from '../stores/persist';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('browser storage that refuses', () => {
  it('reads as nothing stored and drops writes, for every caller', () => {
    localStorage.setItem('theme', 'korvel-dark');
    localStorage.setItem('rec', JSON.stringify({ state: { a: 1 }, version: 0 }));
    const denied = () => {
      throw new DOMException('storage denied', 'SecurityError');
    };
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(denied);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(denied);

    expect(readLocal('theme')).toBeNull();
    expect(storedTheme()).toBe(DEFAULT_THEME);
    expect(readRecord('rec')).toBeNull();
    expect(() => writeLocal('theme', 'x')).not.toThrow();
    expect(() => writeRecord('rec', { a: 2 })).not.toThrow();
  });

  it('round-trips when storage works', () => {
    writeLocal('k', 'v');
    expect(readLocal('k')).toBe('v');
    expect(readLocal('missing')).toBeNull();
  });
});
