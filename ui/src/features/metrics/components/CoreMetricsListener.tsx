import { useCoreMetricsListener } from '../api/useCoreMetricsListener';

/** Renders nothing; keeps the core metrics of every changed session up to date. */
export function CoreMetricsListener({ quietSeconds }: { quietSeconds?: number | null }) {
  useCoreMetricsListener(quietSeconds);
  return null;
}
