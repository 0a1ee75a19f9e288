// The core metrics: the engine (model/), the pipeline and its listener (api/).
export * from './model';
export { processSession, errorMessage, type ProcessOptions } from './api/processSession';
export {
  saveSessionMetrics,
  fetchGitDiffData,
  readListenerSession,
  INSERT_METRICS_SQL,
  COMPLETE_STATUS_SQL,
  LISTENER_SESSION_SQL,
  SESSION_GIT_SQL,
  type ListenerSessionRow,
} from './api/sessionMetricsSql';
export { runCoreMetricsForSession, startCoreMetricsListener, invalidateSessionViews } from './api/coreMetricsListener';
export { useCoreMetricsListener } from './api/useCoreMetricsListener';
export { processSessionsInSlices, type BulkProgress, type BulkOutcome, type BulkOptions } from './api/bulkProcess';
export { CoreMetricsListener } from './components/CoreMetricsListener';
