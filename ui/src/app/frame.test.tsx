import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import { MemoryRouter, useNavigate } from '../lib/router';
import { setTransport } from '../lib/bridge';
import { createQueryClient } from '../lib/queryClient';
import { OnboardingTour } from '../features/tour/components/OnboardingTour';
import { reloadOnboardingStore, useOnboardingStore } from '../stores/onboardingStore';
import { fakeNative } from '../test/fakeNative';
import { useTourStarter } from './useTourStarter';
import { AppLayout } from './AppLayout';
import { isFullWidth } from './navigation';
import { toggledTheme } from '../lib/theme';

function Starter() {
  useTourStarter();
  return null;
}

beforeEach(() => {
  localStorage.clear();
  reloadOnboardingStore();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('tour', () => {
  it('Escape ends the tour that opens on first start, at any step; the header resumes it there; Skip ends it for good', async () => {
    vi.useFakeTimers();
    fakeNative({});
    render(
      <QueryClientProvider client={createQueryClient()}>
        <MemoryRouter>
          <Starter />
          <OnboardingTour />
          {/* step 1 points at the dashboard's provider card */}
          <div data-tour="providers-card">providers</div>
        </MemoryRouter>
      </QueryClientProvider>,
    );
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(useOnboardingStore.getState().isTourRunning).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(useOnboardingStore.getState().isTourRunning).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(50));
    const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    // On the welcome step itself.
    escape();
    expect(useOnboardingStore.getState()).toMatchObject({ isTourRunning: false, currentStepIndex: 0 });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(useOnboardingStore.getState().isTourRunning).toBe(false);
    expect(screen.queryByTestId('tour')).toBeNull();

    // Started again (the header's button), on to step 2, closed again: it stays closed.
    act(() => useOnboardingStore.getState().startTour());
    await act(() => vi.advanceTimersByTimeAsync(50));
    fireEvent.click(screen.getByText('Next (Step 1 of 15)'));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(screen.getByText('Active Providers')).toBeTruthy();
    escape();
    expect(useOnboardingStore.getState()).toMatchObject({ isTourRunning: false, currentStepIndex: 1 });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(useOnboardingStore.getState().isTourRunning).toBe(false);

    act(() => useOnboardingStore.getState().startTour());
    await act(() => vi.advanceTimersByTimeAsync(50));
    fireEvent.click(screen.getByText('Skip Tour'));
    expect(useOnboardingStore.getState()).toMatchObject({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 });
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(useOnboardingStore.getState().isTourRunning).toBe(false);
  });

  it('a missing target moves on to the next step', async () => {
    vi.useFakeTimers();
    fakeNative({});
    useOnboardingStore.setState({ isTourRunning: true, currentStepIndex: 4 });
    render(
      <MemoryRouter>
        <OnboardingTour />
        <div data-tour="file-watching">watching</div>
      </MemoryRouter>,
    );
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(useOnboardingStore.getState().currentStepIndex).toBe(5);
    expect(console.warn).toHaveBeenCalledWith('Tour target not found, advancing step');
  });
});

describe('page changes', () => {
  function Links() {
    const navigate = useNavigate();
    return (
      <>
        <button onClick={() => navigate('/settings')}>settings</button>
        <button onClick={() => navigate('/settings?showLogs=true')}>same page</button>
      </>
    );
  }

  it('a new page opens at its top; the same page with other parameters keeps its place', async () => {
    fakeNative({});
    render(
      <QueryClientProvider client={createQueryClient()}>
        <MemoryRouter initialEntries={['/sessions']}>
          <AppLayout>
            <Links />
          </AppLayout>
        </MemoryRouter>
      </QueryClientProvider>,
    );
    const main = document.querySelector('main')!;
    let top = 0;
    Object.defineProperty(main, 'scrollTop', { get: () => top, set: (v: number) => void (top = v) });
    top = 1337;
    fireEvent.click(screen.getByText('settings'));
    expect(top).toBe(0);
    top = 400;
    fireEvent.click(screen.getByText('same page'));
    expect(top).toBe(400);
  });
});

describe('frame rules', () => {
  it.each([
    ['/logs', '', true],
    ['/provider/claude-code', '?showLogs=true', true],
    ['/provider/claude-code', '?showLogs=false', false],
    ['/settings', '?showLogs=true', false],
  ])('%s%s full width: %s', (p, q, full) => {
    expect(isFullWidth(p, q)).toBe(full);
  });
  it.each([
    ['korvel-light', 'korvel-dark'],
    ['korvel-dark', 'korvel-light'],
    ['solarized', 'korvel-dark'],
  ])('the switch from %s goes to %s', (from, to) => {
    expect(toggledTheme(from)).toBe(to);
  });
});
