import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { useLocation, useNavigate } from '../lib/router';
import { Icon } from '../components/Icon';
import { StoreNotice } from '../components/StoreNotice';
import { RecordingPausedBanner } from '../components/RecordingPausedBanner';
import { catalogueEntry } from '../features/providers/model/catalogue';
import { ProviderNavItem } from '../features/providers/components/ProviderNavItem';
import { avatarLetter, displayName, useAuth } from '../features/settings/api/auth';
import { LogoutButton } from '../features/settings/components/LogoutButton';
import { useUpdater } from '../features/settings/model/useUpdater';
import { afterFirstPaint } from '../lib/afterFirstPaint';
import { openExternal } from '../lib/openExternal';
import { useFocusHeadingOnNavigation } from '../lib/focusOnNavigation';
import { useFocusKeeper } from '../lib/focusKeeper';
import { markReady } from '../lib/startupMarks';
import { DARK_THEME, useTheme } from '../lib/theme';
import { useOnboardingStore } from '../stores/onboardingStore';
import { isActive, isFullWidth, NAVIGATION, type NavEntry } from './navigation';

export const DOCUMENTATION_URL = 'https://docs.korvel.dev';

const ENTRY =
  'flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-sm font-medium transition-colors focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-primary';
const ACTIVE = 'bg-gradient-to-r from-emerald-500 to-sky-500 text-white shadow-sm';
const IDLE = 'text-base-content hover:bg-base-200';

function Header() {
  const navigate = useNavigate();
  const [theme, toggle] = useTheme();
  const startTour = useOnboardingStore((s) => s.startTour);
  const { user } = useAuth();
  const dark = theme === DARK_THEME;
  const { hasUpdate, latestVersion, checkForUpdates } = useUpdater();
  // One check when the header first shows, once the first screen is drawn;
  // the settings page checks only when asked.
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    return afterFirstPaint(() => {
      checked.current = true;
      void checkForUpdates();
    });
  }, [checkForUpdates]);
  return (
    <header className="flex h-12 shrink-0 items-center gap-3 border-b border-base-300 bg-base-100 px-4">
      <img src="/logo-44-optimized.png" srcSet="/logo-44-optimized.png 1x, /logo-128.png 2x" alt="Korvel" className="h-8 w-8" />
      <span className="text-lg font-bold text-primary">Korvel</span>
      <div className="flex-1" />
      {hasUpdate && (
        <button
          className="btn btn-warning btn-sm tooltip tooltip-bottom"
          data-tip={`Update available: v${latestVersion ?? ''}`}
          aria-label={`Update available: v${latestVersion ?? ''}`}
          data-testid="header-update"
          onClick={() => navigate('/settings')}
        >
          <Icon name="upload" className="h-4 w-4" />
          <span className="hidden sm:inline">Update</span>
        </button>
      )}
      <a
        href={DOCUMENTATION_URL}
        target="_blank"
        rel="noopener noreferrer"
        className="btn btn-circle btn-ghost btn-sm tooltip tooltip-bottom"
        data-tip="Documentation"
        aria-label="Documentation"
      >
        <Icon name="book" />
      </a>
      <button
        className="btn btn-circle btn-ghost btn-sm tooltip tooltip-bottom"
        data-tip="Take a tour"
        aria-label="Take a tour"
        onClick={() => {
          navigate('/');
          setTimeout(startTour, 100);
        }}
      >
        <Icon name="question" />
      </button>
      <button
        className="btn btn-circle btn-ghost btn-sm tooltip tooltip-bottom"
        data-tip={dark ? 'Switch to light mode' : 'Switch to dark mode'}
        aria-label={dark ? 'Switch to light mode' : 'Switch to dark mode'}
        data-testid="theme-switch"
        onClick={toggle}
      >
        <Icon name={dark ? 'sun' : 'moon'} />
      </button>
      {user ? (
        <div className="flex items-center gap-2">
          <div className="text-right leading-tight">
            <div className="text-sm font-medium">{displayName(user)}</div>
            <div className="text-xs text-base-content/70">@{user.username}</div>
          </div>
          {user.avatarUrl ? (
            <img src={user.avatarUrl} alt="" className="hidden h-6 w-6 rounded-full sm:block" />
          ) : (
            <span className="hidden h-6 w-6 items-center justify-center rounded-full bg-primary text-xs font-bold text-primary-content sm:flex">
              {avatarLetter(user)}
            </span>
          )}
          <LogoutButton className="btn btn-circle btn-error btn-sm tooltip tooltip-bottom" tip="Logout" label="Logout">
            <Icon name="logout" className="h-4 w-4" />
          </LogoutButton>
        </div>
      ) : (
        <button className="btn btn-primary btn-sm" onClick={() => navigate('/settings')}>
          Login
        </button>
      )}
    </header>
  );
}

