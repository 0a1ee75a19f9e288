import { afterEach, describe, expect, it } from 'vitest';
import { installFocusKeeper } from './focusKeeper';

const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));
let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  document.body.innerHTML = '';
});

function page() {
  document.body.innerHTML = `<div id="app-root"><header><button id="h">Header</button></header>
    <main tabindex="-1"><h1>Page</h1><div id="bar"><button id="select">Select</button><button id="other">Rescan</button></div>
    <div id="solo"><p>text</p><button id="only">Show more</button></div></main></div>`;
  stop = installFocusKeeper();
  return (id: string) => document.getElementById(id) as HTMLButtonElement;
}

describe('the focus keeper', () => {
  it('a pressed control that is taken away or disabled hands the focus to the nearest control left', async () => {
    const el = page();
    const cases: Array<[string, (b: HTMLButtonElement) => void, string | null]> = [
      ['removed, a neighbour left', (b) => b.remove(), 'other'],
      ['disabled while it runs', (b) => (b.disabled = true), 'other'],
    ];
    for (const [what, act, want] of cases) {
      page();
      const b = el('select');
      b.focus();
      act(b);
      await frame();
      await frame();
      expect((document.activeElement as HTMLElement)?.id ?? null, what).toBe(want);
    }
  });

  it('leaves the focus alone when the control is still usable, when something else has it, and when only the page is left', async () => {
    let el = page();
    el('select').focus();
    el('select').blur();
    await frame();
    await frame();
    expect(document.activeElement).toBe(document.body);

    el = page();
    el('select').focus();
    el('h').focus();
    el('select').remove();
    await frame();
    expect(document.activeElement).toBe(el('h'));

    // A whole region gone (a new page) is the navigation's: its heading takes it.
    el = page();
    el('only').focus();
    document.getElementById('solo')!.remove();
    await frame();
    await frame();
    expect(document.activeElement).toBe(document.body);
  });
});
