// The provider pages' state that other views show: status and watchers.
export { useProviderStatus } from './api/providerStatus';
export { useWatcherStatus } from './api/watcherStatus';
export { ProviderStatusIcon } from './components/ProviderStatusIcon';
