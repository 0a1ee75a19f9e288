import { describe, expect, it } from 'vitest';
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

  it('the field texts say what to do; empty fields mean the defaults', () => {
    expect(addressFieldError('')).toBeNull();
    expect(addressFieldError('  https://x.example/v1 ')).toBeNull();
    expect(addressFieldError('http://x.example/v1')).toMatch(/^Use https: plain http is allowed only to this computer/);
    expect(addressFieldError('x.example')).toMatch(/^Enter a full address starting with https:\/\//);
    expect(modelFieldError('')).toBeNull();
    expect(modelFieldError('gemini-2.5-flash')).toBeNull();
    expect(modelFieldError('claude sonnet')).toMatch(/no spaces/);
    expect(modelFieldError('m'.repeat(201))).toMatch(/at most 200/);
  });

  it('an address the window will not connect to is refused in the field; a key never goes to the other service', () => {
    const shipped = ['https://api.anthropic.com', 'https://generativelanguage.googleapis.com'];
    const tested = [...shipped, 'http://127.0.0.1:37210'];
    const cases: Array<[string, 'claude' | 'gemini', readonly string[], boolean]> = [
      ['https://api.anthropic.com/v1', 'claude', shipped, true],
      ['http://127.0.0.1:37210/v1', 'claude', shipped, false],
      ['https://proxy.internal:8443/v1', 'claude', shipped, false],
      ['https://generativelanguage.googleapis.com/v1beta', 'claude', shipped, false],
      ['https://api.anthropic.com/v1', 'gemini', shipped, false],
      ['https://generativelanguage.googleapis.com/v1beta', 'gemini', shipped, true],
      ['http://127.0.0.1:37210/v1', 'claude', tested, true],
      ['http://127.0.0.1:37211/v1', 'claude', tested, false],
    ];
    for (const [url, service, origins, fine] of cases) {
      const error = addressFieldError(url, service, origins);
      expect(error === null, `${service} ${url}: ${error}`).toBe(fine);
    }
    expect(addressFieldError('http://127.0.0.1:37210/v1', 'claude', shipped)).toBe(
      'Korvel connects only to https://api.anthropic.com for this service: enter an address there, such as https://api.anthropic.com/v1.',
    );
    expect(reachableOrigins('gemini', tested)).toEqual(['https://generativelanguage.googleapis.com', 'http://127.0.0.1:37210']);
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
