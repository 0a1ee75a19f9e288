import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { Marked } from 'marked';
import { createMarkdownRenderer, mayHoldSetextHeading, renderMarkdownToHtml, skipImpossibleSetextHeadings } from './renderMarkdown';
import { ALLOWED_ATTR, ALLOWED_TAGS, SAFE_IMAGE, SAFE_LINK } from './sanitize';

const hostile: string[] = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures/hostile.json'), 'utf8'));

function mount(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  document.body.appendChild(div);
  return div;
}

describe('hostile transcript text renders inert', () => {
  it.each(hostile.map((t, i) => [i, t]))('corpus #%i', async (_i, text) => {
    (window as { __pwned?: number }).__pwned = 0;
    const root = mount(await renderMarkdownToHtml(text));
    for (const el of root.querySelectorAll('*')) {
      const tag = el.tagName.toLowerCase();
      expect(ALLOWED_TAGS).toContain(tag);
      for (const attr of el.getAttributeNames()) expect(ALLOWED_ATTR).toContain(attr);
      const href = el.getAttribute('href');
      if (href !== null) expect(href).toMatch(SAFE_LINK);
      const src = el.getAttribute('src');
      if (tag === 'img') expect(src).toMatch(SAFE_IMAGE);
      for (const cls of (el.getAttribute('class') ?? '').split(/\s+/).filter(Boolean))
        expect(cls).toMatch(/^(language-[a-z0-9+#_-]+|token|[a-z-]+)$/i);
      expect(el.getAttribute('class') ?? '').not.toMatch(/\b(fixed|inset-0|z-50|modal|modal-open|bg-base-100)\b/);
    }
    await new Promise((r) => setTimeout(r, 0));
    expect((window as { __pwned?: number }).__pwned).toBe(0);
    root.remove();
  });

  it('keeps what is safe in those texts', async () => {
    const root = mount(await renderMarkdownToHtml('<a href="https://ok.example" id="root" onclick="x()">ok</a> and [mail](mailto:dev@example.com)'));
    expect([...root.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://ok.example', 'mailto:dev@example.com']);
    expect(root.querySelector('#root')).toBeNull();
    const img = mount(await renderMarkdownToHtml('![dot](data:image/png;base64,iVBORw0KGgo=)')).querySelector('img');
    expect(img?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  });
});

describe('renderMarkdownToHtml', () => {
  it('highlights a "ts" fence with the typescript grammar', async () => {
    const root = mount(await renderMarkdownToHtml('```ts\nconst a: number = 1;\n```'));
    const code = root.querySelector('pre > code')!;
    expect(root.querySelector('pre')!.className).toBe('language-ts');
    expect(code.className).toBe('language-ts');
    expect(code.querySelector('span.token.keyword')?.textContent).toBe('const');
  });

  it('leaves an unknown language escaped, with its class; no info text is "plaintext"', async () => {
    const root = mount(await renderMarkdownToHtml('```brainfuck\n<b>+</b>\n```\n\n```\nplain\n```'));
    const [a, b] = root.querySelectorAll('pre > code');
    expect(a.className).toBe('language-brainfuck');
    expect(a.textContent).toBe('<b>+</b>');
    expect(a.querySelector('b')).toBeNull();
    expect(b.className).toBe('language-plaintext');
  });

  it('renders GFM tables and turns single line breaks into <br>', async () => {
    const root = mount(await renderMarkdownToHtml('| a | b |\n|---|---|\n| 1 | 2 |\n\none\ntwo'));
    expect(root.querySelectorAll('td')).toHaveLength(2);
    expect(root.querySelector('p br')).not.toBeNull();
  });

  it('a grammar that fails to load stops the later ones; earlier ones still highlight', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const loaded: string[] = [];
    const render = createMarkdownRenderer({
      loadMarked: () => import('marked'),
      loadPrism: async () => {
        const m = await import('prismjs');
        return (m as unknown as { default: typeof m }).default ?? m;
      },
      grammars: [
        ['python', async () => { loaded.push('python'); await import('prismjs/components/prism-python'); }],
        ['broken', async () => { loaded.push('broken'); throw new Error('no such file'); }],
        ['go', async () => { loaded.push('go'); }],
      ],
      loadPurify: async () => (await import('dompurify')).default,
    });
    const root = mount(await render('```python\ndef f(): pass\n```'));
    expect(loaded).toEqual(['python', 'broken']);
    expect(root.querySelector('span.token.keyword')).not.toBeNull();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it('a failing highlighter core renders without highlighting', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const render = createMarkdownRenderer({
      loadMarked: () => import('marked'),
      loadPrism: () => Promise.reject(new Error('gone')),
      grammars: [],
      loadPurify: async () => (await import('dompurify')).default,
    });
    const root = mount(await render('**bold**\n```ts\nconst a = 1;\n```'));
    expect(root.querySelector('strong')?.textContent).toBe('bold');
    expect(root.querySelector('code')!.innerHTML).toBe('const a = 1;');
    warn.mockRestore();
  });
});

describe('the setext heading shortcut', () => {
  const plain = new Marked({ gfm: true, breaks: true });
  const quick = new Marked({ gfm: true, breaks: true }).use(skipImpossibleSetextHeadings);
  const same = (text: string) => expect(quick.lexer(text)).toEqual(plain.lexer(text));

  it.each([
    ['Title\n===', true],
    ['Title\n  ---  \nafter', true],
    ['one\ntwo\n-', true],
    ['Title\n    ===', false],
    ['Title\n\n===', false],
    ['Title\n \t\n---', false],
    ['Title\n=-=', false],
    ['no underline at all\njust lines', false],
    ['Title\n===\r\n', false],
  ])('%j may hold one: %s', (text, expected) => {
    expect(mayHoldSetextHeading(text)).toBe(expected);
    same(text);
  });

  // Lines that make or break headings, lists, quotes, fences, tables and paragraphs, in random order.
  const LINES = ['Title', 'text with *em* and `code`', '===', '---', ' ---', '   ===  ', '    ---', '-', '=', '- item', '* item',
    '1. first', '> quote', '# heading', '```', '~~~', '| a | b |', '|---|---|', '', ' ', '\t', '***', '___', '<div>', '-->', 'a\r', '  - nested'];
  it('leaves the tokens of random documents unchanged', () => {
    let seed = 11;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
    for (let i = 0; i < 3000; i++) {
      const lines = Array.from({ length: 1 + next(12) }, () => LINES[next(LINES.length)]);
      same(lines.join('\n'));
    }
  });
});
