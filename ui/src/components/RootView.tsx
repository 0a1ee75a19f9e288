import { useEffect } from 'react';
import { useLocation } from 'react-router-dom';
import { storedTheme } from '../lib/theme';

// Stands in for the frame and its screens.
export function RootView() {
  const location = useLocation();
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', storedTheme());
  }, []);
  return (
    <div id="app-root" className="main-gradient flex h-full flex-col items-center justify-center gap-3 text-base-content">
      <img src="/logo-128.png" alt="Korvel" className="h-16 w-16" />
      <h1 className="text-3xl font-semibold text-primary">Korvel</h1>
      <p className="text-sm opacity-70" data-testid="current-path">
        {location.pathname}
      </p>
    </div>
  );
}
