import { invokeService } from './commands';

/** Opens an address with the system's default handler (the shell's open rule applies). */
export function openExternal(path: string): Promise<null> {
  return invokeService('plugin:shell|open', { path });
}
