// Outline pictures of the session views, on a 24-unit grid in the text colour.
const PATHS = {
  'thumbs-up': 'M7 10v11H4V10h3zM7 10l4-7c1.7 0 2.5 1 2.2 2.6L12.7 9H19a2 2 0 012 2.3l-1.2 7A2 2 0 0117.8 20H7',
  'thumbs-down': 'M17 14V3h3v11h-3zM17 14l-4 7c-1.7 0-2.5-1-2.2-2.6l.5-3.4H5a2 2 0 01-2-2.3l1.2-7A2 2 0 016.2 4H17',
  'minus-circle': 'M12 21a9 9 0 100-18 9 9 0 000 18zM8 12h8',
  bolt: 'M13 2L4 14h7l-1 8 9-12h-7l1-8z',
  sparkles: 'M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8L12 3zM19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8L19 15z',
  'x-circle': 'M12 21a9 9 0 100-18 9 9 0 000 18zM9 9l6 6M15 9l-6 6',
  'check-circle': 'M12 21a9 9 0 100-18 9 9 0 000 18zM8 12l3 3 5-5',
  'cloud-up': 'M12 17V10M9 13l3-3 3 3M7 19a5 5 0 01-.9-9.9A6 6 0 0117.7 8 4.5 4.5 0 0118 17',
  warning: 'M12 3l10 18H2L12 3zM12 10v4M12 17h.01',
  check: 'M5 13l4 4L19 7',
  document: 'M14 3H6a2 2 0 00-2 2v14a2 2 0 002 2h12a2 2 0 002-2V9l-6-6zM14 3v6h6M8 13h8M8 17h8',
  search: 'M11 18a7 7 0 100-14 7 7 0 000 14zM21 21l-5-5',
  pencil: 'M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4',
  stop: 'M12 21a9 9 0 100-18 9 9 0 000 18zM9 9h6v6H9z',
  clipboard: 'M9 4h6v3H9zM9 5H6v16h12V5h-3M9 11h6M9 15h6',
  wrench: 'M14.7 6.3a4 4 0 015 5L8 23l-5-5 11.7-11.7zM3 3l6 6',
  question: 'M12 21a9 9 0 100-18 9 9 0 000 18zM9.5 9a2.5 2.5 0 114 2c-.9.6-1.5 1.2-1.5 2.5M12 17h.01',
  chat: 'M4 5h16v11H8l-4 4V5z',
  chart: 'M4 20V10M10 20V4M16 20v-7M22 20H2',
  timeline: 'M5 4v16M5 7h10M5 12h14M5 17h8',
  folder: 'M3 7a2 2 0 012-2h4l2 2h8a2 2 0 012 2v8a2 2 0 01-2 2H5a2 2 0 01-2-2V7z',
  branch: 'M6 3v12M18 9a3 3 0 100-6 3 3 0 000 6zM6 21a3 3 0 100-6 3 3 0 000 6zM18 9a9 9 0 01-9 9',
  refresh: 'M4 4v6h6M20 20v-6h-6M20 10a8 8 0 00-14.9-3M4 14a8 8 0 0014.9 3',
  chevronRight: 'M9 6l6 6-6 6',
  chevronDown: 'M6 9l6 6 6-6',
  info: 'M12 21a9 9 0 100-18 9 9 0 000 18zM12 11v5M12 8h.01',
  repo: 'M4 4h12a2 2 0 012 2v14H6a2 2 0 01-2-2V4zM4 18a2 2 0 012-2h12',
} as const;

export type SessionIconName = keyof typeof PATHS;

export function SIcon({ name, className = 'h-4 w-4', style }: { name: SessionIconName; className?: string; style?: React.CSSProperties }) {
  return (
    <svg className={className} style={style} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={PATHS[name]} />
    </svg>
  );
}
