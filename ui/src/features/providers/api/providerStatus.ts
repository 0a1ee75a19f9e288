import { catalogueEntry, type ProviderId } from '../model/catalogue';
import { deriveProviderStatus } from '../model/status';
import { useDirectoryExists } from './directoryExists';
import { useProviderConfig } from './providerConfig';

/**
 * A provider's status as its settings and its home folder give it. The
 * watchers' own state says nothing of it, so it is not asked for here.
 */
export function useProviderStatus(providerId: string) {
  const entry = catalogueEntry(providerId);
  const config = useProviderConfig(providerId);
  const dir = config.data?.homeDirectory || entry?.defaultHomeDirectory || '';
  const exists = useDirectoryExists(dir);
  return { status: deriveProviderStatus(config.data, exists.data) };
}

export type { ProviderId };
