import { invokeCommand } from './commands';
import type { AiKeys } from './types';

// The AI keys live in a private file of the configuration directory, read
// and replaced whole through the native side; never in browser storage.
export const loadAiKeyFile = (): Promise<AiKeys> => invokeCommand('load_ai_keys_command');
export const saveAiKeyFile = (keys: AiKeys): Promise<null> =>
  invokeCommand('save_ai_keys_command', { keys: { claude: keys.claude, gemini: keys.gemini } });
