import { useState } from 'react';
import { Icon } from '../../../components/Icon';
import { Markdown } from '../../../components/Markdown';

export function SetupInstructionsPanel({
  text,
  isLoading,
  isInstalled,
  providerName,
}: {
  text: string;
  isLoading: boolean;
  isInstalled: boolean;
  providerName: string;
}) {
  // Open at first sight when the provider is missing; later answers do not move it.
  const [open, setOpen] = useState(!isInstalled);
  if (isLoading) return null;
  return (
    <div className="rounded-box border border-info/30 bg-info/5">
      <button
        type="button"
        className="flex w-full items-center gap-2 px-4 py-3 text-left font-medium"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Icon name="info" className="h-5 w-5 text-info" />
        <span className="flex-1">{providerName} Setup Instructions</span>
        <Icon name={open ? 'chevronUp' : 'chevronDown'} className="h-4 w-4" />
      </button>
      {open && (
        <div className="setup-markdown border-t border-info/20 px-5 py-4 text-sm">
          <Markdown text={text} />
        </div>
      )}
    </div>
  );
}
