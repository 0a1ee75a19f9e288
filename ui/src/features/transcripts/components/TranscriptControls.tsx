import { useEffect, useRef, useState } from 'react';
import type { MessageOrder } from '../model/viewRules';
import { Icon } from './icons';

export function TranscriptControls({
  order,
  onToggleOrder,
  showMeta,
  onShowMetaChange,
}: {
  order: MessageOrder;
  onToggleOrder: () => void;
  showMeta: boolean;
  onShowMetaChange: (v: boolean) => void;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    // Escape closes it and hands the focus back to its button.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      toggle.current?.focus();
    };
    document.addEventListener('mousedown', close);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', close);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  const newest = order === 'newest-first';
  return (
    <div className="flex items-center gap-1">
      <button
        type="button"
        className={`btn btn-sm ${newest ? 'btn-primary' : 'btn-ghost'}`}
        title={newest ? 'Newest First' : 'Oldest First'}
        aria-label={newest ? 'Newest First' : 'Oldest First'}
        onClick={onToggleOrder}
      >
        <Icon name={newest ? 'arrow-down' : 'arrow-up'} />
        <span className="hidden md:inline">{newest ? 'Newest First' : 'Oldest First'}</span>
      </button>
      <div className="relative" ref={box}>
        <button
          ref={toggle}
          type="button"
          className={`btn btn-sm ${open ? 'btn-active' : 'btn-ghost'}`}
          title="Timeline Settings"
          aria-label="Timeline Settings"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <Icon name="settings" />
          <span className="hidden md:inline">Settings</span>
        </button>
        {open && (
          <div className="absolute right-0 top-full z-20 mt-1 w-72 rounded-box bg-base-100 p-3 shadow-lg">
            <div className="mb-2 font-semibold">Timeline Settings</div>
            <label className="flex cursor-pointer items-center gap-2">
              <input type="checkbox" className="checkbox checkbox-sm" checked={showMeta} onChange={(e) => onShowMetaChange(e.target.checked)} />
              <span>Show meta messages</span>
            </label>
            <p className="mt-2 text-xs opacity-70">
              Meta messages are internal system messages that provide context but are not part of the main conversation.
            </p>
          </div>
        )}
      </div>
    </div>
  );
}
