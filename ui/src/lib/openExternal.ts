import { invoke } from './bridge';

/** Opens an address with the system's default handler (the shell's open rule applies). */
export function openExternal(path: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path });
}
