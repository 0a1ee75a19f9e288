// Type-level checks of the provider order: tsc (part of the interface's
// build) fails when one of the marked calls stops being an error.
import { expectTypeOf, test } from 'vitest';
import { everyProviderOnce, PROVIDER_ORDER, type ProviderId } from './providers';

test('the page order names every provider once', () => {
  expectTypeOf(PROVIDER_ORDER).toEqualTypeOf<readonly ProviderId[]>();
  everyProviderOnce(['codex', 'opencode', 'gemini-code', 'github-copilot', 'claude-code']);
  // @ts-expect-error a provider left out
  everyProviderOnce(['claude-code', 'github-copilot', 'opencode', 'codex']);
  // @ts-expect-error a provider named twice
  everyProviderOnce(['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'codex']);
  // @ts-expect-error not a provider
  everyProviderOnce(['claude-code', 'github-copilot', 'opencode', 'codex', 'gemini-code', 'cursor']);
});
