import { invokeService } from '../../../lib/commands';

/** The native folder picker; null when nothing was picked or the dialog failed. */
export async function pickDirectory(defaultPath: string): Promise<string | null> {
  try {
    const picked = await invokeService('plugin:dialog|open', { options: { directory: true, multiple: false, defaultPath } });
    return typeof picked === 'string' && picked ? picked : null;
  } catch (e) {
    console.error('Error opening folder picker:', e);
    return null;
  }
}
