// The AI analysis: what the views and the app frame use.
export { processSessionWithAi, PROGRESS, type ProcessOptions } from './api/processSession';
export { storeAiResults } from './api/storage';
export { loadAiKeys } from './api/keys';
export { DelayedAiPass } from './api/delayedPass';
export { ClaudeApiClient, GeminiApiClient } from './api/clients';
export { BaseModelAdapter, ClaudeAdapter, GeminiAdapter } from './api/adapters';
export { useDelayedAiPass, DelayedAiPassRunner, type DelayedAiPassProps } from './components/useDelayedAiPass';
export { hasApiKey } from './model/context';
export { DEFAULT_AI_SETTINGS, resolveAiSettings, type AiSettings, type AiSettingsInput } from './model/settings';
export { AiApiError } from './model/errors';
export { addressFieldError, modelFieldError } from './model/serviceAddress';
export * from './model/tasks';
export type * from './model/types';
