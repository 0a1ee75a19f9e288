import { useDirectoryExists } from '../api/directoryExists';
import { useProviderConfig } from '../api/providerConfig';
import type { ProviderEntry } from '../model/catalogue';
import { ProviderIcon } from '../../../components/ProviderIcon';

// A provider's sidebar entry; dimmed once its home directory is known missing
// (the icon fades, the text stays readable: the entry is still clickable).
export function ProviderNavItem({
  entry,
  active,
  onSelect,
  className,
}: {
  entry: ProviderEntry;
  active: boolean;
  onSelect: () => void;
  className: string;
}) {
  const config = useProviderConfig(entry.id);
  const exists = useDirectoryExists(config.data?.homeDirectory || entry.defaultHomeDirectory);
  const missing = exists.data === false;
  return (
    <button
      type="button"
      onClick={onSelect}
      aria-current={active ? 'page' : undefined}
      data-missing={missing || undefined}
      className={`${className} ${missing && !active ? 'text-base-content/70' : ''}`}
      title={missing ? `${entry.name}: directory not found` : undefined}
    >
      <ProviderIcon providerId={entry.id} size={20} className={missing ? 'opacity-50' : ''} />
      <span className="truncate">{entry.name}</span>
    </button>
  );
}
