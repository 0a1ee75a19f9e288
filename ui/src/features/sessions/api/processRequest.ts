// What a run over one session is asked for: shared by the call that fetches
// the processors on first use and the module that runs them.
import type { AiUser, ProcessingProgress } from '../../ai';

export interface ProcessRequest {
  sessionId: string;
  provider: string;
  filePath: string;
  mode: 'core' | 'full';
  withKey: boolean;
  user?: AiUser | null;
  onProgress?: (p: ProcessingProgress) => void;
}
