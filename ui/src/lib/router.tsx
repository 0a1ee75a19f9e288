// The interface's routing, on wouter: the address of the window's page
// decides the screen. Matching, links, redirects and the query string are
// wouter's. What this module adds, because wouter does not do it:
// - Location changes render as transitions, so a page whose code is still
//   on its way leaves the one before drawn. wouter's own location hooks, the
//   browser's and wouter/memory-location's alike, read the address through
//   useSyncExternalStore, whose updates never wait; so each router here
//   keeps the location in state, set in startTransition, and hands wouter a
//   hook that reads it.
// - The location carries the fragment (the provider pages' "#..." links);
//   wouter's hooks keep only the path and the query.
// - A parameter is decoded once, as a whole component ("a%2Fb" is "a/b");
//   wouter runs the address through decodeURI.
// The tests' MemoryRouter is the same router on an address of its own,
// not wouter/memory-location: that one updates outside transitions and
// keeps a "#..." in the path, so a test would not see what the window does.
// The names are the ones the pages and tests imported before wouter came
// in (Routes, Route with an element, Navigate, Link, useNavigate,
// useLocation, useParams, useSearchParams, BrowserRouter, MemoryRouter),
// kept so that no page changed with the router; each is a line or two over
// wouter's Switch, Route, Redirect, Link and hooks.
import {
  createContext,
  createElement,
  startTransition,
  useCallback,
  useContext,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type AnchorHTMLAttributes,
  type ReactElement,
  type ReactNode,
} from 'react';
import {
  Link as WouterLink,
  Redirect,
  Route as WouterRoute,
  Router as WouterRouter,
  Switch,
  useParams as useWouterParams,
  useRouter as useWouterRouter,
  useSearchParams as useWouterSearchParams,
  type Parser,
} from 'wouter';
import { navigate as browserNavigate } from 'wouter/use-browser-location';

export interface Location {
  pathname: string;
  search: string;
  hash: string;
}

export interface NavigateOptions {
  replace?: boolean;
}

export type NavigateFunction = (to: string, options?: NavigateOptions) => void;

interface History {
  location(): Location;
  go(to: Location, replace: boolean): void;
  listen(onChange: () => void): () => void;
}

interface RouterValue {
  location: Location;
  navigate: NavigateFunction;
}

const RouterContext = createContext<RouterValue | null>(null);

/** `to` (absolute, or a query or fragment of the current page) as a location. */
function resolveLocation(to: string, from: Location): Location {
  const url = new URL(to, `http://page${from.pathname}${from.search}`);
  return { pathname: url.pathname, search: url.search, hash: url.hash };
}

function useRouterValue(hook: string): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error(`${hook}() may be used only inside a router`);
  return value;
}

// wouter runs the address through decodeURI before matching, and the query
// string before reading it; with every "%" written as "%25" that gives back
// the address as it is, so a parameter is decoded once, as a whole component
// ("a%2Fb" is "a/b"), and "%2541" stays "%41".
const undecoded = (text: string) => text.replace(/%/g, '%25');

function usePathForWouter(): [string, NavigateFunction] {
  const { location, navigate } = useRouterValue('useLocation');
  return [undecoded(location.pathname), navigate];
}

function useSearchForWouter(): string {
  return undecoded(useRouterValue('useSearchParams').location.search);
}

function decodeParam(value: string): string {
  try {
    return decodeURIComponent(value);
  } catch {
    return value;
  }
}

/** wouter's own patterns, with each parameter decoded. */
function useDecodingParser(): Parser {
  const { parser } = useWouterRouter();
  return useMemo<Parser>(
    () => (route, loose) => {
      const { pattern, keys } = parser(route, loose);
      return {
        keys,
        pattern: {
          exec(path: string) {
            const found = pattern.exec(path);
            if (!found) return null;
            for (let i = 1; i < found.length; i++) if (found[i] !== undefined) found[i] = decodeParam(found[i]);
            return found;
          },
        },
      };
    },
    [parser],
  );
}

