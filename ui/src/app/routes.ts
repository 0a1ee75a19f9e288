// The pages, each its own chunk: the first screen loads only the page it
// shows, the others when first visited.
import { lazy, type ComponentType } from 'react';

type Loader = () => Promise<{ default: ComponentType }>;

export const PAGE_LOADERS = {
  dashboard: () => import('../features/monitoring/components/DashboardPage').then((m) => ({ default: m.DashboardPage })),
  overview: () => import('../features/providers/components/OverviewPage').then((m) => ({ default: m.OverviewPage })),
  provider: () => import('../features/providers/components/ProviderPage').then((m) => ({ default: m.ProviderPage })),
  sessions: () => import('../features/sessions/components/SessionsPage').then((m) => ({ default: m.SessionsPage })),
  sessionDetail: () =>
    import('../features/sessions/components/SessionDetailPage').then((m) => ({ default: m.SessionDetailPage })),
  projects: () => import('../features/monitoring/components/ProjectsPage').then((m) => ({ default: m.ProjectsPage })),
  settings: () => import('../features/settings/components/SettingsPage').then((m) => ({ default: m.SettingsPage })),
  uploadQueue: () =>
    import('../features/monitoring/components/UploadQueuePage').then((m) => ({ default: m.UploadQueuePage })),
  logs: () => import('../features/monitoring/components/LogsPage').then((m) => ({ default: m.LogsPage })),
} satisfies Record<string, Loader>;

export type PageName = keyof typeof PAGE_LOADERS;

// One promise per page, so a preload and the lazy component share the fetch.
const started = new Map<PageName, ReturnType<Loader>>();
export function loadPage(name: PageName): ReturnType<Loader> {
  let p = started.get(name);
  if (!p) {
    p = PAGE_LOADERS[name]();
    // A failed fetch may be tried again on the next visit.
    p.catch(() => started.delete(name));
    started.set(name, p);
  }
  return p;
}

export const pages = Object.fromEntries(
  (Object.keys(PAGE_LOADERS) as PageName[]).map((name) => [name, lazy(() => loadPage(name))]),
) as Record<PageName, ReturnType<typeof lazy<ComponentType>>>;

/** The page a path shows, or null for none. */
export function pageForPath(pathname: string): PageName | null {
  if (pathname === '/') return 'dashboard';
  if (pathname === '/overview') return 'overview';
  if (pathname.startsWith('/provider/')) return 'provider';
  if (pathname === '/sessions') return 'sessions';
  if (pathname.startsWith('/sessions/')) return 'sessionDetail';
  if (pathname === '/projects') return 'projects';
  if (pathname === '/settings') return 'settings';
  if (pathname === '/upload-queue') return 'uploadQueue';
  if (pathname === '/logs') return 'logs';
  return null;
}

/** Starts fetching the page the window opens on, while the start-up gate waits. */
export function preloadPageFor(pathname: string): void {
  const name = pageForPath(pathname);
  if (name) void loadPage(name).catch(() => {});
}
