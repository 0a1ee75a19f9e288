// The keywords searched for in tool results. Most results hold none of them:
// one pass over a result for all of them at once, kept with the result's
// text, tells those apart before any list is searched on its own.
import { KeywordSet } from './keywords';

export const ERROR_INDICATORS = [
  'error',
  'failed',
  'exception',
  'cannot',
  'unable',
  'not found',
  'permission denied',
  'syntax error',
  'type error',
];
export const FATAL_KEYWORDS = ['fatal error', 'critical error', 'cannot continue', 'system failure', 'unrecoverable'];
export const ERROR_KEYWORDS = [
  'error:', 'exception', 'failed', 'failure', 'permission denied', 'access denied', 'not found', 'does not exist',
  'invalid', 'cannot', 'unable to', 'could not',
];
export const WARNING_KEYWORDS = ['warning:', 'deprecated', 'caution', 'notice'];
export const OPENCODE_FAILURE_WORDS = ['error', 'failed', 'exception', 'not found', 'permission denied', 'invalid', 'cannot', 'unable'];

export const ANY_RESULT_KEYWORD = new KeywordSet([
  ...new Set([...ERROR_INDICATORS, ...FATAL_KEYWORDS, ...ERROR_KEYWORDS, ...WARNING_KEYWORDS, ...OPENCODE_FAILURE_WORDS]),
]);

/** A set searched for in results; only keywords of the combined pass may be in it. */
export function resultKeywordSet(keywords: readonly string[]): KeywordSet {
  for (const k of keywords) if (!ANY_RESULT_KEYWORD.keywords.includes(k)) throw new Error(`Not a result keyword: ${k}`);
  return new KeywordSet(keywords);
}
