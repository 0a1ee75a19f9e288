import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { useRef, useState } from 'react';
import { useFocusHeadingOnNavigation } from './focusOnNavigation';

afterEach(cleanup);

let go: (page: string, focusStays?: boolean) => void = () => {};

// A frame whose page is swapped by a link: the link goes with its page.
function Frame({ late = false }: { late?: boolean }) {
  const main = useRef<HTMLElement>(null);
  const [page, setPage] = useState('home');
  const [drawn, setDrawn] = useState(!late);
  go = (p, focusStays) => {
    setPage(p);
    if (late) setTimeout(() => setDrawn(true), 50);
    if (focusStays) setTimeout(() => document.getElementById('stay')?.focus());
  };
  useFocusHeadingOnNavigation(main, page);
  return (
    <>
      <button id="stay">Sidebar</button>
      <main ref={main}>
        {page === 'home' ? (
          <>
            <h1>Home</h1>
            <a href="#x" id="link">
              View all →
            </a>
          </>
        ) : (
          drawn && <h1>{page}</h1>
        )}
      </main>
    </>
  );
}

describe('focus after a change of page', () => {
  it('the first page keeps the focus where the start put it', async () => {
    render(<Frame />);
    await new Promise((r) => setTimeout(r, 50));
    expect(document.activeElement).toBe(document.body);
  });

  it.each([
    ['drawn at once', false],
    ['drawn once loaded', true],
  ])('a link that went with its page hands the focus to the new heading (%s)', async (_, late) => {
    render(<Frame late={late} />);
    document.getElementById('link')!.focus();
    act(() => go('Sessions'));
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Sessions'));
    expect(document.activeElement?.tagName).toBe('H1');
    expect((document.activeElement as HTMLElement).tabIndex).toBe(-1);
  });

  it('a focus still held (a sidebar button) stays where it is', async () => {
    render(<Frame />);
    const stay = document.getElementById('stay')!;
    stay.focus();
    act(() => go('Sessions'));
    await new Promise((r) => setTimeout(r, 100));
    expect(document.activeElement).toBe(stay);
  });
});
