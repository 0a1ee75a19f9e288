export const THEME_KEY = 'theme';
export const DEFAULT_THEME = 'korvel-light';

export function storedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? DEFAULT_THEME;
  } catch {
    return DEFAULT_THEME;
  }
}
