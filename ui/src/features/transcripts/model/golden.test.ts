// Golden files: the exact normalized session (and timeline) of each provider
// fixture. Regenerate with KORVEL_UPDATE_GOLDEN=1 and review the diff.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { parserRegistry } from '../../../lib/transcript/parserRegistry';
import { buildSessionContent } from './sessionContent';
import { PROVIDER_IDS } from '../../../lib/transcript/types';

declare const process: { env: Record<string, string | undefined> };

const DIR = path.join(__dirname, 'fixtures');

function expectGolden(file: string, value: unknown): void {
  const p = path.join(DIR, file);
  const text = JSON.stringify(value, null, 2) + '\n';
  if (process.env.KORVEL_UPDATE_GOLDEN === '1') fs.writeFileSync(p, text);
  expect(JSON.parse(text)).toEqual(JSON.parse(fs.readFileSync(p, 'utf8')));
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-04-01T12:00:00.000Z'));
});
afterEach(() => vi.useRealTimers());

describe.each(PROVIDER_IDS)('%s fixture', (provider) => {
  const text = fs.readFileSync(path.join(DIR, `${provider}.jsonl`), 'utf8');

  it('parses to its golden session', () => {
    expectGolden(`${provider}.session.json`, parserRegistry.getParser(provider)!.parseSession(text));
  });

  it('builds its golden timeline', () => {
    expectGolden(`${provider}.timeline.json`, buildSessionContent(provider, text).timeline);
  });
});
