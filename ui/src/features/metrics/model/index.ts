// The core-metrics engine: pure computation, no bridge.
export * from './types';
export * from './helpers';
export {
  BaseMetricProcessor,
  BaseProviderProcessor,
  runToEnd,
  validateClaudeCodeFormat,
  validateCodexFormat,
  validateCopilotFormat,
  validateFirstLines,
  validateGeminiContent,
} from './base';
export * from './performance';
export * from './engagement';
export * from './usage';
export * from './errors';
export * from './quality';
export * from './context';
export * from './gitDiff';
export * from './providers';
export * from './row';
export * from './scheduler';
export * from '../../../lib/slices';
export * from './keywords';
export * from './runQueue';
