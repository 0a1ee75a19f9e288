import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const setupInstructionsKey = (providerId: string) => ['setup-instructions', providerId] as const;

export async function loadSetupInstructions(providerId: string, fileName: string): Promise<string | null> {
  try {
    return await invokeCommand('load_setup_instructions_command', { fileName });
  } catch (e) {
    console.error(`Failed to load setup instructions for ${providerId}:`, e);
    return null;
  }
}

export const setupInstructionsQuery = (providerId: string, fileName: string | undefined) =>
  queryOptions({
    queryKey: setupInstructionsKey(providerId),
    queryFn: () => loadSetupInstructions(providerId, fileName!),
    enabled: !!fileName,
    staleTime: 3_600_000,
    gcTime: 86_400_000,
  });

export function useSetupInstructions(providerId: string, fileName: string | undefined) {
  return useQuery(setupInstructionsQuery(providerId, fileName));
}