function Sidebar() {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const { user } = useAuth();
  const item = (e: NavEntry) => {
    const active = isActive(e, pathname);
    const cls = `${ENTRY} ${active ? ACTIVE : IDLE}`;
    if (e.type === 'provider')
      return (
        <li key={e.path}>
          <ProviderNavItem entry={catalogueEntry(e.providerId)!} active={active} className={cls} onSelect={() => navigate(e.path)} />
        </li>
      );
    return (
      <li key={e.path}>
        <button type="button" className={cls} data-tour={e.tour} aria-current={active ? 'page' : undefined} onClick={() => navigate(e.path)}>
          <Icon name={e.icon!} className="h-5 w-5" />
          <span>{e.label}</span>
        </button>
      </li>
    );
  };
  const group = (type: NavEntry['type'], heading?: string) => (
    <div>
      {heading && <h2 className="mb-1 px-3 text-xs font-semibold uppercase tracking-wide text-base-content/70">{heading}</h2>}
      <ul className="space-y-1">{NAVIGATION.filter((e) => e.type === type).map(item)}</ul>
    </div>
  );
  return (
    <nav className="flex w-64 shrink-0 flex-col gap-5 overflow-y-auto border-r border-base-300 bg-base-100 p-3" aria-label="Main">
      {group('main')}
      {group('provider', 'Providers')}
      {group('section', 'System')}
      {user && (
        <>
          <div className="divider my-0" />
          <button type="button" className={`${ENTRY} ${IDLE}`} onClick={() => openExternal(user.serverUrl).catch(() => {})}>
            <img src="/logo-32-optimized.png" alt="Korvel" className="h-5 w-5" />
            <span className="flex-1">Visit Korvel</span>
            <Icon name="external" className="h-4 w-4" />
          </button>
        </>
      )}
    </nav>
  );
}

export function AppLayout({ children }: { children: ReactNode }) {
  const { pathname, search } = useLocation();
  // The content area outlives its pages: each new page starts at its top,
  // not where the one before was scrolled to. The first is there already;
  // setting it would lay the window out before the first paint, in the commit.
  const main = useRef<HTMLElement>(null);
  const shown = useRef(pathname);
  useLayoutEffect(() => {
    if (shown.current === pathname) return;
    shown.current = pathname;
    if (main.current) main.current.scrollTop = 0;
  }, [pathname]);
  useLayoutEffect(markReady, []);
  useFocusHeadingOnNavigation(main, pathname + search);
  useFocusKeeper();
  return (
    <div id="app-root" className="flex h-full flex-col overflow-hidden bg-base-100 text-base-content">
      <Header />
      <RecordingPausedBanner />
      <div className="flex min-h-0 flex-1">
        <Sidebar />
        <main ref={main} tabIndex={-1} className="main-gradient min-w-0 flex-1 overflow-y-auto p-6 focus:outline-none">
          <StoreNotice />
          <div className={isFullWidth(pathname, search) ? 'w-full' : 'mx-auto w-full max-w-7xl'}>{children}</div>
        </main>
      </div>
    </div>
  );
}
