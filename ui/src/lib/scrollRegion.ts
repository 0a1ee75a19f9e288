/**
 * Props for a box that scrolls on its own: a tab stop, so the keyboard can
 * reach and scroll it, and a name that says what it holds.
 */
export const scrollRegion = (label: string) => ({ tabIndex: 0, role: 'region', 'aria-label': label }) as const;
