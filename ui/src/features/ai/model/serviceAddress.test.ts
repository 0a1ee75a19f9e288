import { describe, expect, it } from 'vitest';
import { addressFieldError, modelFieldError, serviceAddressProblem } from './serviceAddress';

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
});
