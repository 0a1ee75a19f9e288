// The pages, each its own chunk: the first screen loads only the page it
// shows, the others when first visited.
import { createElement, lazy, useEffect, useLayoutEffect, useState, type ComponentType } from 'react';

import type { QueryClient } from '@tanstack/react-query';
import { firstScreenDrawn } from '../lib/afterFirstPaint';
import { pagePathFor } from './pagePaths';

// Each page module names its page component; one may also read its first
// data ahead (`prefetch`), while the start-up gate still waits. A page may
// name a smaller module for that read, so it need not wait for the page's code.
interface PageModule {
  /** Resolves once the read has answered. */
  prefetch?: (client: QueryClient, search: string) => Promise<unknown> | void;
}
const page = <M, K extends keyof M & string>(load: () => Promise<M>, key: K, opening?: () => Promise<PageModule>) => ({
  load: load as () => Promise<unknown>,
  key,
  opening,
});

const PAGES = {
  dashboard: page(() => import('../features/monitoring/components/DashboardPage'), 'DashboardPage'),
  overview: page(() => import('../features/providers/components/OverviewPage'), 'OverviewPage'),
  provider: page(() => import('../features/providers/components/ProviderPage'), 'ProviderPage'),
  sessions: page(
    () => import('../features/sessions/components/SessionsPage'),
    'SessionsPage',
    () => import('../features/sessions/api/openingRead'),
  ),
  sessionDetail: page(() => import('../features/sessions/components/SessionDetailPage'), 'SessionDetailPage'),
  projects: page(() => import('../features/monitoring/components/ProjectsPage'), 'ProjectsPage'),
  settings: page(() => import('../features/settings/components/SettingsPage'), 'SettingsPage'),
  uploadQueue: page(() => import('../features/monitoring/components/UploadQueuePage'), 'UploadQueuePage'),
  logs: page(() => import('../features/monitoring/components/LogsPage'), 'LogsPage'),
};

export type PageName = keyof typeof PAGES;

// One promise per page, so a preload and the lazy component share the fetch.
const started = new Map<PageName, Promise<PageModule>>();
// The pages whose code has arrived.
const arrived = new Map<PageName, ComponentType>();
function loadPage(name: PageName): Promise<PageModule> {
  let p = started.get(name);
  if (!p) {
    p = PAGES[name].load() as Promise<PageModule>;
    p.then(
      (m) => arrived.set(name, (m as Record<string, ComponentType>)[PAGES[name].key]),
      // A failed fetch may be tried again on the next visit.
      () => started.delete(name),
    );
    started.set(name, p);
  }
  return p;
}

// Whether the window's first frame has been drawn.
let framed = false;

// A page whose code is in draws without suspending; only one still on its
// way suspends (a lazy component suspends on its first draw even when its
// code is in, and React holds what a suspended boundary reveals back for a
// while). The window's first frame draws with its page when that page's code
// is in by then (one layout and paint of the whole screen instead of the
// frame's and then the page's); otherwise the frame draws alone, at once, and
// the page follows once its code has arrived.
function pageComponent(name: PageName): ComponentType {
  const Lazy = lazy(() => loadPage(name).then((m) => ({ default: (m as Record<string, ComponentType>)[PAGES[name].key] })));
  const Page = () => {
    const [held, setHeld] = useState(() => !framed && !arrived.has(name));
    useEffect(() => {
      framed = true;
      if (!held) return;
      if (arrived.has(name)) {
        setHeld(false);
        return;
      }
      // The window's first page is not drawn through the lazy component:
      // React would hold its reveal back for a while after the fallback.
      let gone = false;
      const release = () => {
        if (!gone) setHeld(false);
      };
      loadPage(name).then(release, release);
      return () => {
        gone = true;
      };
    }, [held]);
    // Background work waits for the first page drawn with its code. Its
    // paint is timed from the commit: the effects that follow it are part of
    // what that frame waits for.
    useLayoutEffect(() => {
      if (!held && arrived.has(name)) firstScreenDrawn();
    });
    const code = arrived.get(name);
    return held ? null : createElement(code ?? Lazy);
  };
  Page.displayName = `Page(${name})`;
  return Page;
}

export const pages = Object.fromEntries((Object.keys(PAGES) as PageName[]).map((name) => [name, pageComponent(name)])) as Record<
  PageName,
  ComponentType
>;

/** The page a path shows, or null for none. */
export function pageForPath(pathname: string): PageName | null {
  return pagePathFor(pathname)?.page ?? null;
}

/** What the first draw may wait for: the opened page's code, and the answer of its first read. */
export interface Opening {
  code: Promise<void>;
  read: Promise<void>;
}

/**
 * Starts fetching the page the window opens on, and its first data, while the
 * start-up gate waits. A page with a module of its own for that read draws
 * with the frame, rows and all, once both are in: one layout and paint of the
 * whole screen instead of the frame's and then the page's. The others resolve
 * at once, their read waiting for their code.
 */
export function preloadPageFor(pathname: string, search: string, client: QueryClient): Opening {
  const none = { code: Promise.resolve(), read: Promise.resolve() };
  const name = pageForPath(pathname);
  if (!name) return none;
  const pageCode = loadPage(name);
  const own = PAGES[name].opening;
  const read = (own ?? (() => pageCode))().then(
    (m) => m.prefetch?.(client, search),
    () => {},
  );
  if (!own) return none;
  const settled = (p: Promise<unknown>) => p.then(() => {}, () => {});
  return { code: settled(pageCode), read: settled(read) };
}
