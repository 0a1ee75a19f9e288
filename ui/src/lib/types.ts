export interface KorvelConfig {
  apiKey: string | null;
  serverUrl: string | null;
  username: string | null;
  name: string | null;
  avatarUrl: string | null;
  tenantId: string | null;
  tenantName: string | null;
}

export type SyncMode = 'Nothing' | 'Metrics Only' | 'Transcript and Metrics';

export interface ProviderConfig {
  enabled: boolean;
  homeDirectory: string;
  projectSelection: string;
  selectedProjects: string[];
  lastScanned: string | null;
  syncMode: SyncMode;
}

export interface ProjectInfo {
  name: string;
  path: string;
  lastModified: string;
}
