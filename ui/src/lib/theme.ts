import { useEffect, useState } from 'react';

export const THEME_KEY = 'theme';
export const DEFAULT_THEME = 'korvel-light';
export const DARK_THEME = 'korvel-dark';

export function storedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}

/** Any stored value other than the dark theme's name switches to dark. */
export function toggledTheme(theme: string): string {
  return theme === DARK_THEME ? DEFAULT_THEME : DARK_THEME;
}

/** The current theme, applied to the root element and stored on every change. */
export function useTheme(): [string, () => void] {
  const [theme, setTheme] = useState(storedTheme);
  useEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
    try {
      localStorage.setItem(THEME_KEY, theme);
    } catch {
      // Storage may be unavailable; the theme then lasts until the page closes.
    }
  }, [theme]);
  return [theme, () => setTheme(toggledTheme)];
}
