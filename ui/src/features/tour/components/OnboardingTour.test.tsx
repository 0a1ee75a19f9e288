import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from '../../../lib/router';
import { reloadOnboardingStore, useOnboardingStore } from '../../../stores/onboardingStore';
import { OnboardingTour } from './OnboardingTour';

beforeEach(() => {
  localStorage.clear();
  reloadOnboardingStore();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const rect = (top: number, left: number, width: number, height: number) =>
  ({ top, left, width, height, right: left + width, bottom: top + height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;

function Page({ children }: { children?: React.ReactNode }) {
  return (
    <div id="app-root">
      <button>On the page</button>
      <main>{children}</main>
    </div>
  );
}

const focused = () => document.activeElement?.textContent ?? '';

describe('tour focus', () => {
  it('keeps Tab inside the popover, pulls stray focus back, and hands focus back to the page at the end', async () => {
    render(
      <MemoryRouter>
        <Page>
          <div data-tour="providers-card">providers</div>
        </Page>
        <OnboardingTour />
      </MemoryRouter>,
    );
    const pageButton = screen.getByText('On the page');
    pageButton.focus();
    act(() => useOnboardingStore.setState({ isTourRunning: true, currentStepIndex: 1 }));
    await waitFor(() => expect(focused()).toBe('Next (Step 2 of 15)'));
    expect(document.getElementById('app-root')!.hasAttribute('inert')).toBe(true);

    // Round the ends both ways (between them the browser's own Tab moves, which this page lacks).
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(focused()).toBe('Skip Tour');
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(focused()).toBe('Next (Step 2 of 15)');

    // Focus that reaches the page behind (a click, a script) comes back.
    act(() => pageButton.focus());
    expect(screen.getByTestId('tour').contains(document.activeElement)).toBe(true);

    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(document.getElementById('app-root')!.hasAttribute('inert')).toBe(false);
    expect(document.activeElement).toBe(pageButton);
  });

  it('with nothing focused before, focus ends on the content area', async () => {
    render(
      <MemoryRouter>
        <Page />
        <OnboardingTour />
      </MemoryRouter>,
    );
    const main = document.querySelector('main')!;
    main.tabIndex = -1;
    act(() => useOnboardingStore.setState({ isTourRunning: true, currentStepIndex: 0 }));
    await waitFor(() => expect(focused()).toBe('Next (Step 1 of 15)'));
    fireEvent.click(screen.getByText('Skip Tour'));
    await waitFor(() => expect(document.activeElement).toBe(main));
  });
});

describe('tour spotlight', () => {
  it('follows a target pushed down after it was found, scrolling it back into view once per move', async () => {
    render(
      <MemoryRouter>
        <Page>
          <section data-tour="home-directory">Home Directory</section>
        </Page>
        <OnboardingTour />
      </MemoryRouter>,
    );
    const main = document.querySelector('main')!;
    const target = document.querySelector<HTMLElement>('[data-tour=home-directory]')!;
    // The target's place in the page, and how far the content area is scrolled.
    let inPage = 300;
    let scrolled = 0;
    let scrolls = 0;
    vi.spyOn(main, 'getBoundingClientRect').mockImplementation(() => rect(48, 256, 768, 720));
    vi.spyOn(target, 'getBoundingClientRect').mockImplementation(() => rect(inPage - scrolled, 280, 700, 90));
    Object.defineProperty(main, 'scrollTop', {
      get: () => scrolled,
      set: (v: number) => {
        scrolls++;
        scrolled = Math.max(0, v);
      },
    });
    const spot = () => {
      const s = screen.getByTestId('tour-spotlight').style;
      return [parseFloat(s.top), parseFloat(s.height)];
    };

    act(() => useOnboardingStore.setState({ isTourRunning: true, currentStepIndex: 3 }));
    await waitFor(() => expect(spot()).toEqual([296, 98]));
    expect(scrolls).toBe(0);

    // A panel above opens: the target is now below the window, and is brought
    // back 100 px under the content area's top.
    inPage = 1100;
    await waitFor(() => expect(spot()).toEqual([48 + 100 - 4, 98]));
    expect(scrolled).toBe(1100 - 48 - 100);
    // Stays put once there.
    await new Promise((r) => setTimeout(r, 100));
    expect(scrolls).toBe(1);
  });
});
