import { afterEach, describe, expect, it, vi } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { scheduleLoadingScreenRemoval } from './loadingScreen';

const shell = fs.readFileSync(path.resolve(__dirname, '../../index.html'), 'utf8');
const startScript = shell.match(/<script>([\s\S]*?)<\/script>/)![1];

function runStartScript(stored: string | null) {
  document.documentElement.removeAttribute('style');
  if (stored === null) localStorage.removeItem('theme');
  else localStorage.setItem('theme', stored);
  new Function(startScript)();
  return document.documentElement.style.getPropertyValue('--loading-text');
}

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe('page shell start script', () => {
  it.each([
    ['korvel-dark', '#e2e8f0'],
    ['korvel-light', '#0f172a'],
    [null, ''],
    ['solarized', ''],
  ])('stored %s colours the loading screen %s', (stored, text) => {
    expect(runStartScript(stored)).toBe(text);
  });
});

describe('loading screen', () => {
  it('fades at 800 ms and is removed 300 ms later', () => {
    vi.useFakeTimers();
    document.body.innerHTML = '<div id="loading-screen"></div><div id="root"></div>';
    scheduleLoadingScreenRemoval();
    vi.advanceTimersByTime(799);
    expect(document.getElementById('loading-screen')!.classList.contains('hidden')).toBe(false);
    vi.advanceTimersByTime(1);
    expect(document.getElementById('loading-screen')!.classList.contains('hidden')).toBe(true);
    vi.advanceTimersByTime(300);
    expect(document.getElementById('loading-screen')).toBeNull();
  });
});
