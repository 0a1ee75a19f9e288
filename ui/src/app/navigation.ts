import { PROVIDER_CATALOGUE } from '../features/providers/model/catalogue';
import type { IconName } from '../components/Icon';

export interface NavEntry {
  path: string;
  label: string;
  type: 'main' | 'provider' | 'section';
  icon?: IconName;
  providerId?: string;
  tour?: string;
}

export const NAVIGATION: readonly NavEntry[] = [
  { path: '/', label: 'Dashboard', type: 'main', icon: 'home' },
  { path: '/sessions', label: 'Sessions', type: 'main', icon: 'list', tour: 'sessions-nav' },
  { path: '/projects', label: 'Projects', type: 'main', icon: 'folder' },
  ...PROVIDER_CATALOGUE.map((p) => ({
    path: `/provider/${p.id}`,
    label: p.name,
    type: 'provider' as const,
    providerId: p.id,
  })),
  { path: '/upload-queue', label: 'Upload Queue', type: 'section', icon: 'upload', tour: 'upload-queue-nav' },
  { path: '/settings', label: 'Settings', type: 'section', icon: 'cog', tour: 'settings-nav' },
];

/** Only an exact path match highlights an entry; a session's detail path highlights none. */
export const isActive = (entry: NavEntry, pathname: string) => entry.path === pathname;

/** Screens that use the whole width of the content area. */
export function isFullWidth(pathname: string, search: string): boolean {
  if (pathname === '/logs') return true;
  return pathname.startsWith('/provider/') && new URLSearchParams(search).get('showLogs') === 'true';
}
