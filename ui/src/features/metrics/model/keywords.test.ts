import { describe, expect, it } from 'vitest';
import { KeywordSet } from './keywords';
import { CORRECTION_PHRASES } from './quality';
import { countWords, TECHNICAL_TERMS } from './usage';

// What a set must agree with: a search in the lower-cased text.
const slowTest = (keywords: readonly string[], text: string) => {
  const lower = text.toLowerCase();
  return keywords.some((k) => lower.includes(k));
};
const slowFirst = (keywords: readonly string[], text: string) => {
  const lower = text.toLowerCase();
  return keywords.find((k) => lower.includes(k));
};

const ERRORS = ['fatal error', 'error:', 'not found', 'permission denied', 'invalid', 'kill', 'cannot', 'warning:'];

describe('KeywordSet', () => {
  it.each([
    ['plain hit', 'the file was Not Found here', true],
    ['upper case', 'PERMISSION DENIED', true],
    ['across a line break', 'not\nfound', false],
    ['the Kelvin sign lowers to k', '\u212aill the process', true],
    ['a dotted capital I lowers to i and a dot', '\u0130nvalid', false],
    ['long s is no s', 'ſyntax', false],
    ['sharp s does not split', 'STRAßE cannot', true],
    ['special characters are literal', 'error; warning', false],
    ['colon kept', 'Error: bad', true],
    ['nothing', '', false],
  ])('%s', (_name, text, hit) => {
    const set = new KeywordSet(ERRORS);
    expect(set.test(text)).toBe(hit);
    expect(set.test(text)).toBe(slowTest(ERRORS, text));
  });

  it('gives the first keyword in list order, not in text order', () => {
    const set = new KeywordSet(ERRORS);
    const lower = () => 'cannot: error: x'.toLowerCase();
    expect(set.first('CANNOT: Error: x', lower)).toBe('error:');
    expect(set.first('all well', () => 'all well')).toBeUndefined();
  });

  it('refuses keywords a case-blind pass cannot stand for', () => {
    for (const k of ['', 'Error', 'straße', 'İ']) expect(() => new KeywordSet([k])).toThrow();
    expect(new KeywordSet([]).test('anything')).toBe(false);
  });

  // Random texts made of keyword pieces in mixed case, the characters whose
  // case mapping is unusual, and the characters a pattern would read as syntax.
  it('agrees with a search of the lower-cased text on random texts', () => {
    let seed = 1234567;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const lists = [ERRORS, CORRECTION_PHRASES, ['a', 'i', 'k', 's', '.', '$', '(x)'], ['syntax error', 'error', 'error:', 'error', 'found', 'not found']];
    const atoms = [
      ...ERRORS, ...CORRECTION_PHRASES, 'nfound', 'erro', 'r:', ' ', '\n', '\u0130', '\u212a', 'ſ', 'ß', 'Σ', 'ς', 'ﬁ',
      'İnvalid', '😀', '\ud800', '.', '*', '?', '(', ')', '[', ']', '\\', '^', '$', '|', 'x', 'K', 'I',
    ];
    const mixCase = (s: string) => [...s].map((c) => (rnd(2) ? c.toUpperCase() : c)).join('');
    for (let i = 0; i < 4000; i++) {
      let text = '';
      const n = rnd(12);
      for (let j = 0; j < n; j++) {
        const a = atoms[rnd(atoms.length)];
        text += rnd(3) === 0 ? a.slice(0, rnd(a.length + 1)) : mixCase(a);
      }
      for (const list of lists) {
        const set = new KeywordSet(list);
        const lower = text.toLowerCase();
        expect(set.test(text), JSON.stringify(text)).toBe(slowTest(list, text));
        expect(set.first(text, () => lower), JSON.stringify(text)).toBe(slowFirst(list, text));
        expect(set.countIn(lower), JSON.stringify(text)).toBe(list.filter((k) => lower.includes(k)).length);
      }
    }
  });
});

describe('text scans', () => {
  it('counts overlapping and repeated terms as the one-by-one search does', () => {
    const set = new KeywordSet(TECHNICAL_TERMS);
    const count = (lower: string) => TECHNICAL_TERMS.filter((t) => lower.includes(t)).length;
    for (const lower of ['typescript types', 'pnpm only', 'nothing here', '', 'nodenode', 'interface/index.ts test test'])
      expect(set.countIn(lower), lower).toBe(count(lower));
  });

  it('counts the words that a split at white space gives', () => {
    let seed = 99;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return Math.floor((seed / 2147483648) * n);
    };
    const atoms = ['a', 'word', ' ', '  ', '\t', '\n', '\u00a0', '\u2003', '\u3000', '\ufeff', '\u200b', '\u180e', '😀', '\ud83d', '-'];
    const split = (t: string) => t.split(/\s+/).filter((w) => w !== '').length;
    for (let i = 0; i < 3000; i++) {
      let text = '';
      for (let j = rnd(10); j > 0; j--) text += atoms[rnd(atoms.length)];
      expect(countWords(text), JSON.stringify(text)).toBe(split(text));
    }
  });
});
