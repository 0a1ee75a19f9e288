import { useMemo } from 'react';
import type { ContentPreview } from '../api/useSessionContent';
import type { Timeline } from '../model/display';
import { visibleItems, type MessageOrder } from '../model/viewRules';
import { TranscriptList } from './TranscriptList';

export function unreadableNotice(n: number): string | undefined {
  if (n <= 0) return undefined;
  return n === 1
    ? '1 line of this transcript could not be read and is left out.'
    : `${n} lines of this transcript could not be read and are left out.`;
}

export const UNREADABLE_CHARACTERS_NOTICE = 'Some characters of this transcript could not be read and are shown as \uFFFD.';

function Notice({ text }: { text: string }) {
  return (
    <div role="status" className="alert alert-warning py-2 text-sm">
      {text}
    </div>
  );
}

export function TranscriptTab({
  timeline,
  loading,
  error,
  order,
  showMeta,
  unreadableLines = 0,
  unreadableCharacters = false,
  preview,
  getScrollElement,
}: {
  timeline?: Timeline;
  loading: boolean;
  /** While loading: the first and last lines, drawn in place of the spinner. */
  preview?: ContentPreview;
  error?: string;
  order: MessageOrder;
  showMeta: boolean;
  unreadableLines?: number;
  unreadableCharacters?: boolean;
  getScrollElement?: () => HTMLElement | null;
}) {
  const items = useMemo(() => visibleItems(timeline?.items ?? [], showMeta, order), [timeline, showMeta, order]);
  // Newest first starts at the end of the transcript, oldest first at its start.
  const part = loading ? (order === 'newest-first' ? preview?.tail : preview?.head) : undefined;
  const partItems = useMemo(() => (part ? visibleItems(part.items, showMeta, order) : []), [part, showMeta, order]);
  if (part && partItems.length)
    return (
      <div className="flex flex-col gap-3">
        <div role="status" className="flex items-center gap-2 text-sm opacity-70" data-testid="transcript-preview-note">
          <span className="loading loading-spinner loading-sm" />
          {order === 'newest-first' ? 'Showing the last messages while the whole transcript loads...' : 'Showing the first messages while the whole transcript loads...'}
        </div>
        {preview?.unreadableCharacters && <Notice text={UNREADABLE_CHARACTERS_NOTICE} />}
        <TranscriptList items={partItems} order={order} partial getScrollElement={getScrollElement} />
      </div>
    );
  if (loading)
    return (
      <div className="flex h-64 items-center justify-center">
        <span className="loading loading-spinner loading-lg" />
      </div>
    );
  if (error)
    return (
      <div role="alert" className="alert alert-error">
        Failed to load session content: {error}
      </div>
    );
  const notice = unreadableNotice(unreadableLines);
  return (
    <div className="flex flex-col gap-3">
      {notice && <Notice text={notice} />}
      {unreadableCharacters && <Notice text={UNREADABLE_CHARACTERS_NOTICE} />}
      <TranscriptList items={items} order={order} getScrollElement={getScrollElement} />
    </div>
  );
}
