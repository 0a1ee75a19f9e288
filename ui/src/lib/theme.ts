import { useEffect, useState } from 'react';
import { readLocal, writeLocal } from './localStore';

export const THEME_KEY = 'theme';
export const DEFAULT_THEME = 'korvel-light';
export const DARK_THEME = 'korvel-dark';

export function storedTheme(): string {
  return readLocal(THEME_KEY) ?? DEFAULT_THEME;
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
    writeLocal(THEME_KEY, theme);
  }, [theme]);
  return [theme, () => setTheme(toggledTheme)];
}
