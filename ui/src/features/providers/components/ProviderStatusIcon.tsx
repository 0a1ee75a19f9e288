import { clampIconSize, statusTexts, type ProviderStatus } from '../model/status';

const SOLID: Record<ProviderStatus, { path: string; cls: string }> = {
  'not-installed': {
    path: 'M12 2a10 10 0 100 20 10 10 0 000-20zm-1 5h2v7h-2zm0 9h2v2h-2z',
    cls: 'text-base-content/30',
  },
  disabled: {
    path: 'M12 2a10 10 0 100 20 10 10 0 000-20zm3.5 5.1l1.4 1.4L13.4 12l3.5 3.5-1.4 1.4-3.5-3.5-3.5 3.5-1.4-1.4 3.5-3.5-3.5-3.5 1.4-1.4 3.5 3.5z',
    cls: 'text-base-content/30',
  },
  'local-only': { path: 'M3 4h18a1 1 0 011 1v11a1 1 0 01-1 1h-7v2h3v2H7v-2h3v-2H3a1 1 0 01-1-1V5a1 1 0 011-1z', cls: 'text-info' },
  'metrics-only': { path: 'M4 13h4v8H4zM10 8h4v13h-4zM16 3h4v18h-4z', cls: 'text-warning' },
  'full-sync': {
    path: 'M6.5 19a4.5 4.5 0 01-.5-9 6 6 0 0111.6-1.5A5 5 0 0118 19h-5v-4.6l1.8 1.8 1.4-1.4L12 10.6l-4.2 4.2 1.4 1.4 1.8-1.8V19z',
    cls: 'text-success',
  },
};

export function ProviderStatusIcon({
  status,
  size = 20,
  showTooltip = true,
  className = '',
  ariaLabel,
}: {
  status: string;
  size?: number;
  showTooltip?: boolean;
  className?: string;
  ariaLabel?: string;
}) {
  const known = SOLID[status as ProviderStatus];
  const { path, cls } = known ?? { path: SOLID.disabled.path, cls: 'text-base-content/30' };
  const s = clampIconSize(size);
  const texts = statusTexts(status);
  const icon = (
    // A picture, not a control: its words reach the keyboard through the row that holds it.
    <svg role="img" aria-label={ariaLabel ?? texts.label} viewBox="0 0 24 24" width={s} height={s} fill="currentColor" className={`${cls} ${className}`}>
      <path d={path} />
    </svg>
  );
  if (!showTooltip) return icon;
  return (
    <span className="tooltip tooltip-left" data-tip={texts.tooltip}>
      {icon}
    </span>
  );
}
