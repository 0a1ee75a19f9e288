// Which page an address shows: the page's name and its component's module,
// by exact path or by path prefix. Plain data, so the build reads it too
// (the page shell asks for the opened page's code with the main script).

export const PAGE_PATHS = [
  { page: 'dashboard', module: 'DashboardPage', path: '/', prefix: false },
  { page: 'overview', module: 'OverviewPage', path: '/overview', prefix: false },
  { page: 'provider', module: 'ProviderPage', path: '/provider/', prefix: true },
  { page: 'sessions', module: 'SessionsPage', path: '/sessions', prefix: false },
  { page: 'sessionDetail', module: 'SessionDetailPage', path: '/sessions/', prefix: true },
  { page: 'projects', module: 'ProjectsPage', path: '/projects', prefix: false },
  { page: 'settings', module: 'SettingsPage', path: '/settings', prefix: false },
  { page: 'uploadQueue', module: 'UploadQueuePage', path: '/upload-queue', prefix: false },
  { page: 'logs', module: 'LogsPage', path: '/logs', prefix: false },
] as const;

export type PagePath = (typeof PAGE_PATHS)[number];

/** The entry for a path, or undefined for none. */
export function pagePathFor(pathname: string): PagePath | undefined {
  return PAGE_PATHS.find((p) => (p.prefix ? pathname.startsWith(p.path) : pathname === p.path));
}
