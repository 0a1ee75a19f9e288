// Keyword tests of the metric processors: does the lower-cased text contain
// one of these lower-case keywords? Tool results run to many kilobytes, so a
// set makes one case-blind pass over the text as written instead of a
// lower-cased copy and one search per keyword.

const SPECIAL = /[.*+?^${}()|[\]\\]/g;
const NON_ASCII = /[^\x00-\x7f]/;

// The only characters outside ASCII whose lower case holds an ASCII letter:
// "İ" lowers to "i" and a combining dot, the Kelvin sign to "k". A case-blind
// pattern (without the u flag) never matches a character outside ASCII
// against an ASCII one, so a text holding either is searched the long way.
// Two indexOf calls, not a character class: some engines step a class
// through the text a character at a time, and every result is checked.
const lowersToAscii = (text: string) => text.indexOf('\u0130') !== -1 || text.indexOf('\u212a') !== -1;

export class KeywordSet {
  readonly keywords: readonly string[];
  private readonly pattern: RegExp;
  private readonly starts: RegExp;

  constructor(keywords: readonly string[]) {
    for (const k of keywords)
      if (k === '' || k !== k.toLowerCase() || NON_ASCII.test(k)) throw new Error(`Keyword must be lower-case ASCII: ${JSON.stringify(k)}`);
    this.keywords = [...keywords];
    // A keyword that holds another one adds nothing to "any of them".
    const needed = keywords.filter((k, i) => !keywords.some((o, j) => j !== i && k.includes(o) && (o !== k || j < i)));
    this.pattern = needed.length === 0 ? /(?!)/ : new RegExp(needed.map((k) => k.replace(SPECIAL, '\\$&')).join('|'), 'i');
    this.starts = keywords.length === 0 ? /(?!)/g : new RegExp(keywords.map((k) => k.replace(SPECIAL, '\\$&')).join('|'), 'g');
  }

  /**
   * How many of the keywords `lower`, a lower-cased text, contains. The
   * pattern finds each place where some keyword starts; every keyword is
   * then tried there, so one that overlaps another is not missed.
   */
  countIn(lower: string): number {
    const ks = this.keywords;
    const found = new Uint8Array(ks.length);
    let n = 0;
    const re = this.starts;
    re.lastIndex = 0;
    for (let m = re.exec(lower); m !== null && n < ks.length; m = re.exec(lower)) {
      const at = m.index;
      for (let i = 0; i < ks.length; i++)
        if (found[i] === 0 && lower.startsWith(ks[i], at)) {
          found[i] = 1;
          n++;
        }
      re.lastIndex = at + 1;
    }
    return n;
  }

  /** Whether `text.toLowerCase()` contains any of the keywords. */
  test(text: string): boolean {
    if (lowersToAscii(text)) {
      const lower = text.toLowerCase();
      return this.keywords.some((k) => lower.includes(k));
    }
    return this.pattern.test(text);
  }

  /** The first keyword, in list order, that `lower` (the text lower-cased) contains. */
  first(text: string, lower: () => string): string | undefined {
    if (!this.test(text)) return undefined;
    const l = lower();
    return this.keywords.find((k) => l.includes(k));
  }
}
