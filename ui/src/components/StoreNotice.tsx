import { useState } from 'react';
import { recordingOffBecause, useStoreNoticeSource } from '../lib/storeNotice';
import type { StoreNotice as Notice } from '../lib/types';
import { Icon } from './Icon';

export { readStoreNotice, STORE_NOTICE_EVENT } from '../lib/storeNotice';

const STORE_NOTICE_TITLES: Record<Notice['kind'], string> = {
  damaged: 'The session database was damaged and a new one was started',
  newer: 'A newer version of Korvel Desktop wrote the session database',
  unusable: 'Recording is off: the session database is damaged',
  unavailable: 'Recording is off',
  'set-aside': 'Files beside the session database were set aside',
  replaced: 'The session database was removed or replaced while Korvel Desktop was running',
};

/** The notice's heading: a closed store says why in the user's terms. */
export function storeNoticeTitle(n: Notice): string {
  return n.kind === 'unavailable' ? `Recording is off: ${recordingOffBecause(n)}` : STORE_NOTICE_TITLES[n.kind];
}

/**
 * What the native side found of the session database, in the page's flow
 * above the current page (it moves the page down, never covers it).
 */
export function StoreNotice() {
  const notice = useStoreNoticeSource();
  // Dismissed is of the notice it was shown with, not of any later one.
  const [dismissed, setDismissed] = useState<Notice | null>(null);
  if (!notice || dismissed === notice) return null;
  // Only the notices of a store that records again are news; the others hold for the whole run.
  const closable = notice.kind === 'damaged' || notice.kind === 'set-aside' || notice.kind === 'replaced';
  return (
    <div role="alert" className="alert alert-warning alert-soft mx-auto mb-4 w-full max-w-7xl items-start" data-testid="store-notice">
      <Icon name="warning" />
      <div className="min-w-0 flex-1 text-sm">
        <h2 className="font-bold">{storeNoticeTitle(notice)}</h2>
        <p>{notice.message}</p>
        {notice.keptFile ? (
          <p>
            The old file is kept at <code className="break-all rounded bg-base-200 px-1">{notice.keptFile}</code>.
          </p>
        ) : (
          <p>
            Database: <code className="break-all rounded bg-base-200 px-1">{notice.file}</code>
          </p>
        )}
      </div>
      {closable && (
        <button
          type="button"
          className="btn btn-circle btn-ghost btn-xs tooltip tooltip-left"
          data-tip="Dismiss"
          aria-label="Dismiss"
          onClick={() => setDismissed(notice)}
        >
          <Icon name="x" className="h-4 w-4" />
        </button>
      )}
    </div>
  );
}