// Location changes render as transitions: a page whose code is still on its
// way leaves the one before drawn meanwhile (wouter's own location hooks
// read the address with useSyncExternalStore, whose updates never wait).
function Router({ history, children }: { history: History; children?: ReactNode }) {
  const [location, setLocation] = useState(history.location);
  const current = useRef(location);
  current.current = location;
  useLayoutEffect(() => {
    const update = () => startTransition(() => setLocation(history.location()));
    const stop = history.listen(update);
    // A child's layout effect (a <Navigate> drawn first) may have gone
    // somewhere before this one listened.
    if (history.location() !== current.current) update();
    return stop;
  }, [history]);
  const navigate = useCallback<NavigateFunction>(
    (to, options) => history.go(resolveLocation(to, current.current), options?.replace === true),
    [history],
  );
  const value = useMemo(() => ({ location, navigate }), [location, navigate]);
  const parser = useDecodingParser();
  return (
    <RouterContext.Provider value={value}>
      <WouterRouter hook={usePathForWouter} searchHook={useSearchForWouter} parser={parser}>
        {children}
      </WouterRouter>
    </RouterContext.Provider>
  );
}

const href = (l: Location) => l.pathname + l.search + l.hash;
const windowLocation = (): Location => ({
  pathname: window.location.pathname,
  search: window.location.search,
  hash: window.location.hash,
});

// wouter's browser location announces every push and replace as an event of
// that name, besides the browser's own popstate.
const ADDRESS_EVENTS = ['popstate', 'pushState', 'replaceState', 'hashchange'] as const;

function browserHistory(): History {
  let last = windowLocation();
  // The same object while the address stays the same.
  const location = () => {
    const now = windowLocation();
    if (href(now) !== href(last)) last = now;
    return last;
  };
  return {
    location,
    go: (to, replace) => browserNavigate(href(to), { replace }),
    listen(onChange) {
      let seen = location();
      const changed = () => {
        if (location() === seen) return;
        seen = last;
        onChange();
      };
      for (const name of ADDRESS_EVENTS) window.addEventListener(name, changed);
      return () => {
        for (const name of ADDRESS_EVENTS) window.removeEventListener(name, changed);
      };
    },
  };
}

function memoryHistory(entry: string): History {
  const listeners = new Set<() => void>();
  let current = resolveLocation(entry, { pathname: '/', search: '', hash: '' });
  return {
    location: () => current,
    go(to) {
      current = to;
      for (const l of listeners) l();
    },
    listen(onChange) {
      listeners.add(onChange);
      return () => listeners.delete(onChange);
    },
  };
}

/** Routes on the window's address. */
export function BrowserRouter({ children }: { children?: ReactNode }) {
  const [history] = useState(browserHistory);
  return <Router history={history}>{children}</Router>;
}

/** Routes on an address of its own, starting at the last of `initialEntries` (tests). */
export function MemoryRouter({ initialEntries = ['/'], children }: { initialEntries?: string[]; children?: ReactNode }) {
  const [history] = useState(() => memoryHistory(initialEntries[initialEntries.length - 1] ?? '/'));
  return <Router history={history}>{children}</Router>;
}

export function useLocation(): Location {
  return useRouterValue('useLocation').location;
}

export function useNavigate(): NavigateFunction {
  return useRouterValue('useNavigate').navigate;
}

export function useParams(): Readonly<Record<string, string | undefined>> {
  return useWouterParams();
}

/** The query string, and a setter that navigates to the same page with another one. */
export function useSearchParams(): [URLSearchParams, (next: URLSearchParams, options?: NavigateOptions) => void] {
  useRouterValue('useSearchParams');
  return useWouterSearchParams();
}

export interface RouteProps {
  path: string;
  element: ReactNode;
}

/** One route of a <Routes>: its element, with the route's parameters, when the address matches. */
export function Route({ path, element }: RouteProps): ReactElement {
  return createElement(WouterRoute, { path }, element);
}

/**
 * Draws the first route that matches the address (so the catch-all "*"
 * goes last). Static segments match without regard to case; a trailing
 * slash is ignored.
 */
export function Routes({ children }: { children?: ReactNode }) {
  return <Switch>{children}</Switch>;
}

/** Goes to `to` once drawn. */
export function Navigate({ to, replace }: { to: string; replace?: boolean }) {
  return <Redirect to={to} replace={replace} />;
}

type LinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { to: string; replace?: boolean };

/** A link within the interface: a plain click navigates in the page. */
export function Link({ to, replace, ...rest }: LinkProps) {
  useRouterValue('Link');
  return <WouterLink {...rest} to={to} replace={replace} />;
}
