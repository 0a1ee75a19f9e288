import { describe, expect, it } from 'vitest';
import { highlightDiff, languageOf, loadHighlighter, type Piece } from './codeHighlight';
import { diffLines } from './diff';

const classesOf = (pieces: Piece[] | undefined, text: string) => pieces?.find((p) => p.text.includes(text))?.cls ?? '';

describe('diff highlighting', () => {
  it.each([
    ['src/a.ts', 'typescript'],
    ['web/App.TSX', 'tsx'],
    ['tools/run.py', 'python'],
    ['scripts/x.sh', 'bash'],
    ['src/main.cpp', 'cpp'],
    ['include/x.hpp', 'cpp'],
    ['Cargo.toml', 'toml'],
    ['README.md', 'markdown'],
    ['index.html', 'markup'],
    ['Makefile', null],
    ['.gitignore', null],
    ['notes.unknown', null],
  ])('%s is highlighted as %s', (path, language) => {
    expect(languageOf(path)).toBe(language);
  });

  it('each side of a hunk is highlighted as one text: a comment across lines stays a comment', async () => {
    const prism = (await loadHighlighter('typescript'))!;
    expect(prism).not.toBeNull();
    const lines = diffLines([
      '--- a/a.ts\n+++ b/a.ts\n@@ -1,4 +1,4 @@\n /* start\n-   old words */\n+   new words */\n const x = "s";\n-let y = 1;\n+let y = 2;\n',
    ]);
    const map = highlightDiff(prism, 'typescript', lines);
    const by = (kind: string, text: string) => lines.find((l) => l.kind === kind && l.text.includes(text))!;
    expect(classesOf(map.get(by('del', 'old words')), 'old words')).toContain('comment');
    expect(classesOf(map.get(by('add', 'new words')), 'new words')).toContain('comment');
    const ctx = map.get(by('context', 'const x'));
    expect(classesOf(ctx, 'const')).toContain('keyword');
    expect(classesOf(ctx, '"s"')).toContain('string');
    expect(classesOf(map.get(by('add', 'let y')), '2')).toContain('number');
    // Every line keeps its text exactly.
    for (const l of lines) if (l.kind !== 'hunk') expect((map.get(l) ?? []).map((p) => p.text).join('')).toBe(l.text);
  });

  it('a grammar that extends others loads with them', async () => {
    const prism = await loadHighlighter('tsx');
    expect(prism?.languages.tsx).toBeTruthy();
    expect(await loadHighlighter('no-such-language')).toBeNull();
  });
});
