// The interface's routing: the address of the window's page decides the
// screen. The interface needs only flat routes with ":name" segments and a
// catch-all, links, navigation and the query string; a general router
// library was a sixth of the first screen's script for that.
import {
  Children,
  createContext,
  isValidElement,
  startTransition,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type AnchorHTMLAttributes,
  type MouseEvent,
  type ReactElement,
  type ReactNode,
} from 'react';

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
const ParamsContext = createContext<Readonly<Record<string, string>>>({});

/** `to` (absolute, or a query or fragment of the current page) as a location. */
export function resolveLocation(to: string, from: Location): Location {
  const url = new URL(to, `http://page${from.pathname}${from.search}`);
  return { pathname: url.pathname, search: url.search, hash: url.hash };
}

function useRouter(hook: string): RouterValue {
  const value = useContext(RouterContext);
  if (!value) throw new Error(`${hook}() may be used only inside a router`);
  return value;
}

// Location changes render as transitions, as the router library did: a page
// whose code is still on its way leaves the one before drawn meanwhile.
function Router({ history, children }: { history: History; children?: ReactNode }) {
  const [location, setLocation] = useState(history.location);
  useLayoutEffect(() => history.listen(() => startTransition(() => setLocation(history.location()))), [history]);
  const current = useRef(location);
  current.current = location;
  const navigate = useCallback<NavigateFunction>(
    (to, options) => history.go(resolveLocation(to, current.current), options?.replace === true),
    [history],
  );
  const value = useMemo(() => ({ location, navigate }), [location, navigate]);
  return <RouterContext.Provider value={value}>{children}</RouterContext.Provider>;
}

const href = (l: Location) => l.pathname + l.search + l.hash;

function browserHistory(): History {
  const listeners = new Set<() => void>();
  const read = (): Location => ({ pathname: window.location.pathname, search: window.location.search, hash: window.location.hash });
  let last = read();
  const changed = () => {
    last = read();
    for (const l of listeners) l();
  };
  return {
    location: () => last,
    go(to, replace) {
      if (replace) window.history.replaceState(null, '', href(to));
      else window.history.pushState(null, '', href(to));
      changed();
    },
    listen(onChange) {
      listeners.add(onChange);
      if (listeners.size === 1) window.addEventListener('popstate', changed);
      return () => {
        listeners.delete(onChange);
        if (listeners.size === 0) window.removeEventListener('popstate', changed);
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
  return useRouter('useLocation').location;
}

export function useNavigate(): NavigateFunction {
  return useRouter('useNavigate').navigate;
}

export function useParams(): Readonly<Record<string, string | undefined>> {
  return useContext(ParamsContext);
}

/** The query string, and a setter that navigates to the same page with another one. */
export function useSearchParams(): [URLSearchParams, (next: URLSearchParams, options?: NavigateOptions) => void] {
  const { location, navigate } = useRouter('useSearchParams');
  const params = useMemo(() => new URLSearchParams(location.search), [location.search]);
  const set = useCallback(
    (next: URLSearchParams, options?: NavigateOptions) => {
      const query = next.toString();
      navigate(query ? `?${query}` : location.pathname, options);
    },
    [navigate, location.pathname],
  );
  return [params, set];
}

export interface RouteProps {
  path: string;
  element: ReactNode;
}

/** One route of a <Routes>; it draws nothing of its own. */
export function Route(_props: RouteProps): ReactElement | null {
  return null;
}

/**
 * How well `pattern` matches `pathname`, with its parameters, or null.
 * Static segments (compared without regard to case) weigh more than
 * parameters, and those more than a trailing "*"; a trailing slash is ignored.
 */
export function matchPath(pattern: string, pathname: string): { score: number; params: Record<string, string> } | null {
  const want = pattern.split('/').filter(Boolean);
  const have = pathname.split('/').filter(Boolean);
  const params: Record<string, string> = {};
  let score = 0;
  for (let i = 0; i < want.length; i++) {
    const w = want[i];
    if (w === '*' && i === want.length - 1) {
      params['*'] = have.slice(i).join('/');
      return { score: score - 2, params };
    }
    const h = have[i];
    if (h === undefined) return null;
    if (w.startsWith(':')) {
      try {
        params[w.slice(1)] = decodeURIComponent(h);
      } catch {
        params[w.slice(1)] = h;
      }
      score += 3;
    } else if (w.toLowerCase() === h.toLowerCase()) score += 10;
    else return null;
  }
  return have.length === want.length ? { score: score + 1, params } : null;
}

/** Draws the element of the route that best matches the address. */
export function Routes({ children }: { children?: ReactNode }) {
  const { pathname } = useLocation();
  let best: { score: number; params: Record<string, string>; element: ReactNode } | null = null;
  Children.forEach(children, (child) => {
    if (!isValidElement<RouteProps>(child)) return;
    const m = matchPath(child.props.path, pathname);
    if (m && (!best || m.score > best.score)) best = { ...m, element: child.props.element };
  });
  const found = best as { params: Record<string, string>; element: ReactNode } | null;
  // The same parameters keep the same object, so that effects on them do not rerun.
  const key = JSON.stringify(found?.params ?? {});
  const params = useMemo(() => JSON.parse(key) as Record<string, string>, [key]);
  if (!found) return null;
  return <ParamsContext.Provider value={params}>{found.element}</ParamsContext.Provider>;
}

/** Goes to `to` once drawn. */
export function Navigate({ to, replace }: { to: string; replace?: boolean }) {
  const navigate = useNavigate();
  useEffect(() => navigate(to, { replace }), [navigate, to, replace]);
  return null;
}

type LinkProps = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { to: string; replace?: boolean };

/** A link within the interface: a plain click navigates in the page. */
export function Link({ to, replace, onClick, target, ...rest }: LinkProps) {
  const { location, navigate } = useRouter('Link');
  const click = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    if (e.defaultPrevented || e.button !== 0 || (target && target !== '_self')) return;
    if (e.metaKey || e.altKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    navigate(to, { replace });
  };
  return <a {...rest} target={target} href={href(resolveLocation(to, location))} onClick={click} />;
}
