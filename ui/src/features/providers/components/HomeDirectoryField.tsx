import { useEffect, useRef, useState } from 'react';
import { pickDirectory } from '../api/folderPicker';

// Typing in the home directory saves after this pause, or on leaving the field.
const HOME_EDIT_PAUSE_MS = 700;

/** The picker tip: where a default folder is hidden, the whole folder to look for. */
export function hiddenFolderTip(defaultDirectory: string): string {
  const hidden = defaultDirectory.split('/').some((part) => part.startsWith('.') && part.length > 1);
  return hidden
    ? `Tip: The default folder, ${defaultDirectory}, is hidden: press Ctrl+H in the folder picker to show hidden folders`
    : 'Tip: Press Ctrl+H in the folder picker to show hidden folders';
}

/** The home directory field keeps its own text and hands it on after a pause, on Enter or on blur. */
export function HomeDirectoryField({
  value,
  defaultDirectory,
  loading,
  busy,
  onCommit,
}: {
  value: string;
  defaultDirectory: string;
  loading: boolean;
  busy: boolean;
  onCommit: (text: string) => void;
}) {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const commit = (next: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setText(null);
    if (next !== value) onCommit(next);
  };
  const edit = (next: string) => {
    setText(next);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => commit(next), HOME_EDIT_PAUSE_MS);
  };
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const browse = async () => {
    const picked = await pickDirectory(value || defaultDirectory);
    if (picked) commit(picked);
  };

  return (
    <section data-tour="home-directory">
      <h2 className="mb-2 font-semibold">Home Directory</h2>
      <div className="join w-full">
        <input
          className="input join-item w-full font-mono text-sm"
          aria-label="Home directory"
          value={text ?? value}
          placeholder={defaultDirectory}
          disabled={loading}
          onChange={(e) => edit(e.target.value)}
          onBlur={(e) => text !== null && commit(e.target.value)}
          onKeyDown={(e) => e.key === 'Enter' && commit((e.target as HTMLInputElement).value)}
        />
        <button className="btn join-item" disabled={busy} onClick={browse}>
          Browse...
        </button>
      </div>
      <p className="mt-1 text-xs text-base-content/70">{hiddenFolderTip(defaultDirectory)}</p>
    </section>
  );
}
