import { describe, expect, it } from 'vitest';
import { checkServiceUrl } from '../api/http';
import { addressFieldError, modelFieldError, reachableOrigins, serviceAddressProblem, unreachableReason } from './serviceAddress';

describe('AI service address and model fields', () => {
  it.each([
    ['https://api.anthropic.com/v1', null],
    ['https://proxy.internal:8443/v1', null],
    ['http://127.0.0.1:8080/v1', null],
    ['http://localhost/v1', null],
    ['http://[::1]:9000/v1beta', null],
    ['http://api.example.com/v1', 'insecure'],
    ['http://127.0.0.2/v1', 'insecure'],
    ['http://localhost.example.com/v1', 'insecure'],
    ['ftp://example.com/', 'insecure'],
    ['api.example.com/v1', 'invalid'],
    ['https://', 'invalid'],
  ])('%s: %s', (url, problem) => {
    expect(serviceAddressProblem(url)).toBe(problem);
  });

  it('model names: empty means the default; no spaces, at most 200 characters', () => {
    expect(modelFieldError('')).toBeNull();
    expect(modelFieldError('gemini-2.5-flash')).toBeNull();
    expect(modelFieldError('claude sonnet')).toMatch(/no spaces/);
    expect(modelFieldError('m'.repeat(201))).toMatch(/at most 200/);
  });

  // One rule for the field, one sentence: whatever the field refuses, the
  // sentence names only addresses the field then accepts.
  it('the address field takes exactly the origins the window reaches for the service, without a user name', () => {
    const shipped = ['https://api.anthropic.com', 'https://generativelanguage.googleapis.com'];
    const tested = [...shipped, 'http://127.0.0.1:37210'];
    const cases: Array<[string, 'claude' | 'gemini', readonly string[], boolean]> = [
      ['', 'claude', shipped, true],
      ['  https://api.anthropic.com/v1 ', 'claude', shipped, true],
      ['https://api.anthropic.com', 'claude', shipped, true],
      ['https://API.anthropic.com/v1', 'claude', shipped, true],
      ['https://api.anthropic.com:443/v1', 'claude', shipped, true],
      ['http://api.anthropic.com/v1', 'claude', shipped, false],
      ['http://localhost:11434/v1', 'claude', shipped, false],
      ['http://127.0.0.1:37210/v1', 'claude', shipped, false],
      ['https://proxy.internal:8443/v1', 'claude', shipped, false],
      ['https://api.anthropic.com:8443/v1', 'claude', shipped, false],
      ['https://api.anthropic.com.example.com/v1', 'claude', shipped, false],
      ['https://user@api.anthropic.com/v1', 'claude', shipped, false],
      ['https://user:pw@api.anthropic.com/v1', 'claude', shipped, false],
      ['https://:pw@api.anthropic.com/v1', 'claude', shipped, false],
      ['api.anthropic.com/v1', 'claude', shipped, false],
      ['https://', 'claude', shipped, false],
      ['https://generativelanguage.googleapis.com/v1beta', 'claude', shipped, false],
      ['https://api.anthropic.com/v1', 'gemini', shipped, false],
      ['https://generativelanguage.googleapis.com/v1beta', 'gemini', shipped, true],
      ['http://127.0.0.1:37210/v1', 'claude', tested, true],
      ['http://127.0.0.1:37210/v1beta', 'gemini', tested, true],
      ['http://127.0.0.1:37211/v1', 'claude', tested, false],
      ['http://localhost:37210/v1', 'claude', tested, false],
    ];
    for (const [url, service, origins, fine] of cases) {
      const error = addressFieldError(url, service, origins);
      expect(error === null, `${service} ${url}: ${error}`).toBe(fine);
      if (error === null) continue;
      expect(error, url).toBe(
        `Korvel connects only to ${reachableOrigins(service, origins).join(' or ')} for this service, with no user name or password: enter an address there, such as ${service === 'claude' ? 'https://api.anthropic.com/v1' : 'https://generativelanguage.googleapis.com/v1beta'}.`,
      );
      // Every address the sentence offers is one the field then takes.
      for (const offered of (error.match(/https?:\/\/[^\s,]+/g) ?? []).map((a) => a.replace(/\.$/, ''))) {
        expect(addressFieldError(offered, service, origins), `${url} offers ${offered}`).toBeNull();
      }
    }
    expect(reachableOrigins('gemini', tested)).toEqual(['https://generativelanguage.googleapis.com', 'http://127.0.0.1:37210']);
  });

  it('a request never carries a user name to the service', () => {
    expect(serviceAddressProblem('https://user@api.anthropic.com/v1')).toBe('credentials');
    expect(() => checkServiceUrl('https://user:pw@api.anthropic.com/v1')).toThrow(/user name or password/);
  });

  it('a request the window would refuse says so before it is made', () => {
    expect(unreachableReason('http://127.0.0.1:37210/v1/messages', 'Claude')).toBeNull();
    window.__korvelConnectOrigins = ['https://api.anthropic.com'];
    try {
      expect(unreachableReason('https://api.anthropic.com/v1/messages', 'Claude')).toBeNull();
      expect(unreachableReason('http://127.0.0.1:37210/v1/messages', 'Claude')).toBe(
        'Korvel does not connect to http://127.0.0.1:37210: change the Claude address under Settings, AI Processing, to https://api.anthropic.com.',
      );
    } finally {
      delete window.__korvelConnectOrigins;
    }
  });
});
