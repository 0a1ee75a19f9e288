// The stored phase analysis is the shape the analysis task writes.
import type { Phase, PhaseAnalysis } from '../../ai';

export type { Phase, PhaseAnalysis };

export type PhasePicture =
  | 'document'
  | 'search'
  | 'pencil'
  | 'thumbs-up'
  | 'bolt'
  | 'stop'
  | 'clipboard'
  | 'check-circle'
  | 'wrench'
  | 'sparkles'
  | 'question';

const PHASES: Record<string, { color: string; picture: PhasePicture }> = {
  initial_specification: { color: 'info', picture: 'document' },
  analysis_planning: { color: 'purple', picture: 'search' },
  plan_modification: { color: 'blue', picture: 'pencil' },
  plan_agreement: { color: 'success', picture: 'thumbs-up' },
  execution: { color: 'yellow', picture: 'bolt' },
  interruption: { color: 'red', picture: 'stop' },
  task_assignment: { color: 'cyan', picture: 'clipboard' },
  completion: { color: 'green', picture: 'check-circle' },
  correction: { color: 'red', picture: 'wrench' },
  final_completion: { color: 'dark-green', picture: 'sparkles' },
  other: { color: 'muted', picture: 'question' },
};

/** CSS colour of each colour name: the theme roles, or the theme's own phase colours (index.css). */
export const PHASE_COLOR: Record<string, string> = {
  info: 'var(--color-info)',
  purple: 'var(--phase-purple)',
  blue: 'var(--phase-blue)',
  success: 'var(--color-success)',
  yellow: 'var(--phase-yellow)',
  red: 'var(--phase-red)',
  cyan: 'var(--phase-cyan)',
  green: 'var(--phase-green)',
  'dark-green': 'var(--phase-dark-green)',
  muted: 'color-mix(in oklab, var(--color-base-content) 70%, transparent)',
};

export function phaseLabel(type: string): string {
  return type
    .split('_')
    .map((p) => (p ? p[0].toUpperCase() + p.slice(1) : p))
    .join(' ');
}

export function phaseLook(type: string): { label: string; color: string; picture: PhasePicture } {
  const known = Object.prototype.hasOwnProperty.call(PHASES, type) ? PHASES[type] : PHASES.other;
  return { label: phaseLabel(type), ...known };
}

const parts = (ms: number) => {
  const s = Math.floor(Math.max(0, ms) / 1000);
  const m = Math.floor(s / 60);
  return { s, m, h: Math.floor(m / 60) };
};

/** The flow's duration: 1h 2m, 5m, 9s. */
export function flowDuration(ms: number): string {
  const { s, m, h } = parts(ms);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

/** A phase's duration: 1h 3m, 3m 12s, 12s. */
export function phaseDuration(ms: number): string {
  const { s, m, h } = parts(ms);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The stored analysis as the view needs it; anything that is no object gives null. */
export function toPhaseAnalysis(v: unknown): PhaseAnalysis | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const list = Array.isArray(o.phases) ? o.phases : [];
  const phases: Phase[] = [];
  for (const p of list.slice(0, 500)) {
    if (!p || typeof p !== 'object') continue;
    const q = p as Record<string, unknown>;
    const phase: Phase = {
      phaseType: str(q.phaseType) || 'other',
      startStep: num(q.startStep),
      endStep: num(q.endStep),
      stepCount: num(q.stepCount),
      durationMs: num(q.durationMs),
      summary: str(q.summary),
    };
    if (typeof q.timestamp === 'string' || typeof q.timestamp === 'number') phase.timestamp = String(q.timestamp);
    phases.push(phase);
  }
  return {
    phases,
    totalPhases: num(o.totalPhases),
    totalSteps: num(o.totalSteps),
    sessionDurationMs: num(o.sessionDurationMs),
    pattern: str(o.pattern),
  };
}

export type RatingValue = 'thumbs_up' | 'meh' | 'thumbs_down';

export const RATINGS: Record<RatingValue, { label: string; role: 'success' | 'warning' | 'error' }> = {
  thumbs_up: { label: 'Thumbs Up', role: 'success' },
  meh: { label: 'Meh / So-So', role: 'warning' },
  thumbs_down: { label: 'Thumbs Down', role: 'error' },
};

export function isRating(v: unknown): v is RatingValue {
  return typeof v === 'string' && Object.prototype.hasOwnProperty.call(RATINGS, v);
}

/** The label of a stored rating: "Rate" when none is given at all, "Not Rated" for an unknown value. */
export function ratingLabel(v: string | null | undefined): string {
  if (v === null || v === undefined) return 'Rate';
  return isRating(v) ? RATINGS[v].label : 'Not Rated';
}
