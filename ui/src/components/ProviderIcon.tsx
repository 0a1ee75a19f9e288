import { isProviderId, type ProviderId } from '../lib/providers';

// The logos: small SVGs held as data URLs, one per provider.
function svg(body: string): string {
  return `data:image/svg+xml;utf8,${encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32">${body}</svg>`,
  )}`;
}

const LOGOS: Record<ProviderId, string> = {
  'claude-code': svg(
    '<rect width="32" height="32" rx="7" fill="#d97757"/><path d="M16 6l2.2 6.8L25 16l-6.8 2.2L16 26l-2.2-7.8L7 16l6.8-3.2z" fill="#fff"/>',
  ),
  'github-copilot': svg(
    '<circle cx="16" cy="16" r="14" fill="#24292f"/><path d="M9 15c0-4 3-7 7-7s7 3 7 7v4c0 2-1.5 3-3 3h-8c-1.5 0-3-1-3-3z" fill="#fff"/><circle cx="13" cy="17" r="1.6" fill="#24292f"/><circle cx="19" cy="17" r="1.6" fill="#24292f"/>',
  ),
  opencode: svg(
    '<rect width="32" height="32" rx="7" fill="#111827"/><path d="M12 10l-6 6 6 6M20 10l6 6-6 6" stroke="#f9fafb" stroke-width="2.6" fill="none" stroke-linecap="round" stroke-linejoin="round"/>',
  ),
  codex: svg(
    '<circle cx="16" cy="16" r="14" fill="#10a37f"/><path d="M16 7l2.6 5.6 6.1.7-4.5 4.2 1.2 6L16 20.6l-5.4 2.9 1.2-6-4.5-4.2 6.1-.7z" fill="#fff"/>',
  ),
  'gemini-code': svg(
    '<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4285f4"/><stop offset="1" stop-color="#a142f4"/></linearGradient></defs><path d="M16 2c.8 7.5 5.7 12.7 14 14-8.3 1.3-13.2 6.5-14 14-.8-7.5-5.7-12.7-14-14 8.3-1.3 13.2-6.5 14-14z" fill="url(#g)"/>',
  ),
};

// The round logos sit on a white box.
const BOXED: Record<ProviderId, boolean> = {
  'claude-code': false,
  'github-copilot': true,
  opencode: false,
  codex: true,
  'gemini-code': false,
};

export function ProviderIcon({ providerId, className = '', size = 20 }: { providerId: string; className?: string; size?: number }) {
  if (!isProviderId(providerId)) return null;
  const img = (s: number, cls: string) => (
    <img src={LOGOS[providerId]} alt={`${providerId} icon`} width={s} height={s} className={cls} style={{ width: s, height: s }} />
  );
  if (!BOXED[providerId]) return img(size, className);
  return (
    <span
      className={`inline-flex items-center justify-center rounded-md bg-white ${className}`}
      style={{ width: size, height: size }}
    >
      {img(Math.round(size * 0.7), '')}
    </span>
  );
}
