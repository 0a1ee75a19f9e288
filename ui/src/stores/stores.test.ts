import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ONBOARDING_STORAGE_KEY, reloadOnboardingStore, useOnboardingStore } from './onboardingStore';
import { DEFAULT_TOAST_MS, LINKED_TOAST_MS, useToastStore } from './toastStore';
import { useLiveSessionStore } from './liveSessionStore';

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe('OnboardingStore', () => {
  it('persists every change and resumes at the stored step', () => {
    reloadOnboardingStore();
    const s = useOnboardingStore.getState();
    s.resetTour();
    s.setStepIndex(5);
    s.stopTour();
    expect(JSON.parse(localStorage.getItem(ONBOARDING_STORAGE_KEY)!)).toEqual({
      state: { hasCompletedTour: false, isTourRunning: false, currentStepIndex: 5 },
      version: 0,
    });
    useOnboardingStore.getState().startTour();
    expect(useOnboardingStore.getState().currentStepIndex).toBe(5);
    useOnboardingStore.getState().completeTour();
    expect(useOnboardingStore.getState()).toMatchObject({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 });
  });

  it.each([
    ['a record of another version', '{"state":{"hasCompletedTour":true},"version":2}', false],
    ['text that is not JSON', 'not json', false],
    ['a valid record', '{"state":{"hasCompletedTour":true},"version":0}', true],
  ])('loads %s', (_l, text, completed) => {
    localStorage.setItem(ONBOARDING_STORAGE_KEY, text);
    reloadOnboardingStore();
    expect(useOnboardingStore.getState().hasCompletedTour).toBe(completed);
  });
});

describe('ToastStore', () => {
  it('removes each toast after its own duration, in the order added; advice with a link goes later; an error stays until closed', () => {
    vi.useFakeTimers();
    useToastStore.setState({ toasts: [] });
    const add = useToastStore.getState().addToast;
    add({ type: 'info', message: 'first' });
    vi.advanceTimersByTime(1000);
    add({ type: 'warning', message: 'second' });
    add({ type: 'success', message: 'short', duration: 500 });
    add({ type: 'error', message: 'error' });
    add({ type: 'info', message: 'advice', link: { label: 'Settings', to: '/settings' } });
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['first', 'second', 'short', 'error', 'advice']);
    vi.advanceTimersByTime(500);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['first', 'second', 'error', 'advice']);
    vi.advanceTimersByTime(3500);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['second', 'error', 'advice']);
    vi.advanceTimersByTime(LINKED_TOAST_MS - 5000);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['error', 'advice']);
    vi.advanceTimersByTime(1000);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['error']);
    vi.advanceTimersByTime(600_000);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['error']);
    // Never more than a few at once: the oldest goes.
    for (let i = 0; i < 5; i++) add({ type: 'error', message: `e${i}` });
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['e0', 'e1', 'e2', 'e3', 'e4']);
    vi.useRealTimers();
  });

  it('a toast pointed at or focused stays while it is, and goes a full time after it is left', () => {
    vi.useFakeTimers();
    useToastStore.setState({ toasts: [] });
    const { addToast, holdToast, releaseToast } = useToastStore.getState();
    const id = addToast({ type: 'info', message: 'read me' });
    vi.advanceTimersByTime(DEFAULT_TOAST_MS - 1);
    holdToast(id);
    vi.advanceTimersByTime(60_000);
    expect(useToastStore.getState().toasts.map((t) => t.message)).toEqual(['read me']);
    releaseToast(id);
    vi.advanceTimersByTime(DEFAULT_TOAST_MS - 1);
    expect(useToastStore.getState().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(useToastStore.getState().toasts).toHaveLength(0);
    vi.useRealTimers();
  });

  it('ids have the documented form and an unknown id changes nothing', () => {
    useToastStore.setState({ toasts: [] });
    const id = useToastStore.getState().addToast({ type: 'info', message: 'm' });
    expect(id).toMatch(/^toast-\d+-[0-9a-z]{1,9}$/);
    const before = useToastStore.getState().toasts;
    useToastStore.getState().removeToast('toast-0-none');
    expect(useToastStore.getState().toasts).toBe(before);
  });
});

describe('LiveSessionStore', () => {
  it('a session is live for 120 s after its last activity', () => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
    const s = useLiveSessionStore.getState();
    s.clearAllActiveSessions();
    s.markSessionActive('a');
    vi.setSystemTime(1_000_000 + 119_999);
    expect(useLiveSessionStore.getState().isSessionActive('a')).toBe(true);
    vi.setSystemTime(1_000_000 + 120_000);
    expect(useLiveSessionStore.getState().isSessionActive('a')).toBe(false);
    useLiveSessionStore.getState().cleanupInactiveSessions();
    expect(useLiveSessionStore.getState().activeSessions).toEqual({});
  });

  it.each([
    ['ended 30 s ago', -30_000, true],
    ['ends in 30 s', 30_000, false],
    ['ended 120 s ago', -120_000, false],
  ])('a session without activity that %s', (_l, offset, live) => {
    vi.useFakeTimers();
    vi.setSystemTime(5_000_000);
    useLiveSessionStore.getState().clearAllActiveSessions();
    expect(useLiveSessionStore.getState().isSessionActive('b', new Date(5_000_000 + offset).toISOString())).toBe(live);
  });

  it('records nothing while tracking is off, and cleanup without expiry keeps the same map', () => {
    const s = useLiveSessionStore.getState();
    s.clearAllActiveSessions();
    s.setTrackingEnabled(false);
    s.markSessionActive('c');
    expect(useLiveSessionStore.getState().activeSessions).toEqual({});
    s.setTrackingEnabled(true);
    s.markSessionActive('c');
    const map = useLiveSessionStore.getState().activeSessions;
    useLiveSessionStore.getState().cleanupInactiveSessions();
    expect(useLiveSessionStore.getState().activeSessions).toBe(map);
  });
});
