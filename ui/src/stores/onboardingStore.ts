import { create } from 'zustand';
import { readRecord, writeRecord } from './persist';

export const ONBOARDING_STORAGE_KEY = 'korvel-onboarding-storage';

export interface OnboardingState {
  hasCompletedTour: boolean;
  isTourRunning: boolean;
  currentStepIndex: number;
  startTour: () => void;
  stopTour: () => void;
  completeTour: () => void;
  resetTour: () => void;
  setStepIndex: (index: number) => void;
}

type Fields = Pick<OnboardingState, 'hasCompletedTour' | 'isTourRunning' | 'currentStepIndex'>;

const INITIAL: Fields = { hasCompletedTour: false, isTourRunning: false, currentStepIndex: 0 };

/** The stored record over the initial values, field by field; a field of the wrong kind is ignored. */
export function storedOnboarding(): Fields {
  const s = readRecord(ONBOARDING_STORAGE_KEY) ?? {};
  return {
    hasCompletedTour: typeof s.hasCompletedTour === 'boolean' ? s.hasCompletedTour : INITIAL.hasCompletedTour,
    isTourRunning: typeof s.isTourRunning === 'boolean' ? s.isTourRunning : INITIAL.isTourRunning,
    currentStepIndex:
      Number.isInteger(s.currentStepIndex) && (s.currentStepIndex as number) >= 0
        ? (s.currentStepIndex as number)
        : INITIAL.currentStepIndex,
  };
}

export const useOnboardingStore = create<OnboardingState>()((set) => ({
  ...storedOnboarding(),
  startTour: () => set({ isTourRunning: true }),
  stopTour: () => set({ isTourRunning: false }),
  completeTour: () => set({ hasCompletedTour: true, isTourRunning: false, currentStepIndex: 0 }),
  resetTour: () => set({ hasCompletedTour: false, currentStepIndex: 0, isTourRunning: true }),
  setStepIndex: (index) => set({ currentStepIndex: index }),
}));

useOnboardingStore.subscribe((s) =>
  writeRecord(ONBOARDING_STORAGE_KEY, {
    hasCompletedTour: s.hasCompletedTour,
    isTourRunning: s.isTourRunning,
    currentStepIndex: s.currentStepIndex,
  }),
);

// Tests start from a fresh page.
export function reloadOnboardingStore(): void {
  useOnboardingStore.setState(storedOnboarding());
}
